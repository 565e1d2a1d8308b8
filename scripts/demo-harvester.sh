#!/usr/bin/env bash
# Runs harvester once against the loopback TDS test server, a test double that
# speaks SQL Server's protocol (tests/tds_server): no real SQL Server is
# involved. Makes a test certificate authority and a server certificate for
# 127.0.0.1 signed by it (tests/tds_server/test_pki.py, openssl), starts the
# server on a free port with TLS for the whole session and its "SELECT
# visits" table, writes harvester-demo.json (naming the test CA as caFile)
# into the working directory, runs the built
# harvester there on a pseudo-terminal and types the password at its prompt
# (so it is read without echo, as an operator would type it), then stops the
# server. The extract lands in WORKDIR/outgoing.
#
#   scripts/demo-harvester.sh WORKDIR
#
# WORKDIR must hold the folders outgoing, lookup and logs. The build must
# exist (build/bin/harvester, or set HARVESTER_BIN).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(cd "${1:?usage: scripts/demo-harvester.sh WORKDIR}" && pwd)"
bin="${HARVESTER_BIN:-$root/build/bin/harvester}"
server="$root/tests/tds_server/tds_server.py"
user=demo
password="demo-$RANDOM-Pw"

tmp="$(mktemp -d)"
server_pid=""
trap 'if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
mkdir "$tmp/pki"
python3 "$root/tests/tds_server/test_pki.py" "$tmp/pki"
# harvester reads the CA from the working directory, as a site's would be.
cp "$tmp/pki/ca.pem" "$work/demo-ca.pem"

log="$tmp/server.out"
python3 "$server" --port 0 --user "$user" --password "$password" \
  --tls-cert "$tmp/pki/server.pem" --tls-key "$tmp/pki/server.key" --encrypt req \
  --log "$tmp/events.log" >"$log" &
server_pid=$!
line=""
for _ in $(seq 100); do
  line="$(head -n 1 "$log")"
  if [[ "$line" == "listening on "* ]]; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the TDS test server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ "$line" != "listening on "* ]]; then
  echo "the TDS test server did not start" >&2
  exit 1
fi
address="${line#listening on }"
echo "TDS test server (a test double, not SQL Server) on $address, TLS with a certificate"
echo "signed by a test CA made for this demo (caFile demo-ca.pem)"

cat >"$work/harvester-demo.json" <<JSON
{
  "database": {
    "username": "$user",
    "ip": "$address",
    "name": "visits",
    "query": "SELECT visits",
    "caFile": "demo-ca.pem"
  }
}
JSON

# The password goes to the program through the environment of this helper,
# never through a command line, and is typed once the echo is off.
cd "$work"
DEMO_PASSWORD="$password" python3 - "$bin" <<'PY'
import os, pty, select, sys, termios, time

program = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.execv(program, [program, "-configFile", "harvester-demo.json"])

shown = b""
typed_password = typed_enter = False
deadline = time.time() + 120
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.05)
    if ready:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
    if not typed_password and b"Enter Password" in shown:
        if not termios.tcgetattr(fd)[3] & termios.ECHO:
            os.write(fd, os.environ["DEMO_PASSWORD"].encode() + b"\r")
            typed_password = True
    if not typed_enter and b"Press Enter to close this window" in shown:
        os.write(fd, b"\r")
        typed_enter = True
_, status = os.waitpid(pid, 0)
print()
sys.exit(os.waitstatus_to_exitcode(status))
PY
echo "What the TDS test server saw of the connection:"
grep -E "prelogin|TLS|LOGIN7" "$tmp/events.log" | sed 's/^/  /' || true
