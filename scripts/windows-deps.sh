#!/usr/bin/env bash
# Builds the two libraries the Windows program needs and Debian ships no Windows build of:
# jsoncpp and libcurl (Schannel, HTTP and HTTPS only), as static libraries cross-compiled with
# cmake/mingw-w64.cmake. The sources are Debian's source packages of the versions the Linux
# build uses (libjsoncpp-dev, libcurl4-openssl-dev), unpacked with Debian's patches applied.
#
# Each library is built once per version into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tarnix-worker/windows-deps/<name>-<version>
# and the script prints the install folders, one a line, for CMAKE (TARNIX_WINDOWS_DEPS).
#
# The sources are fetched with apt-get source through a private apt state folder whose deb-src
# entries are derived from the machine's own apt sources; the machine's apt configuration is
# not changed. Without network, set TARNIX_WINDOWS_SOURCES to a folder holding the two unpacked
# source trees (for example from `apt-get source libjsoncpp curl` on another machine).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$here/cmake/mingw-w64.cmake"
jobs=${JOBS:-2}
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarnix-worker/windows-deps"

say() { echo "windows-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

# package_version PACKAGE: the installed version of a Debian package (an epoch dropped).
package_version() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) || fail "the package $1 is not installed (run: make deps)"
  echo "${v#*:}"
}

# Step 1: the versions and the cache folders.
jsoncpp_version=$(package_version libjsoncpp-dev)
curl_version=$(package_version libcurl4-openssl-dev)
jsoncpp_prefix="$cache_root/jsoncpp-$jsoncpp_version"
curl_prefix="$cache_root/curl-$curl_version"

built() { [ -f "$1/.built" ]; }

# Step 2: private apt state with deb-src entries made from the machine's deb entries.
# Only the files apt itself reads count: sources.list, sources.list.d/*.list and *.sources.
make_private_apt() {
  local apt="$1" f
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # One-line entries: "deb [options] uri suite components"; commented lines stay out.
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$apt/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: a stanza of type deb becomes deb-src; disabled stanzas stay out.
    awk '
      function flush() { if (n && deb && !off) { for (i = 1; i <= n; i++) print lines[i]; print "" } n = 0; deb = 0; off = 0 }
      /^[[:space:]]*$/ { flush(); next }
      {
        line = $0
        if (line ~ /^Types:/) { if (line ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1; line = "Types: deb-src" }
        if (line ~ /^Enabled:[[:space:]]*[Nn]o/) off = 1
        lines[++n] = line
      }
      END { flush() }' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
}

# apt_private ARGS...: apt-get with the private state folder only.
apt_private() {
  local apt="$1"; shift
  apt-get -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Get::List-Cleanup=false \
    -o Debug::NoLocking=true "$@"
}

# Step 3: the unpacked source trees, from TARNIX_WINDOWS_SOURCES or from apt-get source.
find_tree() {  # find_tree FOLDER MARKER: the first source tree below FOLDER holding MARKER
  local marker
  marker=$(find "$1" -maxdepth 5 -path "*/$2" -print -quit 2>/dev/null)
  [ -n "$marker" ] && echo "${marker%/"$2"}"
}

fetch_sources() {
  local work="$1" apt="$1/apt"
  if [ -n "${TARNIX_WINDOWS_SOURCES:-}" ]; then
    [ -d "$TARNIX_WINDOWS_SOURCES" ] || fail "TARNIX_WINDOWS_SOURCES=$TARNIX_WINDOWS_SOURCES is not a folder"
    echo "$TARNIX_WINDOWS_SOURCES"
    return
  fi
  make_private_apt "$apt"
  say "fetching the source packages libjsoncpp $jsoncpp_version and curl $curl_version"
  apt_private "$apt" -qq update >"$work/apt-update.log" 2>&1 || true
  mkdir -p "$work/src"
  local pkg
  for pkg in "libjsoncpp=$jsoncpp_version" "curl=$curl_version"; do
    built "$jsoncpp_prefix" && [ "${pkg%%=*}" = libjsoncpp ] && continue
    built "$curl_prefix" && [ "${pkg%%=*}" = curl ] && continue
    if ! (cd "$work/src" && apt_private "$apt" -qq source --only-source "$pkg") >"$work/apt-source.log" 2>&1; then
      cat "$work/apt-update.log" "$work/apt-source.log" >&2
      fail "could not fetch the Debian source package ${pkg/=/ } (no deb-src source reachable). Provide the sources by hand: unpack the source packages libjsoncpp $jsoncpp_version and curl $curl_version (apt-get source, or dpkg-source -x of their .dsc files) into one folder and run again with TARNIX_WINDOWS_SOURCES=that-folder."
    fi
  done
  echo "$work/src"
}

# Step 4: the builds.
build_jsoncpp() {  # build_jsoncpp SOURCE-TREE
  local build="$work/build-jsoncpp"
  cmake -S "$1" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$jsoncpp_prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_EXAMPLE=OFF >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  touch "$jsoncpp_prefix/.built"
}

build_curl() {  # build_curl SOURCE-TREE
  local build="$work/build-curl"
  cmake -S "$1" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$curl_prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=OFF \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON -DBUILD_LIBCURL_DOCS=OFF -DENABLE_CURL_MANUAL=OFF >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  touch "$curl_prefix/.built"
}

main() {
  if ! built "$jsoncpp_prefix" || ! built "$curl_prefix"; then
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || fail "the mingw-w64 compiler is missing (run: make deps)"
    mkdir -p "$cache_root"
    local sources tree
    work=$(mktemp -d "$cache_root/work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sources=$(fetch_sources "$work")
    if ! built "$jsoncpp_prefix"; then
      tree=$(find_tree "$sources" include/json/json.h) || fail "no jsoncpp source tree (include/json/json.h) in $sources"
      say "building jsoncpp $jsoncpp_version for Windows into $jsoncpp_prefix"
      rm -rf "$jsoncpp_prefix"
      build_jsoncpp "$tree"
    fi
    if ! built "$curl_prefix"; then
      tree=$(find_tree "$sources" include/curl/curl.h) || fail "no curl source tree (include/curl/curl.h) in $sources"
      say "building libcurl $curl_version (Schannel) for Windows into $curl_prefix"
      rm -rf "$curl_prefix"
      build_curl "$tree"
    fi
  fi
  echo "$jsoncpp_prefix"
  echo "$curl_prefix"
}

main
