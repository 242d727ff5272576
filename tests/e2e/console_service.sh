# Sourced by the console's end-to-end scripts after `src`, `work` and a
# `free_port` function exist. Prepares a registration service with the
# management database: the combined development state in $state with a
# registration service identity, the admin credential file $secret, the
# service ID $service_id, a free loopback $port, and the relay's arguments in
# the array console_args (the database, diagnostics, control files under $work).
state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
/usr/bin/python3 "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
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
console_args=(-service-role registration -control-listen "127.0.0.1:$port"
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem"
  -service-info-config "$state/registration-info.json" -control-primary-lock "$work/lock/primary.lock"
  -relay-node-id node-1 -control-revocation-store "$work/control/revocations.json"
  -account-deletion-journal "$work/control/deletions.jsonl" -zellquarry-management-db "$work/db/customers.db"
  -zellquarry-admin-secret "$secret" -diagnostic-log-directory "$work/diagnostics")
