#!/usr/bin/env bash
# Sets everything up, builds, and shows the whole flow on made-up data:
# harvester extracts a visits table from the loopback TDS test server (a test
# double for SQL Server) into outgoing, courier's menu option 1 sends that
# extract and the demo's CSV files to a local stand-in for Kelvane's web
# service (kelvane-receiver), then option 5 copies them with Kelvane IDs.
# Nothing needs typing; the password and the menu are fed from here.
#
#   scripts/demo.sh           keeps the demo crosswalk of earlier runs
#   scripts/demo.sh --fresh   starts over from demo/workspace
#
# The working directory is build/demo-workspace, copied from demo/workspace
# on first use; its crosswalk (lookup/) persists between runs, so the same
# record numbers get the same Kelvane IDs every time. The files of
# demo/workspace/outgoing are put back into outgoing before each run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake --preset build >/dev/null
cmake --build build --target courier harvester kelvane-receiver

ws=build/demo-workspace
if [ "${1:-}" = "--fresh" ]; then rm -rf "$ws"; fi
if [ ! -d "$ws" ]; then
  cp -r demo/workspace "$ws"
  find "$ws" -name .keep -delete
fi
cd "$ws"
ws=$(pwd)

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
show_dir() {
  local dir=$1
  if [ -z "$(ls -A "$dir")" ]; then
    echo "   (empty)"
  else
    ls -1 "$dir" | sed 's/^/   /'
  fi
}
# The log directory the last run made.
latest_log() { ls -1d logs/*/ | sort | tail -n 1; }
show_logs() {
  local run
  run=$(latest_log)
  echo "   $run"
  for f in "$run"*.csv; do
    [ -e "$f" ] || { echo "   (no rows: the directory is empty)"; return; }
    echo "   --- $f"
    sed 's/^/   | /' "$f"
  done
}

# Fresh input for each run: the demo files, none of them archived yet.
refill_outgoing() {
  rm -f outgoing/*
  cp "$root"/demo/workspace/outgoing/*.csv outgoing/
}

# The receiver: started on a free port, stopped when the demo ends however
# it ends.
receiver_log=$ws/receiver.log
receiver_out=$ws/receiver.out
: >"$receiver_log"
# Every fifth post is answered 500, to show a post that Kelvane refuses.
"$root"/build/bin/kelvane-receiver --port 0 --log "$receiver_log" --fail-every 5 \
  >"$receiver_out" 2>&1 &
receiver_pid=$!
trap 'kill "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$receiver_out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "kelvane-receiver did not start:" >&2
  cat "$receiver_out" >&2
  exit 1
fi
endpoint="http://127.0.0.1:$port/records"
sed -i -E "s#\"endpoint\": *\"[^\"]*\"#\"endpoint\": \"$endpoint\"#" config.json

step "Working directory: $ws"
echo "   kelvane-receiver (pid $receiver_pid) listens at $endpoint; config.json points there."
echo "   It answers 201 (created), except every fifth post: 500."
echo "   Input files in outgoing/ (made-up patients; their columns are renamed through"
echo "   columnMaps: MRN -> record_id, Visit Date -> visit_date, DOB -> patient_age):"
refill_outgoing
for f in outgoing/*.csv; do
  echo "   --- $f"
  sed 's/^/   | /' "$f"
done

step "harvester: SELECT visits from the TDS test server (a test double, not SQL Server)"
bash "$root/scripts/demo-harvester.sh" "$ws"
step "The extract harvester wrote into outgoing/ (comma-separated, header first)"
for f in outgoing/auto_file.*.csv; do
  echo "   --- $f"
  sed 's/^/   | /' "$f"
done

step "courier, menu option 1 (send), then back"
../bin/courier -configFile config.json <<'EOF'
1
back
EOF

step "What the receiver got: one JSON body per post, record_id holding the Kelvane ID"
echo "   (numbered as they arrived: courier keeps up to 4 posts in flight, so answers"
echo "   can come back out of row order; courier still prints and logs them in row order)"
sed -E 's/^\{"n":([0-9]+),.*"body":(.*)\}$/   post \1: \2/' "$receiver_log"
: >"$receiver_log"
step "The run's log: $(latest_log)"
show_logs
step "archive/: files whose every row was accepted (201), renamed <timestamp>.<name> (earlier demo runs' too)"
show_dir archive
step "outgoing/: files with a failed row stay, to be sent again in full next time"
show_dir outgoing

refill_outgoing
step "courier, menu option 5 (copies with Kelvane IDs), then back"
../bin/courier -configFile config.json <<'EOF'
5
back
EOF

stamp=$(basename "$(latest_log)")
step "outgoing_copied_kelvane_ids/: this run's copies, <name>.$stamp.csv (an empty line for each failed row)"
for f in outgoing_copied_kelvane_ids/*."$stamp".csv; do
  echo "   --- $f"
  sed 's/^/   | /' "$f"
done
step "The run's log: $(latest_log)"
show_logs

step "Done"
echo "   The receiver stops now. To use the menu yourself:"
echo "     cd $ws && ../bin/courier"
echo "   (options 1 and 5 then need a service at the endpoint in config.json:"
echo "    $root/build/bin/kelvane-receiver --port $port --log receiver.log)"
