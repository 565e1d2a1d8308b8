#!/usr/bin/env bash
# Sets everything up, builds, and runs courier in a demo working directory
# (build/demo-workspace, copied from demo/workspace on the first run, so the
# crosswalk made there persists between demo runs; --fresh starts over).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target courier harvester

ws=build/demo-workspace
if [ "${1:-}" = "--fresh" ]; then rm -rf "$ws"; fi
if [ ! -d "$ws" ]; then
  cp -r demo/workspace "$ws"
  find "$ws" -name .keep -delete
fi
cd "$ws"
echo "Working directory: $(pwd)"
exec ../bin/courier -configFile config.json
