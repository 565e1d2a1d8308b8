#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and
# benchmarking need. Safe to run again; needs root (or sudo).
set -euo pipefail

# nginx serves the web client's tests as an HTTP/2 front that each test
# starts on its own port and configuration (tests/testutil/nginx_front.h);
# the system service the package may start on port 80 is never used.
packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format clang-tidy libclang-rt-14-dev g++-mingw-w64-x86-64-posix
  nettle-dev libcurl4-openssl-dev freetds-dev libutf8proc-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  python3 freetds-bin openssl wrk ccache miller nginx curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
