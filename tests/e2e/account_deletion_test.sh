#!/usr/bin/env bash
# Drives POST "/v1/account-deletion" of a built "registration" service (TLS
# 1.3, an identity made by the built `setup`, revocation store and deletion
# journal) with an independent Python signer and verifier
# (tests/e2e/account_deletion_client.py): a receipt that verifies with the
# manifest key, 410 for the deleted account's control requests, a repeat
# with the same receipt, the owner rule, the limits, and the deletion kept
# across a restart.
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

start_relay() {
  "$relay" -service-role registration -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$reg/service-info.json" -control-revocation-store "$reg/revocations.json" \
    -account-deletion-journal "$reg/deletions.jsonl" > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/readyz" > /dev/null 2>&1 && return
    sleep 0.1
  done
  echo "FAIL: registration service did not become ready"
  failures=$((failures + 1))
}


run_scenario() {
  if ! timeout 120 "$python" "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" "$1" \
      "$work/relay.err"; then
    failures=$((failures + 1))
  fi
}

export DELETION_E2E_STATE="$work/deleted.json"
start_relay
run_scenario account_deletion
run_scenario account_deletion_limits
stop_relay
start_relay
run_scenario account_deletion_restarted
stop_relay

# Nothing the endpoint refused or answered shows up in the log.
if grep -q "service deletion" "$work/relay.err"; then
  echo "FAIL: the endpoint logged: $(grep "service deletion" "$work/relay.err" | head -3)"
  failures=$((failures + 1))
fi

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "account deletion: all scenarios passed"
