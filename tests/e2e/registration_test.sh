#!/usr/bin/env bash
# Drives the registration inventory and the STUN Binding responders of a
# built "registration" service: the inventory's start refusals, a file that
# is never written without a migration or a deletion, a legacy device's
# migration kept by the last flush at SIGTERM, the deletion barrier against
# an account deleted by a "combined" service sharing the stores; coturn's
# turnutils_stunclient, a raw-datagram table and the rate limits from
# tests/e2e/registration_client.py, and the STUN start refusals.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"
require_python_cryptography
if ! command -v turnutils_stunclient > /dev/null; then
  echo "SKIP: turnutils_stunclient (Debian package coturn) is missing"
  exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
"$python" "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
tls=(-control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem")
stores=(-control-revocation-store "$work/control/revocations.json"
  -account-deletion-journal "$work/control/deletions.jsonl")
registration_flags=(-service-role registration -control-listen "127.0.0.1:$port" "${tls[@]}"
  -service-info-config "$state/registration-info.json" "${stores[@]}")
combined_flags=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port"
  "${tls[@]}" -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json")

wait_healthy() {
  for _ in $(seq 150); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return
    sleep 0.1
  done
  fail "service did not become healthy: $(tail -3 "$work/relay.err")"
}
start_registration() {
  "$relay" "${registration_flags[@]}" "$@" > "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  wait_healthy
}
client() { timeout 60 "$python" "$src/tests/e2e/registration_client.py" "$@" || failures=$((failures + 1)); }

# expect_refusal NAME TEXT FLAGS...: the start stops with status 1 and TEXT as its last line.
expect_refusal() {
  local name=$1 text=$2
  shift 2
  timeout 30 "$relay" "$@" > "$work/refusal.out" 2> "$work/refusal.err"
  local status=$?
  local last
  last=$(tail -1 "$work/refusal.err" | sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##')
  if [ "$status" != 1 ] || [ "$last" != "$text" ]; then
    fail "$name: status $status, last line '$last', want 1 and '$text'"
  fi
}

# ---------------------------------------------------------------- inventory start refusals
fixtures="$work/fixtures"
mkdir -p "$fixtures"
"$python" - "$fixtures" <<'PY'
import json, os, sys
d = sys.argv[1]
a, b = "a" * 64, "b" * 64
def write(name, text, mode=0o600):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
valid = '{"version":2,"devices":{},"accounts":{}}'
write("group-readable", valid, 0o640)
write("link-target", valid)
os.symlink(os.path.join(d, "link-target"), os.path.join(d, "symlink"))
write("over-bound", valid + " " * (25165824 + 1 - len(valid)))
write("unknown-key", '{"version":2,"devices":{},"accounts":{},"extra":1}')
write("second-value", valid + valid)
write("version-3", '{"version":3,"devices":{},"accounts":{}}')
write("no-accounts", '{"version":2,"devices":{}}')
write("first-seen-0", json.dumps({"version": 1, "devices": {a: {"firstSeen": 0, "lastSeen": 1}}}))
write("empty-account", json.dumps({"version": 2, "devices": {}, "accounts": {b: {}}}))
PY
while IFS='|' read -r name text; do
  expect_refusal "inventory $name" "$text" "${registration_flags[@]}" -registration-inventory "$fixtures/$name"
done <<'EOF_TABLE'
group-readable|invalid registration inventory file
symlink|Too many levels of symbolic links
over-bound|invalid registration inventory file
unknown-key|json: unknown field "extra"
second-value|invalid registration inventory
version-3|invalid registration inventory
no-accounts|invalid registration inventory
first-seen-0|invalid registration inventory record
empty-account|invalid registration account index
EOF_TABLE
expect_refusal "inventory on a combined service" "device registration inventory is forbidden on a relay" \
  "${combined_flags[@]}" -registration-inventory "$work/never.json"

# ---------------------------------------------------------------- inventory files
# No migration and no deletion: no file.
start_registration -registration-inventory "$work/absent.json"
client lease "$port" "$state/control-cert.pem"
stop_relay
[ -e "$work/absent.json" ] && fail "an inventory file was written without a migration or deletion"

# An unchanged version 1 file stays byte-identical.
client prepare "$work/unrelated.state" "$work/unchanged.json"
cp "$work/unchanged.json" "$work/unchanged.orig"
start_registration -registration-inventory "$work/unchanged.json"
client lease "$port" "$state/control-cert.pem"
stop_relay
cmp -s "$work/unchanged.json" "$work/unchanged.orig" || fail "an unchanged version 1 file was rewritten"

# A legacy device's heartbeat, then SIGTERM: the last flush writes version 2.
client prepare "$work/legacy.state" "$work/inventory.json"
start_registration -registration-inventory "$work/inventory.json"
client heartbeat "$port" "$state/control-cert.pem" "$work/legacy.state"
stop_relay
client migrated "$work/legacy.state" "$work/inventory.json"

# Legacy records plus an account deleted earlier (by a "combined" service on
# the same revocation store and journal) stop the start.
"$relay" "${combined_flags[@]}" "${stores[@]}" > "$work/relay.out" 2>> "$work/relay.err" &
pid=$!
wait_healthy
client delete "$port" "$state/control-cert.pem"
stop_relay
client prepare "$work/barrier.state" "$work/barrier.json"
expect_refusal "legacy records after a deletion" "registration history requires verified device attribution" \
  "${registration_flags[@]}" -registration-inventory "$work/barrier.json"

# ---------------------------------------------------------------- STUN
stun1=$(free_port)
stun2=$(free_port)
start_registration -registration-stun-listen "127.0.0.1:$stun1,127.0.0.1:$stun2"
out=$(timeout 10 turnutils_stunclient -p "$stun1" 127.0.0.1 2>&1)
if ! grep -Eq "UDP reflexive addr: 127\.0\.0\.1:[0-9]+" <<< "$out" || grep -q "addr: 127.0.0.1:$stun1\$" <<< "$out"; then
  fail "turnutils_stunclient: $out"
fi
client stun "$stun1" "$stun2"
stop_relay

expect_refusal "three STUN listeners" "STUN discovery listeners require registration role and at most two fixed ports" \
  "${registration_flags[@]}" -registration-stun-listen "127.0.0.1:$stun1,127.0.0.1:$stun2,127.0.0.1:$(free_port)"
expect_refusal "STUN on a combined service" \
  "STUN discovery listeners require registration role and at most two fixed ports" \
  "${combined_flags[@]}" -registration-stun-listen "127.0.0.1:$stun1"
expect_refusal "STUN port in use" "listen udp 127.0.0.1:$stun1: Address already in use" \
  "${registration_flags[@]}" -registration-stun-listen "127.0.0.1:$stun1,127.0.0.1:$stun1"

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "registration: all checks passed"
