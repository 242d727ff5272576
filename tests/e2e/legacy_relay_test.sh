#!/usr/bin/env bash
# Drives the legacy relay port of a built "combined" relay with independent
# peers (tests/e2e/legacy_relay_client.py): first-byte dispatch, a Python
# http.server back end, signed host registrations, real TLS 1.3 through
# openssl s_client spliced to a waiting host, resolve and directory answers,
# refusals, a replayed line, the start-up line and a port in use, and a
# SIGTERM while peers stall, after which the relay must still exit 0.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, require_python_cryptography and free_port; this script
# runs several relays, so it stops every pid in $pids.
source "$src/tests/e2e/relay_process.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}

require_python_cryptography

failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=legacy-host \
  -keyout "$work/host-key.pem" -out "$work/host-cert.pem" 2>/dev/null
export LEGACY_HOST_CERT="$work/host-cert.pem" LEGACY_HOST_KEY="$work/host-key.pem"

mkdir -p "$work/site"
echo "<html>legacy-backend-page</html>" > "$work/site/index.html"
backend_port=$(free_port)
start_backend() {
  "$python" -m http.server --bind 127.0.0.1 --directory "$work/site" "$backend_port" > /dev/null 2>&1 &
  backend_pid=$!
  pids+=("$backend_pid")
  for _ in $(seq 50); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1', $backend_port), 1)" 2>/dev/null && return
    sleep 0.1
  done
}
start_backend

port=$(free_port)
public_port=9443
log="$work/relay.err"
"$relay" -public-host 127.0.0.1 -public-port "$public_port" -listen "127.0.0.1:$port" \
  -http-backend "127.0.0.1:$backend_port" > /dev/null 2> "$log" &
relay_pid=$!
pids+=("$relay_pid")
for _ in $(seq 100); do
  grep -q "ZellQuarry legacy relay listening address=127.0.0.1:$port" "$log" && break
  sleep 0.1
done
if grep -q "ZellQuarry legacy relay listening address=127.0.0.1:$port" "$log"; then pass; else fail "start-up line: $(cat "$log")"; fi

# A listen port in use stops the start with one line and status 1.
"$relay" -public-host 127.0.0.1 -public-port "$public_port" -listen "127.0.0.1:$port" > /dev/null 2> "$work/second.err"
status=$?
if [ "$status" = 1 ] && [ "$(wc -l < "$work/second.err")" = 1 ] &&
   grep -q "listen tcp 127.0.0.1:$port: Address already in use" "$work/second.err"; then
  pass
else
  fail "port in use: status $status, $(cat "$work/second.err")"
fi

run_client() {
  if timeout 120 "$python" "$src/tests/e2e/legacy_relay_client.py" "$@"; then pass; else fail "scenario $1"; fi
}
run_client serve "$port" "$public_port" "$log" "$backend_port"
kill "$backend_pid" 2>/dev/null
wait "$backend_pid" 2>/dev/null
run_client backend-down "$port" "$public_port" "$log"

# SIGTERM while a splice carries traffic, a client has sent only 0x16, a
# back-end splice sits idle, a peer stops reading and a host is parked.
start_backend
"$python" "$src/tests/e2e/legacy_relay_client.py" stall "$port" "$public_port" "$log" > "$work/stall.out" 2>&1 &
stall_pid=$!
pids+=("$stall_pid")
for _ in $(seq 200); do
  grep -q READY "$work/stall.out" && break
  sleep 0.1
done
if grep -q READY "$work/stall.out"; then pass; else fail "stalled peers not in place: $(cat "$work/stall.out")"; fi
start=$(date +%s.%N)
kill -TERM "$relay_pid"
for _ in $(seq 200); do
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$relay_pid" 2>/dev/null; then
  fail "relay still running 20 s after SIGTERM"
  kill -9 "$relay_pid"
fi
wait "$relay_pid"
status=$?
took=$("$python" -c "import time; print('%.1f' % (time.time() - $start))")
if [ "$status" = 0 ]; then pass; else fail "relay exit status $status after SIGTERM"; fi
echo "legacy relay stopped ${took} s after SIGTERM (grace 5 s)"
kill "$stall_pid" 2>/dev/null

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
