#!/usr/bin/env bash
# Invitations, grants across accounts and reverse control against the built
# relay over HTTPS, with the independent client (tests/e2e/control_client.py,
# scenarios in invitation_scenarios.py): a "registration" service with a
# revocation store (host-signed grants, reverse control, revocation kept
# across a restart), and a "combined" one (owner-issued grants, the lease
# answer's revoked grants, the invitation limits).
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
"$python" "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
tls=(-control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem")
failures=0

wait_healthy() {
  for _ in $(seq 100); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return
    sleep 0.1
  done
}

start_registration() {
  "$relay" -service-role registration -control-listen "127.0.0.1:$port" "${tls[@]}" \
    -service-info-config "$state/registration-info.json" \
    -control-primary-lock "$work/lock/primary.lock" -relay-node-id node-1 \
    -control-revocation-store "$work/control/revocations.json" \
    -account-deletion-journal "$work/control/deletions.jsonl" \
    > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  wait_healthy
}

start_combined() {
  "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
    "${tls[@]}" -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
    > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  wait_healthy
}


run_scenario() {
  if ! INVITATION_SERVICE_INFO="$1" INVITATION_STATE="$work/invitations.json" \
      timeout 120 "$python" "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" "$2" \
      "$work/relay.err"; then
    failures=$((failures + 1))
  fi
}

start_registration
run_scenario "$state/registration-info.json" invitations
stop_relay
start_registration
run_scenario "$state/registration-info.json" invitations_restarted
stop_relay

start_combined
run_scenario "$state/service-info.json" invitations_owner
run_scenario "$state/service-info.json" invitation_limits
stop_relay

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "invitations: all scenarios passed"
