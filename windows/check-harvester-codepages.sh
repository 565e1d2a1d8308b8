#!/usr/bin/env bash
# Runs harvester.exe under Wine against the loopback TDS test server's
# `SELECT codepages` and checks that the extract is, byte for byte,
# tests/tds_server/select_codepages.expected.csv (what the Linux build
# writes). Usage: windows/check-harvester-codepages.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$repo/build-win}")
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix} WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-codepages.XXXXXX")
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site"/{lookup,logs,outgoing}
python3 "$repo/tests/tds_server/tds_server.py" --port 0 --user harvester --password pw \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { cat "$work/server.err" >&2; exit 1; }

cat >"$work/site/config.json" <<EOF
{"database": {"ip": "$address", "username": "harvester", "fallbackPassword": "pw",
              "query": "SELECT codepages"}}
EOF
(cd "$work/site" && echo | wine "$build_dir/bin/harvester.exe" >"$work/run.out" 2>&1) || {
  cat "$work/run.out" >&2
  exit 1
}
extract=$(find "$work/site/outgoing" -name 'auto_file.*.csv')
if cmp "$extract" "$repo/tests/tds_server/select_codepages.expected.csv"; then
  echo "harvester.exe: SELECT codepages extract identical to the Linux one"
else
  diff <(od -c "$extract") <(od -c "$repo/tests/tds_server/select_codepages.expected.csv") | head -20
  exit 1
fi
