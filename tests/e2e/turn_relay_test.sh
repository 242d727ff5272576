#!/usr/bin/env bash
# The TURN data plane of a built relay with real peers (tests/e2e/turn_relay.py):
# credentials from "allocateRelay" relayed by coturn's turnutils_uclient over
# channels and Send indications, a Binding from turnutils_stunclient, the
# usage line against its ledger record, the credential, source, quota and
# peer refusals from a scripted client, account deletion and SIGTERM with a
# live allocation, the start refusals of the TURN flags, and the role "relay"
# started with turn-listen alone.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
setup=${SETUP_BIN:?SETUP_BIN must name the setup binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"

require_python_cryptography
for tool in turnutils_stunclient turnutils_uclient turnutils_peer; do
  if ! command -v "$tool" > /dev/null; then echo "SKIP: $tool (Debian package coturn) is missing"; exit 77; fi
done

port=$(free_port)
turn_port=$(free_port)
state="$work/state"
CONTROL_PORT=$port TURN_PORT=$turn_port bash "$src/scripts/combined-state" "$state" > /dev/null
# Sessions of 30 s: the allocation lifetime follows the session maximum, so
# an allocation that uclient leaves behind expires and writes its usage
# during the test.
"$python" - "$state/relay-control.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
doc["limits"]["maximumSessionSeconds"] = 30
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
PY
ledger="$work/usage/usage.jsonl"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tls=(-control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem")
combined=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" "${tls[@]}"
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json"
  -usage-ledger-store "$ledger")
turn=(-turn-listen "127.0.0.1:$turn_port" -turn-public-ip 127.0.0.1 -turn-relay-port-min 40000
  -turn-relay-port-max 44999)

# start_relay FLAGS...: the relay with FLAGS, once its TURN plane listens.
start_relay() {
  : > "$work/relay.err"
  "$relay" "$@" > /dev/null 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    grep -qF "ZellQuarry TURN data plane listening address=127.0.0.1:$turn_port realm=" "$work/relay.err" &&
      curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 &&
      return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "relay $* did not start: $(tail -3 "$work/relay.err")"
}

# run_scenario NAME [RELAY_CONTROL_JSON]
run_scenario() {
  timeout 240 "$python" "$src/tests/e2e/turn_relay.py" "$port" "$state/control-cert.pem" \
    "${2:-$state/relay-control.json}" "$turn_port" "$1" "$work/relay.err" "$ledger" "$work/scenario.json" ||
    failures=$((failures + 1))
}

# expect_refusal TEXT FLAGS...: the start stops with status 1 and TEXT.
expect_refusal() {
  local text=$1 status
  shift
  timeout 20 "$relay" "${combined[@]}" "$@" > /dev/null 2> "$work/refused.err"
  status=$?
  [ "$status" = 1 ] || fail "relay $* exited $status, want 1: $(tail -1 "$work/refused.err")"
  grep -qF -- "$text" "$work/refused.err" || fail "relay $* did not print \"$text\": $(tail -2 "$work/refused.err")"
}

# The start refusals of the TURN flags, in their order.
expect_refusal "relay-region is required when TURN is enabled" "${turn[@]}" -relay-node-id node-a
expect_refusal "relay-region is required when TURN is enabled" "${turn[@]}" -relay-node-id node-a -relay-region "  "
for ip in "" "::1" "2001:db8::1" "127.0.0" "example.net"; do
  expect_refusal "TURN public IP must be an IPv4 address" -relay-region local -turn-listen "127.0.0.1:$turn_port" \
    -turn-public-ip "$ip"
done
for range in "0 100" "100 0" "50001 50000" "1 65536" "65536 65536"; do
  set -- $range
  expect_refusal "valid TURN relay port range is required" -relay-region local -turn-listen "127.0.0.1:$turn_port" \
    -turn-public-ip 127.0.0.1 -turn-relay-port-min "$1" -turn-relay-port-max "$2"
done
# The plane's own start checks, after the flags passed.
expect_refusal "incomplete TURN data-plane configuration" "${turn[@]}" -relay-region local -turn-realm "  "
expect_refusal "invalid TURN listen address" -relay-region local -turn-listen "[::1]:$turn_port" \
  -turn-public-ip 127.0.0.1
if grep -qF "not supported by this build" "$work/refused.err"; then fail "turn-listen is still refused as unavailable"; fi

# "combined" with loopback peers allowed.
start_relay "${combined[@]}" "${turn[@]}" -relay-region local -turn-allow-private-peers
for scenario in relaying refusals sources deletion sigterm_first; do
  run_scenario "$scenario"
done
# SIGTERM with a live allocation: status 0 after its deleted event.
stop_relay
run_scenario sigterm_after

# Without turn-allow-private-peers a loopback peer is refused.
start_relay "${combined[@]}" "${turn[@]}" -relay-region local
run_scenario private_peers
stop_relay

# Without a required local allocation, the session registry still admits
# only the allocations it holds.
start_relay "${combined[@]}" "${turn[@]}" -relay-region local -turn-allow-private-peers \
  -turn-require-local-control-allocation=false
run_scenario quota
stop_relay

# The role "relay" with turn-listen as its only data plane: a setup-made
# identity, an access key file of ours, and host-issued grants.
rel="$work/rel"
"$setup" -directory "$rel" -role relay -control-url "https://localhost:$port/v2/control" \
  -relay-host 127.0.0.1 -relay-tcp-port 8443 > /dev/null
"$python" - "$work/keys.json" "$work/access-key" "$rel/service-info.json" "$work/service-id" <<PY
import os, sys
sys.path.insert(0, "$src/tests/e2e")
from control_client import service_id_of, write_access_keys
key = os.urandom(24).hex()
write_access_keys(sys.argv[1], [key])
open(sys.argv[2], "w").write(key)
open(sys.argv[4], "w").write(service_id_of(sys.argv[3]))
PY
export TURN_E2E_ACCESS_KEY="$work/access-key"
TURN_E2E_SERVICE_ID=$(cat "$work/service-id")
export TURN_E2E_SERVICE_ID
start_relay -service-role relay -control-listen "127.0.0.1:$port" "${tls[@]}" -public-host 127.0.0.1 \
  -public-port 8443 -service-info-config "$rel/service-info.json" -relay-control-config "$rel/relay-control.json" \
  -relay-access-keys "$work/keys.json" -control-revocation-store "$work/rel-revocations.json" \
  -account-deletion-journal "$work/rel-deletions.jsonl" -usage-ledger-store "$work/rel-usage/usage.jsonl" \
  "${turn[@]}" -relay-region local -turn-allow-private-peers
run_scenario relay_role "$rel/relay-control.json"
stop_relay

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "TURN relay: all scenarios passed"
