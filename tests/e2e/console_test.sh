#!/usr/bin/env bash
# The management console of a registration service against the built relay:
# the customer API signed by an independent client, the admin API with its
# staff session, and afterwards no secret in any log line.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "python3-cryptography missing"; exit 77; }
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
/usr/bin/python3 - "$state/service-info.json" "$state/registration-info.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
doc["role"] = "registration"
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
PY
service_id=$(/usr/bin/python3 - "$state/registration-info.json" <<'PY'
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
raw = base64.b64decode(json.load(open(sys.argv[1]))["signingPrivateKeyBase64"])
key = Ed25519PrivateKey.from_private_bytes(raw[:32])
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(hashlib.sha256(pub).hexdigest())
PY
)
secret="$state/admin-secret"
(umask 077; head -c 36 /dev/urandom | base64 > "$secret")
mkdir -m 700 "$work/db" "$work/diagnostics"
port=$(free_port)
"$relay" -service-role registration -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/registration-info.json" -control-primary-lock "$work/lock/primary.lock" \
  -relay-node-id node-1 -control-revocation-store "$work/control/revocations.json" \
  -account-deletion-journal "$work/control/deletions.jsonl" -zellquarry-management-db "$work/db/customers.db" \
  -zellquarry-admin-secret "$secret" -diagnostic-log-directory "$work/diagnostics" \
  > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
for _ in $(seq 150); do
  curl -sk --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done
/usr/bin/python3 "$src/tests/e2e/console_client.py" "$port" "$state/control-cert.pem" "$service_id" "$secret" \
  "$work/secrets" > "$work/client.out" 2>&1 || fail "console scenario: $(cat "$work/client.out")"
kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" = 0 ] || fail "relay exited $status: $(tail -3 "$work/relay.err")"

# No secret of the run in any log line.
[ -s "$work/secrets" ] || fail "the scenario recorded no secrets"
while IFS= read -r s; do
  [ -z "$s" ] && continue
  if grep -rqF -- "$s" "$work/relay.out" "$work/relay.err" "$work/diagnostics"; then fail "a log line holds a secret"; fi
done < "$work/secrets"

if [ "$failures" = 0 ]; then echo "console: all checks passed"; exit 0; fi
echo "console: $failures failed"
exit 1
