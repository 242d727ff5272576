#!/usr/bin/env bash
# Drives the pairing codes and their aliases on the first-pairing rendezvous
# of a built "registration" service started with -pairing-rendezvous, with
# the independent Python client (tests/e2e/rendezvous_client.py, scenario
# "codes"): publish and resolve, the sealed-size bounds, the refusal
# envelope, no resolution after a claim or after the host left, an 8-digit
# alias resolving to its locator, refused locators, and the per-address
# ration of alias reads. Nothing of it may be logged.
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
"$relay" -service-role registration -control-listen "127.0.0.1:$port" -service-info-config "$reg/service-info.json" \
  -control-revocation-store "$reg/revocations.json" -account-deletion-journal "$reg/deletions.jsonl" \
  -pairing-rendezvous -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
ready=
for _ in $(seq 150); do
  if curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/readyz" > /dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "FAIL: registration service did not become ready"
  failures=$((failures + 1))
elif ! timeout 200 "$python" "$src/tests/e2e/rendezvous_client.py" "$port" "$state/control-cert.pem" codes; then
  failures=$((failures + 1))
fi
stop_relay

if grep -qiE "rendezvous|pairing|code" "$work/relay.err"; then
  echo "FAIL: the code roles logged: $(grep -iE "rendezvous|pairing|code" "$work/relay.err" | head -3)"
  failures=$((failures + 1))
fi

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "pairing codes: all checks passed"
