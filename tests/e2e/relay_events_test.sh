#!/usr/bin/env bash
# Node-to-node relay events to a built "combined" relay with a usage ledger,
# sent by an independent Python signer (tests/e2e/relay_events.py): session
# start, heartbeat and end against allocations made through POST "/v2/control",
# replays and stale timestamps refused, usage receipts recomputed.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"

require_python_cryptography
port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
secret=$("$python" -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
mkdir -m 700 "$work/usage"
failures=0

"$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
  -relay-region local -usage-ledger-store "$work/usage/ledger.jsonl" \
  -relay-internal-secret-base64 "$secret" > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done
ready=$(curl -s --cacert "$state/control-cert.pem" "https://localhost:$port/readyz")
if ! echo "$ready" | grep -q '"relayEventCollectionEnabled":true'; then
  echo "FAIL: readyz without relay event collection: $ready"
  failures=$((failures + 1))
fi

if ! timeout 120 "$python" "$src/tests/e2e/relay_events.py" "$port" "$state/control-cert.pem" "$secret"; then
  failures=$((failures + 1))
fi
# The route logs nothing of the events it received.
if grep -q "relay-events\|sessionHeartbeat\|usageComplete" "$work/relay.err"; then
  echo "FAIL: the relay logged relay events"
  failures=$((failures + 1))
fi
stop_relay

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "relay events: all checks passed"
