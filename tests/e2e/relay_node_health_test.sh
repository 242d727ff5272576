#!/usr/bin/env bash
# Relay node health of the built relay: a "combined" control node with
# health-aware routing follows signed "healthUpdate" events in "/readyz" and
# "allocateRelay" (tests/e2e/relay_node_health.py), and the start-up
# refusals of health-aware routing.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"

require_python_cryptography
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
# Endpoints of three nodes; node-c never reports.
"$python" - "$state/relay-control.json" <<'PY'
import json, os, sys
path = sys.argv[1]
doc = json.load(open(path))
doc["endpoints"] = [
    {"region": "local", "host": "a.relay.example", "port": 3478, "transport": "turn-udp", "nodeID": "node-a"},
    {"region": "local", "host": "a.relay.example", "port": 443, "transport": "tcp-tls", "nodeID": "node-a"},
    {"region": "local", "host": "b.relay.example", "port": 3478, "transport": "turn-udp", "nodeID": "node-b",
     "capacityWeight": 200},
    {"region": "local", "host": "b.relay.example", "port": 443, "transport": "tcp-tls", "nodeID": "node-b"},
    {"region": "local", "host": "c.relay.example", "port": 3478, "transport": "turn-udp", "nodeID": "node-c"},
]
fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
os.replace(path + ".new", path)
PY
secret=$("$python" -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
common=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem"
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json")

# (a) Routing by node reports.
VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" "${common[@]}" -control-listen "127.0.0.1:$port" \
  -relay-node-id control-1 -require-relay-node-health -usage-ledger-store "$work/ledger/usage.jsonl" \
  > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done
if ! timeout 120 "$python" "$src/tests/e2e/relay_node_health.py" "$port" "$state/control-cert.pem" \
    "$state/relay-control.json" "$secret"; then
  failures=$((failures + 1))
fi
stop_relay

# (c) Start-up refusals of health-aware routing, one line and status 1 each.
expect_refusal() {
  local want=$1
  shift
  local status
  timeout 30 env "$@" > /dev/null 2> "$work/err"
  status=$?
  if [ "$status" != 1 ] || ! grep -qF -- "$want" "$work/err"; then
    fail "want \"$want\" with status 1, got $status: $(tail -2 "$work/err")"
  fi
}
reg="$work/reg"
mkdir -p "$reg" && chmod 700 "$reg"
"$python" "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$reg/service-info.json"
expect_refusal "relay-node health routing is not available on the registration service" \
  "$relay" -service-role registration -control-listen 127.0.0.1:0 -control-tls-certificate "$state/control-cert.pem" \
  -control-tls-key "$state/control-key.pem" -service-info-config "$reg/service-info.json" -require-relay-node-health
expect_refusal "relay-node-id or relay-region is required for health-aware routing" \
  "$relay" "${common[@]}" -control-listen 127.0.0.1:0 -require-relay-node-health
expect_refusal "relay-node-id or relay-region is required for health-aware routing" \
  "$relay" "${common[@]}" -control-listen 127.0.0.1:0 -relay-node-id ab -require-relay-node-health
expect_refusal "health-aware control service requires relay-node authentication" \
  VELTHARROW_RELAY_INTERNAL_SECRET_BASE64= "$relay" "${common[@]}" -control-listen 127.0.0.1:0 -relay-region eu-west \
  -require-relay-node-health
# The issuer's own refusal: an endpoint without a node ID.
"$python" - "$state/relay-control.json" "$work/no-node-id.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
del doc["endpoints"][4]["nodeID"]
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
PY
expect_refusal "every relay endpoint requires a valid node ID" \
  VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" "${common[@]}" -relay-control-config "$work/no-node-id.json" \
  -control-listen 127.0.0.1:0 -relay-region eu-west -require-relay-node-health

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "relay node health: all scenarios passed"
