#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UBSan build in build-asan/
# Each is the preset of its name in CMakePresets.json (configure, build and
# test), where the sanitizers' options are set too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

preset=build
if [ "${1:-}" = "--sanitize" ]; then
  preset=build-asan
fi

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
