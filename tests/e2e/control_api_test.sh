#!/usr/bin/env bash
# Drives POST "/v2/control" of a built "combined" relay over HTTPS with an
# independent Python client (tests/e2e/control_client.py): presence, mailbox
# exchange with a woken long poll, acknowledgements, replays, limits, bad
# bodies, envelope refusals, account deletion and a bounded randomized run of
# malformed bodies that must leave the service healthy.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! "$python" -c 'import cryptography' 2>/dev/null; then
  echo "SKIP: $python lacks the cryptography package"
  exit 0
fi

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/dev-state" "$state" > /dev/null
"$relay" -public-host 127.0.0.1 -public-port 8081 -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
  > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done

failures=0
for scenario in flow admission fuzz ${CONTROL_E2E_EXTRA_SCENARIOS:-deletion}; do
  if ! timeout 120 "$python" "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" "$scenario" \
      "$work/relay.err"; then
    failures=$((failures + 1))
  fi
done

if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: relay exited during the run"
  failures=$((failures + 1))
else
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  pid=
  if [ "$status" != 0 ]; then echo "FAIL: relay stopped with status $status"; failures=$((failures + 1)); fi
fi
if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "control API: all scenarios passed"
