# The Debian source packages of jsoncpp and curl, for the scripts that build them as static
# libraries (windows-deps.sh, linux-deps.sh). Sourced, not run: the sourcing script sets
#   deps_name         its name in messages
#   cache_root        the cache folder of its builds
#   sources_variable  the name of the variable that may hold unpacked source trees
# and gets the versions and install folders (step 1), the fetching of the sources (steps 2, 3)
# and build_missing (step 5), which runs the sourcing script's own builds (step 4).

say() { echo "$deps_name: $*" >&2; }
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

# Step 3: the unpacked source trees, from the folder named by $sources_variable or from apt-get source.
find_tree() {  # find_tree FOLDER MARKER: the first source tree below FOLDER holding MARKER
  local marker
  marker=$(find "$1" -maxdepth 5 -path "*/$2" -print -quit 2>/dev/null)
  [ -n "$marker" ] && echo "${marker%/"$2"}"
}

fetch_sources() {
  local work="$1" apt="$1/apt"
  if [ -n "${!sources_variable:-}" ]; then
    [ -d "${!sources_variable}" ] || fail "$sources_variable=${!sources_variable} is not a folder"
    echo "${!sources_variable}"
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
      fail "could not fetch the Debian source package ${pkg/=/ } (no deb-src source reachable). Provide the sources by hand: unpack the source packages libjsoncpp $jsoncpp_version and curl $curl_version (apt-get source, or dpkg-source -x of their .dsc files) into one folder and run again with $sources_variable=that-folder."
    fi
  done
  echo "$work/src"
}

# Step 5: build what the cache lacks and print the two install folders, one a line. The
# sourcing script defines check_tools (fails when its compiler or headers are missing),
# build_jsoncpp and build_curl (each given an unpacked source tree), and sets jsoncpp_what
# and curl_what (how its messages name the two builds).
build_missing() {
  if ! built "$jsoncpp_prefix" || ! built "$curl_prefix"; then
    check_tools
    mkdir -p "$cache_root"
    local sources tree
    work=$(mktemp -d "$cache_root/work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    sources=$(fetch_sources "$work")
    if ! built "$jsoncpp_prefix"; then
      tree=$(find_tree "$sources" include/json/json.h) || fail "no jsoncpp source tree (include/json/json.h) in $sources"
      say "building jsoncpp $jsoncpp_version $jsoncpp_what into $jsoncpp_prefix"
      rm -rf "$jsoncpp_prefix"
      build_jsoncpp "$tree"
    fi
    if ! built "$curl_prefix"; then
      tree=$(find_tree "$sources" include/curl/curl.h) || fail "no curl source tree (include/curl/curl.h) in $sources"
      say "building libcurl $curl_version $curl_what into $curl_prefix"
      rm -rf "$curl_prefix"
      build_curl "$tree"
    fi
  fi
  echo "$jsoncpp_prefix"
  echo "$curl_prefix"
}
