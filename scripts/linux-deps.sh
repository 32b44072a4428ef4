#!/usr/bin/env bash
# Builds the two libraries the release build of the Linux program links statically: jsoncpp
# and libcurl (OpenSSL, HTTP and HTTPS only: no LDAP, RTMP, SSH, Kerberos, IDN, PSL, brotli,
# zstd, zlib or HTTP/2), from Debian's source packages of the versions the development build
# uses (libjsoncpp-dev, libcurl4-openssl-dev), unpacked with Debian's patches applied, exactly
# as windows-deps.sh fetches them. OpenSSL stays the system's shared library.
#
# libcurl is built without a CA file or folder of its own and falls back to OpenSSL's default
# verify locations, which the system's OpenSSL knows (Debian and Ubuntu:
# /usr/lib/ssl -> /etc/ssl/certs; Fedora and RHEL: /etc/pki/tls; SSL_CERT_FILE and
# SSL_CERT_DIR are honoured).
#
# Each library is built once per version into
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tarnix-worker/linux-deps/<name>-<version>
# and the script prints the install folders, one a line, for CMake (TARNIX_LINUX_DEPS).
# Without network, set TARNIX_LINUX_SOURCES to a folder holding the two unpacked source trees.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarnix-worker/linux-deps"

deps_name=linux-deps
sources_variable=TARNIX_LINUX_SOURCES
# shellcheck source=debian-sources.sh
. "$here/scripts/debian-sources.sh"

# Step 4: the builds. Position-independent code, since the program is a PIE.
build_jsoncpp() {  # build_jsoncpp SOURCE-TREE
  local build="$work/build-jsoncpp"
  cmake -S "$1" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$jsoncpp_prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_EXAMPLE=OFF >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  touch "$jsoncpp_prefix/.built"
}

# HAVE_ARC4RANDOM off: arc4random is newer than the oldest C library the program supports
# (2.35), and OpenSSL's random source is used anyway.
build_curl() {  # build_curl SOURCE-TREE
  local build="$work/build-curl"
  cmake -S "$1" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$curl_prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
    -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGHTTP3=OFF -DUSE_LIBIDN2=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_LIBPSL=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=ON -DHAVE_ARC4RANDOM=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=ON -DCURL_DISABLE_ALTSVC=ON \
    -DCURL_DISABLE_HSTS=OFF -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON \
    -DBUILD_LIBCURL_DOCS=OFF -DENABLE_CURL_MANUAL=OFF >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  touch "$curl_prefix/.built"
}

check_tools() {
  [ -f /usr/include/openssl/ssl.h ] || fail "the OpenSSL headers are missing (run: make deps)"
}
jsoncpp_what="(static)"
curl_what="(OpenSSL, static)"

build_missing
