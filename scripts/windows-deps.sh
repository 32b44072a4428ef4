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

deps_name=windows-deps
sources_variable=TARNIX_WINDOWS_SOURCES
# shellcheck source=debian-sources.sh
. "$here/scripts/debian-sources.sh"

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

check_tools() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || fail "the mingw-w64 compiler is missing (run: make deps)"
}
jsoncpp_what="for Windows"
curl_what="(Schannel) for Windows"

build_missing
