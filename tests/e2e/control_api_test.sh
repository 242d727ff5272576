#!/usr/bin/env bash
# Drives POST "/v2/control" of a built "combined" relay over HTTPS with an
# independent Python client (tests/e2e/control_client.py): presence, mailbox
# exchange with a woken long poll, acknowledgements, replays, limits, bad
# bodies, envelope refusals, account deletion, a bounded randomized run of
# mutated bodies that must leave the service healthy, and revocation and
# deletion kept across a restart by the revocation store and deletion journal.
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
failures=0

# start_relay FLAGS...: a "combined" relay on $port; its pid in $pid, its log in $work/relay.err.
start_relay() {
  "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
    "$@" > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return
    sleep 0.1
  done
}


run_scenario() {
  if ! timeout 120 "$python" "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" "$1" \
      "$work/relay.err"; then
    failures=$((failures + 1))
  fi
}

start_relay
for scenario in flow admission fuzz ${CONTROL_E2E_EXTRA_SCENARIOS:-deletion}; do
  run_scenario "$scenario"
done
stop_relay

# Revocation and deletion kept in their files across a restart. The files'
# directory does not exist yet: the relay makes it owner-only.
export CONTROL_E2E_REVOCATION_STORE="$work/persist/revocations.json"
export CONTROL_E2E_DELETION_JOURNAL="$work/persist/deletions.jsonl"
export CONTROL_E2E_STATE="$work/accounts.json"
persist=(-control-revocation-store "$CONTROL_E2E_REVOCATION_STORE"
  -account-deletion-journal "$CONTROL_E2E_DELETION_JOURNAL")
start_relay "${persist[@]}"
run_scenario persisted
stop_relay
start_relay "${persist[@]}"
run_scenario restarted
stop_relay

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "control API: all scenarios passed"
