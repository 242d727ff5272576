#!/usr/bin/env bash
# Drives the first-pairing rendezvous of a built "registration" service
# started with -pairing-rendezvous (TLS 1.3, an identity made by the built
# `setup`, a control URL on a port other than 443) with an independent Python
# client (tests/e2e/rendezvous_client.py): routing, the upgrade and its
# proof, the request check, strict frames, pairing and the bridge's limits,
# per-peer limits, a new epoch after a restart, SIGTERM with a waiting host
# and a running bridge, and the start refused without the TLS key.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
setup=${SETUP_BIN:?SETUP_BIN must name the setup binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"
require_python_cryptography
failures=0

port=$(free_port)
CONTROL_PORT=$port bash "$src/scripts/dev-state" "$work/state" "$setup" > /dev/null
state="$work/state"
reg="$state/registration"
common=(-service-role registration -control-listen "127.0.0.1:$port" -service-info-config "$reg/service-info.json"
  -control-revocation-store "$reg/revocations.json" -account-deletion-journal "$reg/deletions.jsonl"
  -pairing-rendezvous)

start_relay() {
  "$relay" "${common[@]}" -control-tls-certificate "$state/control-cert.pem" \
    -control-tls-key "$state/control-key.pem" > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/readyz" > /dev/null 2>&1 && return
    sleep 0.1
  done
  echo "FAIL: registration service did not become ready"
  failures=$((failures + 1))
}


client() {
  if ! timeout 200 "$python" "$src/tests/e2e/rendezvous_client.py" "$port" "$state/control-cert.pem" "$@"; then
    failures=$((failures + 1))
  fi
}

# Without the TLS key the start stops.
out=$("$relay" "${common[@]}" -control-tls-certificate "$state/control-cert.pem" 2>&1)
status=$?
want="pairing-rendezvous requires control-listen, direct control TLS certificate/key and service-info-config"
if [ "$status" != 1 ] || ! grep -qF "$want" <<< "$out"; then
  echo "FAIL: without the TLS key: status $status, output: $out"
  failures=$((failures + 1))
fi

start_relay
client main
client epoch "$work/epoch"
stop_relay
start_relay
client epoch "$work/epoch"

# SIGTERM while a host waits and a bridge runs: both close, exit 0.
rm -f "$work/marker"
timeout 60 "$python" "$src/tests/e2e/rendezvous_client.py" "$port" "$state/control-cert.pem" shutdown \
  "$work/marker" &
client_pid=$!
for _ in $(seq 200); do [ -s "$work/marker" ] && break; sleep 0.1; done
[ -s "$work/marker" ] || { echo "FAIL: the shutdown scenario did not get ready"; failures=$((failures + 1)); }
stop_relay
wait "$client_pid" || { echo "FAIL: the shutdown scenario"; failures=$((failures + 1)); }

# The rendezvous writes no log line.
if grep -qi "rendezvous" "$work/relay.err"; then
  echo "FAIL: the rendezvous logged: $(grep -i rendezvous "$work/relay.err" | head -3)"
  failures=$((failures + 1))
fi

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "rendezvous: all scenarios passed"
