#!/usr/bin/env bash
# Compiles the Windows side of the platform layer with MinGW-w64 (syntax and
# types only: nothing is linked or run), so that code under _WIN32 cannot rot
# on a Linux-only CI.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx not found: run scripts/install-deps.sh" >&2
  exit 1
fi
# Tests are left out: they need GoogleTest, which is not installed for MinGW.
mapfile -t files < <(grep -l '_WIN32' $(git ls-files 'src/*.cc' ':!src/*_test.cc') || true)
for f in "${files[@]}" src/platform/durable_file.cc src/platform/env_common.cc; do
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror -Isrc -fsyntax-only "$f"
done
echo "windows: ${#files[@]} files compile"
