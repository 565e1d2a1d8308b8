#!/usr/bin/env bash
# Builds courier.exe, harvester.exe and unit_tests.exe for 64-bit Windows with
# MinGW-w64, on Debian 12, into build-win/ (or --build-dir DIR).
#
# First it installs the cross compiler, Wine and the build tools from Debian
# packages, then cross-builds the libraries the programs need from Debian's
# source packages (and FreeTDS from third_party/) into a cache folder,
# ${KEL_WIN_DEPS_CACHE:-/var/cache/kelvane-win-deps}/<key>, where the key
# stands for the libraries' versions and this recipe's version. Later runs
# with the same key reuse the folder; a build is done in a temporary folder
# and renamed into place only once complete.
#
# Options:
#   --build-dir DIR   where the programs are built (default build-win)
#   --deps-only       stop after the libraries
#   --test            then run unit_tests.exe and the iconv test under Wine
#
# Needs root (or sudo) for apt-get and, by default, for the cache folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build_dir=$repo/build-win
deps_only=0
run_tests=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --build-dir=*) build_dir=$(realpath -m "${1#*=}"); shift ;;
    --deps-only) deps_only=1; shift ;;
    --test) run_tests=1; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--deps-only] [--test]" >&2; exit 2 ;;
  esac
done

# Bump when anything below changes what ends up in the cache folder.
recipe=3
cache_root=${KEL_WIN_DEPS_CACHE:-/var/cache/kelvane-win-deps}
host=x86_64-w64-mingw32
jobs=2
freetds_version=1.3.17

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}
log() { printf '== %s\n' "$*"; }

# --- Debian packages ---------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 cmake ninja-build make pkg-config perl python3
  autoconf automake libtool libltdl-dev gperf dpkg-dev ccache
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# apt-get source needs deb-src entries; add them for the Debian archive when
# none are configured.
updated=0
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding deb-src entries for bookworm"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
    'Suites: bookworm bookworm-updates' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    $sudo tee /etc/apt/sources.list.d/kelvane-deb-src.sources >/dev/null
  apt_get update -qq
  updated=1
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  [ $updated -eq 1 ] || apt_get update -qq
  updated=1
  apt_get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- The cache key -----------------------------------------------------------
# Sources come from bookworm itself: the security suite's source files are
# not always on the mirror.
src_packages=(openssl nettle curl nghttp2 utf8proc simdjson googletest)
declare -A version
dsc_version() { # prints the version apt-get source would fetch for $1/bookworm
  apt-get source --print-uris -qq "$1/bookworm" 2>/dev/null |
    sed -n "s/^'[^']*' \\([^ ]*\\)\\.dsc .*/\\1/p" | sed 's/^[^_]*_//' | head -n1
}
for p in "${src_packages[@]}"; do
  v=$(dsc_version "$p")
  if [ -z "$v" ] && [ $updated -eq 0 ]; then
    apt_get update -qq
    updated=1
    v=$(dsc_version "$p")
  fi
  [ -n "$v" ] || { echo "no source package for $p/bookworm (deb-src missing?)" >&2; exit 1; }
  version[$p]=$v
done
freetds_tarball=$repo/third_party/freetds/freetds-$freetds_version.tar.gz
freetds_sum=$(cut -d' ' -f1 "$repo/third_party/freetds/SHA256")
manifest=$(
  echo "recipe $recipe"
  for p in "${src_packages[@]}"; do echo "$p ${version[$p]}"; done
  echo "freetds $freetds_version $freetds_sum"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  echo "mingw-gcc $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
  echo "mingw-runtime $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
  echo "iconv $(cat "$repo"/windows/iconv/iconv.[ch] | sha256sum | cut -c1-16)"
)
key=r$recipe-$(echo "$manifest" | sha256sum | cut -c1-16)
deps=$cache_root/$key

# --- The libraries -----------------------------------------------------------
# run NAME CMD...: runs a build step with its output in $logs/NAME.log; on
# failure shows the end of that log and stops.
run() {
  local name=$1
  shift
  if ! "$@" >>"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    echo "build-windows: step '$name' failed; whole log: $logs/$name.log" >&2
    exit 1
  fi
}

build_deps() {
  local tmp=$1 prefix=$1/prefix src=$1/src
  logs=$1/logs
  mkdir -p "$prefix"/{bin,lib,include,licenses} "$src" "$tmp/cc" "$logs"

  # Plain cross-compiler names on PATH, through ccache when there is one,
  # whatever the system's alternatives say.
  local launcher=""
  command -v ccache >/dev/null && launcher="ccache "
  for tool in gcc g++; do
    printf '#!/bin/sh\nexec %s%s-%s-posix "$@"\n' "$launcher" "$host" "$tool" >"$tmp/cc/$host-$tool"
    chmod +x "$tmp/cc/$host-$tool"
  done
  export PATH=$tmp/cc:$PATH CCACHE_BASEDIR=$tmp CCACHE_NOHASHDIR=1
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=""
  local cmake_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/windows/mingw-w64.cmake"
    -DKEL_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
  local configure_args=(--host=$host --prefix="$prefix" --libdir="$prefix/lib"
    --disable-shared --enable-static)
  cmake_lib() { # name source-dir cmake-options...
    local name=$1 dir=$2
    shift 2
    run "$name" cmake -S "$dir" -B "$tmp/b-$name" "${cmake_args[@]}" "$@"
    run "$name" cmake --build "$tmp/b-$name" -j$jobs
    run "$name" cmake --install "$tmp/b-$name"
  }
  srcdir() { find "$src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }
  license() { # name files...: the licence texts shipped with the programs
    local name=$1
    shift
    mkdir -p "$prefix/licenses/$name"
    cp "$@" "$prefix/licenses/$name/"
  }

  log "fetching sources"
  for p in "${src_packages[@]}"; do
    (cd "$src" && run "fetch-$p" apt-get source "$p=${version[$p]}")
  done

  log "iconv (windows/iconv)"
  run iconv $host-gcc -std=c99 -O2 -Wall -Wextra -Werror -c "$repo/windows/iconv/iconv.c" \
    -o "$tmp/iconv.o"
  run iconv $host-ar rcs "$prefix/lib/libiconv.a" "$tmp/iconv.o"
  cp "$repo/windows/iconv/iconv.h" "$prefix/include/"

  log "openssl ${version[openssl]}"
  # Static, inside the FreeTDS DLL only. No configuration file, engine or
  # module is ever loaded from disk. OpenSSL puts a Windows --openssldir
  # under the prefix ("<prefix>/C:/..."), a path no Windows machine can
  # have, so its certificate folders can never be planted on a site either.
  (cd "$(srcdir openssl)" &&
    run openssl ./Configure mingw64 no-shared no-module no-dso no-autoload-config no-tests \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      --openssldir="C:/Program Files/Common Files/SSL" &&
    run openssl make -j$jobs build_libs && run openssl make install_dev)
  license openssl "$(srcdir openssl)/LICENSE.txt"

  log "nettle ${version[nettle]}"
  (cd "$(srcdir nettle)" &&
    run nettle ./configure "${configure_args[@]}" --disable-public-key --disable-documentation \
      --disable-openssl &&
    run nettle make -j$jobs libnettle.a nettle.pc &&
    run nettle make install-headers install-static install-pkgconfig)
  license nettle "$(srcdir nettle)"/COPYING.LESSERv3 "$(srcdir nettle)"/COPYINGv2 \
    "$(srcdir nettle)"/COPYINGv3

  log "nghttp2 ${version[nghttp2]}"
  # nghttp2 1.52 with both clock_gettime and GetTickCount64 defines no
  # time_now_sec at all.
  cmake_lib nghttp2 "$(srcdir nghttp2)" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  license nghttp2 "$(srcdir nghttp2)/COPYING"

  log "curl ${version[curl]}"
  (cd "$(srcdir curl)" &&
    run curl ./configure "${configure_args[@]}" --with-schannel --without-openssl \
      --with-zlib=/usr/$host --with-nghttp2="$prefix" CPPFLAGS=-DNGHTTP2_STATICLIB \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
      --disable-mqtt --disable-manual --without-libpsl --without-libidn2 \
      --without-brotli --without-zstd --without-libssh2 --without-librtmp &&
    run curl make -j$jobs -C lib && run curl make -C lib install &&
    run curl make -C include install && run curl make install-pkgconfigDATA)
  license curl "$(srcdir curl)/COPYING"

  log "utf8proc ${version[utf8proc]}, simdjson ${version[simdjson]}, googletest ${version[googletest]}"
  cmake_lib utf8proc "$(srcdir utf8proc)"
  license utf8proc "$(srcdir utf8proc)/LICENSE.md"
  cmake_lib simdjson "$(srcdir simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF \
    -DSIMDJSON_ENABLE_THREADS=OFF
  license simdjson "$(srcdir simdjson)/LICENSE"
  cmake_lib googletest "$(srcdir googletest)" -Dgtest_disable_pthreads=ON

  log "freetds $freetds_version"
  echo "$freetds_sum  $freetds_tarball" | sha256sum -c --quiet -
  tar -xzf "$freetds_tarball" -C "$src"
  local ftds=$src/freetds-$freetds_version
  # The documentation rule asks git for a date; a tag export has none.
  mkdir -p "$ftds/doc" && : >"$ftds/doc/userguide_desc.xml"
  (cd "$ftds" && run freetds autoreconf -fi &&
    run freetds env PKG_CONFIG="pkg-config --static" ./configure "${configure_args[@]}" \
      --disable-odbc --disable-server --disable-pool --disable-apps --disable-mars \
      --with-tdsver=7.4 --with-openssl="$prefix" --with-libiconv-prefix="$prefix" \
      CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" &&
    run freetds grep -q '^#define HAVE_ICONV 1' include/config.h &&
    run freetds make -j$jobs -C include &&
    # The libraries only: SUBDIRS=. leaves out each folder's unit tests.
    run freetds make -j$jobs -C src/utils SUBDIRS=. &&
    run freetds make -j$jobs -C src/replacements SUBDIRS=. &&
    run freetds make -j$jobs -C src/tds SUBDIRS=. &&
    run freetds make -j$jobs -C src/dblib SUBDIRS=.)
  license freetds "$ftds/COPYING_LIB.txt"

  # The LGPL libraries become DLLs beside the programs, so that a site can
  # replace them. Each carries what it needs statically (FreeTDS: OpenSSL,
  # iconv; both: libgcc, winpthread) and exports only its own interface.
  log "libnettle-8.dll, libsybdb-5.dll"
  mkdir -p "$prefix/lib/static"
  mv "$prefix/lib/libnettle.a" "$prefix/lib/libssl.a" "$prefix/lib/libcrypto.a" \
    "$prefix/lib/libiconv.a" "$prefix/lib/static/"
  run dlls $host-gcc -shared -static -Wl,--no-insert-timestamp -o "$prefix/bin/libnettle-8.dll" \
    -Wl,--whole-archive "$prefix/lib/static/libnettle.a" -Wl,--no-whole-archive \
    -Wl,--out-implib,"$prefix/lib/libnettle.dll.a"
  $host-nm -g --defined-only "$ftds/src/dblib/.libs/libsybdb.a" |
    awk '$2 ~ /^[TDRB]$/ {print $3}' |
    grep -E '^(db|bcp_|tdsdump_open|tdsdbopen|.*_xact|close_commit|open_commit)' |
    sort -u | { echo EXPORTS; cat; } >"$tmp/sybdb.def"
  run dlls $host-gcc -shared -static -Wl,--no-insert-timestamp -o "$prefix/bin/libsybdb-5.dll" "$tmp/sybdb.def" \
    -Wl,--whole-archive "$ftds/src/dblib/.libs/libsybdb.a" -Wl,--no-whole-archive \
    "$prefix/lib/static/libssl.a" "$prefix/lib/static/libcrypto.a" \
    "$prefix/lib/static/libiconv.a" \
    -lws2_32 -lcrypt32 -lbcrypt -lsecur32 -ladvapi32 -luser32 -lgdi32 \
    -Wl,--out-implib,"$prefix/lib/libsybdb.dll.a"
  cp "$ftds"/include/{sybdb.h,sybfront.h,syberror.h,tds_sysdep_public.h} "$prefix/include/"
  run dlls $host-strip --strip-unneeded "$prefix/bin/libnettle-8.dll" \
    "$prefix/bin/libsybdb-5.dll"
  rm -f "$prefix"/lib/pkgconfig/{libssl,libcrypto,openssl}.pc "$prefix"/lib/*.la

  # The tree is built at a temporary path; text files that name it (pkg-config
  # and CMake files) are pointed at the final one.
  grep -rlIF "$tmp" "$prefix" | xargs -r sed -i "s|$tmp|$deps|g"
  echo "$manifest" >"$prefix/MANIFEST"
}

$sudo mkdir -p "$cache_root"
[ -w "$cache_root" ] || $sudo chown "$(id -u):$(id -g)" "$cache_root"
exec 9>"$cache_root/.lock"
flock 9 # one dependency build at a time; a waiting run then finds it done
if [ -f "$deps/prefix/MANIFEST" ]; then
  log "reusing the Windows libraries in $deps"
else
  log "building the Windows libraries into $deps (several minutes)"
  start=$SECONDS
  # Always the same folder (under the lock), so that compiler caches hit
  # when only the recipe changed.
  tmp=$cache_root/.build
  rm -rf "$tmp" "$deps"
  mkdir -p "$tmp"
  (build_deps "$tmp")
  # Renamed last of all, so that only a complete build ever stands at
  # $deps/prefix.
  mkdir -p "$deps"
  mv "$tmp/prefix" "$deps/prefix"
  mv "$tmp/logs" "$deps/logs"
  rm -rf "$tmp"
  log "Windows libraries built in $((SECONDS - start)) s"
fi
exec 9>&-
[ $deps_only -eq 1 ] && exit 0

# --- The programs ------------------------------------------------------------
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
log "building courier.exe, harvester.exe, unit_tests.exe into $build_dir"
start=$SECONDS
# The preset build-win (CMakePresets.json: the toolchain file, Release,
# warnings as errors), given the libraries' prefix, which only this script
# knows.
cmake -S "$repo" --preset build-win -B "$build_dir" -DKEL_WIN_DEPS="$deps/prefix" \
  "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j$jobs
log "programs built in $((SECONDS - start)) s: $build_dir/bin"

if [ $run_tests -eq 1 ]; then
  export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
  [ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
  (cd "$build_dir" && ctest --output-on-failure)
fi
