#!/usr/bin/env bash
# Relay allocations of a built "combined" relay over HTTPS, checked by an
# independent Python client (tests/e2e/relay_allocation.py): credentials,
# token and endpoint order recomputed from the relay control config, a real
# TURN allocation on coturn with the issued credentials, retries, the
# controller and account caps, a session report freeing a slot, and, with a
# session store, the same allocation for the same request after a restart.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"

require_python_cryptography
for tool in turnserver turnutils_uclient turnutils_peer; do
  if ! command -v "$tool" > /dev/null; then echo "SKIP: $tool (Debian package coturn) is missing"; exit 77; fi
done

port=$(free_port SOCK_STREAM)
turn_port=$(free_port SOCK_DGRAM)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
# A printable-ASCII TURN secret, as coturn's --static-auth-secret takes it,
# and endpoints whose order the client recomputes.
"$python" - "$state/relay-control.json" "$turn_port" <<'PY'
import base64, json, os, sys
path, turn_port = sys.argv[1], int(sys.argv[2])
secret = "e2e-" + base64.b32encode(os.urandom(30)).decode().lower()
doc = {
    "turnSharedSecretBase64": base64.b64encode(secret.encode()).decode(),
    "endpoints": [
        {"region": "local", "host": "127.0.0.1", "port": turn_port, "transport": "turn-udp"},
        {"region": "Local", "host": "relay-b.example.net", "port": 3478, "transport": "turn-udp",
         "capacityWeight": 50},
        {"region": "local", "host": "relay-c.example.net", "port": 443, "transport": "tcp-tls"},
        {"region": "local", "host": "relay-d.example.net", "port": 3478, "transport": "turn-udp", "priority": 1},
        {"region": "local", "host": "relay-e.example.net", "port": 3478, "transport": "turn-udp",
         "nodeID": "node-e", "draining": True},
    ],
    "limits": {"maximumBitrateBitsPerSecond": 8000000, "maximumSessionSeconds": 3600,
               "maximumPacketsPerSecond": 2000},
}
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
PY
failures=0

start_relay() {
  "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
    -relay-region local "$@" > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return
    sleep 0.1
  done
}


run_scenario() {
  if ! timeout 180 "$python" "$src/tests/e2e/relay_allocation.py" "$port" "$state/control-cert.pem" \
      "$state/relay-control.json" "$1" "$work/relay.err" "$work/durable.json"; then
    failures=$((failures + 1))
  fi
}

start_relay
for scenario in allocation caps report; do
  run_scenario "$scenario"
done
stop_relay

# With a session store (its directory made owner-only by the relay), the same
# signed request resent after SIGTERM and a restart gets the same allocation.
export RELAY_E2E_SESSION_STORE="$work/sessions/commercial-sessions.json"
start_relay -commercial-session-store "$RELAY_E2E_SESSION_STORE"
run_scenario durable_first
stop_relay
start_relay -commercial-session-store "$RELAY_E2E_SESSION_STORE"
run_scenario durable_after
stop_relay

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "relay allocation: all scenarios passed"
