#!/usr/bin/env bash
# The TCP-TLS data plane of a built relay, driven by tests/e2e/tcp_relay.py:
# a "combined" service with a control listener, tcp-relay-listen, a usage
# ledger and a test CA made by openssl. Handshakes through openssl s_client,
# Python ssl and MemoryBIO endpoints with the usage record checked byte for
# byte, routing by server name, the rate bound, account deletion, a stalled
# ClientHello, SIGTERM with a waiting host and a live session, the start
# refusals, the role "relay", and a data-plane-only node whose usage reaches
# the control node's ledger.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
setup=${SETUP_BIN:-$(dirname "$relay")/cmd/setup/setup}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"
node_pid=
driver_pid=
cleanup() {
  for p in $pid $node_pid $driver_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

require_python_cryptography
command -v openssl > /dev/null || { echo "SKIP: openssl is missing"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

port=$(free_port)
tcp_port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
mkdir -p "$work/ledger" "$work/ca" && chmod 700 "$work/ledger"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca/ca.key" \
  -out "$work/ca/ca.pem" -days 1 -subj /CN=tcp-relay-test-ca > /dev/null 2>&1

# The relay control config with a "tcp-tls" endpoint and the given bitrate.
relay_config() {
  "$python" - "$state/relay-control.json" "$1" "$tcp_port" "$2" <<'PY'
import json, os, sys
base, out, tcp_port, bitrate = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
doc = json.load(open(base))
doc["endpoints"] = [{"region": "local", "host": "127.0.0.1", "port": tcp_port, "transport": "tcp-tls"}]
doc["limits"] = {"maximumBitrateBitsPerSecond": bitrate, "maximumSessionSeconds": 3600,
                 "maximumPacketsPerSecond": 2000}
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
PY
}
relay_config "$work/relay-control.json" 80000000
relay_config "$work/relay-control-slow.json" 80000

wait_healthy() {
  for _ in $(seq 100); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$1/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_relay() {
  local config=$1
  shift
  "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$state/service-info.json" -relay-control-config "$config" \
    -relay-region local -tcp-relay-listen "127.0.0.1:$tcp_port" -usage-ledger-store "$work/ledger/usage.jsonl" \
    "$@" > /dev/null 2>> "$work/relay.err" &
  pid=$!
  wait_healthy "$port" || fail "relay did not become healthy"
}

drive() {
  timeout 120 "$python" "$src/tests/e2e/tcp_relay.py" "$1" "$port" "$state/control-cert.pem" "$tcp_port" \
    "$work/ca" "$work/relay.err" "${2:-$work/ledger/usage.jsonl}" || fail "scenario $1"
}

start_relay "$work/relay-control.json"
grep -q "ZellQuarry TCP TLS data plane listening address=127.0.0.1:$tcp_port" "$work/relay.err" ||
  fail "no listening line"
for scenario in handshakes routing deletion stall; do
  drive "$scenario"
done

# SIGTERM with a waiting host, a live session and a stalled ClientHello.
timeout 120 "$python" "$src/tests/e2e/tcp_relay.py" hold "$port" "$state/control-cert.pem" "$tcp_port" \
  "$work/ca" "$work/relay.err" "$work/ledger/usage.jsonl" > "$work/hold.out" 2>&1 &
driver_pid=$!
for _ in $(seq 300); do grep -q ready "$work/hold.out" && break; sleep 0.1; done
grep -q ready "$work/hold.out" || fail "hold scenario never got ready: $(cat "$work/hold.out")"
stop_relay
wait "$driver_pid" || fail "hold scenario: $(cat "$work/hold.out")"
driver_pid=

# 80000 bit/s: the bound on the bytes crossed by any time.
start_relay "$work/relay-control-slow.json"
drive rate
# Start refusals, while the relay above holds the TCP port: no relay region;
# the address in use.
refused() {
  local want=$1
  shift
  "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
    -relay-control-config "$work/relay-control.json" "$@" > /dev/null 2> "$work/refused.err"
  local status=$?
  [ "$status" = 1 ] || fail "refused start exited $status: $*"
  grep -q "$want" "$work/refused.err" || fail "refused start lacks \"$want\": $(tail -2 "$work/refused.err")"
}
refused "relay-region is required when TCP TLS relay is enabled" -relay-node-id node-x \
  -tcp-relay-listen "127.0.0.1:$tcp_port"
refused "listen tcp 127.0.0.1:$tcp_port: Address already in use" -relay-region local -tcp-relay-listen "127.0.0.1:$tcp_port"

stop_relay

# The role "relay" starts with tcp-relay-listen as its only data plane.
"$setup" -directory "$work/relay-role" -role relay -control-url "https://localhost:$port/v2/control" \
  -name "TCP relay test" -relay-host 127.0.0.1 -relay-tcp-port "$tcp_port" > /dev/null 2>&1 ||
  fail "setup of the relay role"
mkdir -p "$work/relay-role-state" && chmod 700 "$work/relay-role-state"
"$relay" -service-role relay -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
  -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$work/relay-role/service-info.json" \
  -relay-control-config "$work/relay-role/relay-control.json" \
  -relay-access-keys "$work/relay-role/relay-access-keys.json" \
  -account-deletion-journal "$work/relay-role-state/deletions.jsonl" \
  -control-revocation-store "$work/relay-role-state/revocations.json" \
  -usage-ledger-store "$work/relay-role-state/usage.jsonl" \
  -relay-region local -tcp-relay-listen "127.0.0.1:$tcp_port" > /dev/null 2> "$work/relay-role.err" &
pid=$!
if wait_healthy "$port"; then
  grep -q "ZellQuarry TCP TLS data plane listening address=127.0.0.1:$tcp_port" "$work/relay-role.err" ||
    fail "role relay: no listening line"
  stop_relay
else
  fail "role relay did not start: $(tail -3 "$work/relay-role.err")"
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  pid=
fi

# Two processes: a data-plane-only node relays a session for an allocation
# of the control node, and its usage record reaches the control node's ledger.
secret=$("$python" -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
mkdir -p "$work/control" "$work/node" && chmod 700 "$work/control" "$work/node"
VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" -public-host 127.0.0.1 -public-port 8081 \
  -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$work/relay-control.json" \
  -relay-node-id control-1 -relay-region local -usage-ledger-store "$work/control/usage.jsonl" \
  > /dev/null 2> "$work/control.err" &
pid=$!
wait_healthy "$port" || fail "control node did not become healthy"
SSL_CERT_FILE="$state/control-cert.pem" VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" \
  -public-host 127.0.0.1 -public-port 8082 -listen 127.0.0.1:0 -relay-node-id node-d -relay-region local \
  -relay-control-config "$work/relay-control.json" -tcp-relay-listen "127.0.0.1:$tcp_port" \
  -tcp-require-local-control-allocation=false -relay-event-control-url "https://localhost:$port" \
  -usage-ledger-store "$work/node/usage.jsonl" > /dev/null 2> "$work/node.err" &
node_pid=$!
for _ in $(seq 100); do grep -q "TCP TLS data plane listening" "$work/node.err" && break; sleep 0.1; done
timeout 120 "$python" "$src/tests/e2e/tcp_relay.py" node "$port" "$state/control-cert.pem" "$tcp_port" \
  "$work/ca" "$work/node.err" "$work/control/usage.jsonl" || fail "scenario node"
if kill -0 "$node_pid" 2> /dev/null; then
  kill -TERM "$node_pid"
  wait "$node_pid" || fail "node stopped with status $?"
else
  fail "node exited during the run: $(tail -3 "$work/node.err")"
fi
node_pid=
stop_relay

if [ "$failures" != 0 ]; then
  for f in relay.err control.err node.err; do
    [ -f "$work/$f" ] && { echo "--- $f (last 20 lines)"; tail -20 "$work/$f"; }
  done
  exit 1
fi
echo "tcp relay: all scenarios passed"
