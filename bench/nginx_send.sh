#!/usr/bin/env bash
# courier -send through Debian's nginx as an HTTP/2 front over TLS with its
# default settings (a connection retired with GOAWAY after 1,000 requests),
# answering 201 itself: for each window of posts, N runs of a file of R
# rows, each run counting the rows that failed and the requests that reached
# nginx (each row must reach it exactly once).
#
#   bench/nginx_send.sh [--runs N] [--rows R] [--windows "1 4 16 64"] [--courier PATH]
#
# courier trusts the system's roots only, so the script adds a throwaway
# certificate authority to the system's store for its run and takes it out
# again when it ends (update-ca-certificates; needs root). Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10 rows=20000 windows="1 4 16 64" courier=build/bin/courier
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --windows) windows=$2; shift 2 ;;
    --courier) courier=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--rows R] [--windows \"1 4 16 64\"] [--courier PATH]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "nginx_send: needs root, to trust its certificate authority" >&2; exit 2; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
courier=$(realpath "$courier")

tmp=$(mktemp -d)
anchor=/usr/local/share/ca-certificates/kelvane-nginx-send-test.crt
cleanup() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -f "$anchor"
  update-ca-certificates --fresh >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=nginx_send CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
cp "$tmp/ca.pem" "$anchor"
update-ca-certificates >/dev/null 2>&1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/logs" "$tmp/temp"
cat >"$tmp/nginx.conf" <<CONF
daemon on;
worker_processes 1;
user root;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  log_format requests '\$connection \$connection_requests \$server_protocol \$status';
  access_log $tmp/logs/access.log requests;
  client_body_temp_path $tmp/temp/body;
  proxy_temp_path $tmp/temp/proxy;
  fastcgi_temp_path $tmp/temp/fastcgi;
  uwsgi_temp_path $tmp/temp/uwsgi;
  scgi_temp_path $tmp/temp/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.key;
    location / { return 201 '{"status":"created"}'; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log"

site=$tmp/site
mkdir -p "$site"/{lookup,outgoing,archive,logs,outgoing_copied_kelvane_ids}
python3 - "$tmp/rows.csv" "$rows" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("record_id,visit_date,patient_age,note\n")
    for i in range(int(sys.argv[2])):
        f.write(f"M{i % 5000:06d},3/1/2019,{20 + i % 60},row {i}\n")
PY

printf '%-7s %-5s %-7s %-11s %-9s %s\n' window run status rows_failed requests seconds
total_failed=0 total_runs=0 bad_runs=0
for w in $windows; do
  printf '{"endpoint":"https://127.0.0.1:%s/rows","maxPostsInFlight":%s,"csv":{"delimiter":","}}\n' \
    "$port" "$w" >"$site/config.json"
  for run in $(seq 1 "$runs"); do
    cp "$tmp/rows.csv" "$site/outgoing/rows.csv"
    : >"$tmp/logs/access.log"
    start=$(date +%s.%N)
    status=0
    (cd "$site" && "$courier" -send >"$tmp/out.txt" 2>"$tmp/err.txt") || status=$?
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    failed=$(grep -c '^[0-9][0-9][0-9] :  ' "$tmp/out.txt" || true)
    sent=$(grep -c '^201 :  ' "$tmp/out.txt" || true)
    failed=$((failed - sent))
    requests=$(wc -l <"$tmp/logs/access.log")
    printf '%-7s %-5s %-7s %-11s %-9s %.1f\n' "$w" "$run" "$status" "$failed" "$requests" "$seconds"
    total_runs=$((total_runs + 1))
    total_failed=$((total_failed + failed))
    if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$requests" -ne "$rows" ]; then
      bad_runs=$((bad_runs + 1))
      rm -f "$site/outgoing/rows.csv"
    fi
  done
done
echo "nginx_send: $total_runs runs of $rows rows, $bad_runs with a failed row or a request not made exactly once, $total_failed rows failed"
[ "$bad_runs" -eq 0 ]
