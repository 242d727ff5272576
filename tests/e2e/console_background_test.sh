#!/usr/bin/env bash
# The console's background tasks against the built relay: the edge probe
# monitor, with a private list naming the service's own control listener
# and the test certificate as the system's trust roots, records a successful
# sample, and the admin API answers it without the address; a group-readable
# list disables probing. The release recorder records the running build once
# ("auto-server-" and 8 characters) across restarts.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "python3-cryptography missing"; exit 77; }
command -v sqlite3 > /dev/null || { echo "sqlite3 missing"; exit 77; }
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() { /usr/bin/python3 "$src/tests/e2e/free_port.py"; }

state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
/usr/bin/python3 "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
secret="$state/admin-secret"
(umask 077; head -c 36 /dev/urandom | base64 > "$secret")
mkdir -m 700 "$work/db"
port=$(free_port)
list="$work/edges.json"
(umask 077; printf '[{"name":"self","address":"127.0.0.1:%s"}]\n' "$port" > "$list")

# start LIST [more flags]: the registration service with the console, the
# recorder and the edge probe list LIST; the test certificate is the trust
# store the probes use.
start() {
  local edges=$1
  shift
  SSL_CERT_FILE="$state/control-cert.pem" "$relay" -service-role registration -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$state/registration-info.json" -control-primary-lock "$work/lock/primary.lock" \
    -relay-node-id node-1 -control-revocation-store "$work/control/revocations.json" \
    -account-deletion-journal "$work/control/deletions.jsonl" -zellquarry-management-db "$work/db/customers.db" \
    -zellquarry-admin-secret "$secret" -zellquarry-edge-probes "$edges" -zellquarry-record-releases "$@" \
    >> "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    curl -sk --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the service did not come up: $(tail -3 "$work/relay.err")"
}
stop() {
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=""
  [ "$status" = 0 ] || fail "relay exited $status: $(tail -3 "$work/relay.err")"
}

# Signs in and prints the admin API's edges answer, polled until PYTHON_CHECK
# holds (or 25 s pass) — the probes start within 10 s of the start.
edges_until() {
  /usr/bin/python3 - "$port" "$state/control-cert.pem" "$secret" "$1" <<'PY'
import http.client, json, ssl, sys, time
port, ca, secret, condition = int(sys.argv[1]), sys.argv[2], open(sys.argv[3]).read().strip(), sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
def call(method, path, body=None, headers={}):
    c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=10)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data
origin = {"Host": f"localhost:{port}", "Origin": f"https://localhost:{port}", "Content-Type": "application/json"}
r, data = call("POST", "/admin/api/login", json.dumps({"password": secret}), origin)
assert r.status == 200, (r.status, data)
cookie = r.getheader("Set-Cookie").split(";")[0]
deadline = time.time() + 25
while True:
    r, data = call("GET", "/admin/api/edges", headers={"Cookie": cookie})
    assert r.status == 200, (r.status, data)
    view = json.loads(data)
    if eval(condition, {"v": view}) or time.time() > deadline:
        break
    time.sleep(0.5)
sys.stdout.write(data.decode())
PY
}

# 1. A private list naming the service itself: a successful sample.
start "$list"
answer=$(edges_until 'v["edges"] and v["edges"][0]["samples"] >= 1')
/usr/bin/python3 - "$answer" <<'PY' || fail "edges answer: $answer"
import json, sys
v = json.loads(sys.argv[1])
assert list(v) == ["configured", "intervalSeconds", "edges"], list(v)
assert v["configured"] is True and v["intervalSeconds"] == 60, v
e = v["edges"][0]
assert e["name"] == "self" and e["state"] == "ok", e
assert e["samples"] >= 1 and e["availability"] == 1, e
assert e["recent"][0]["ok"] is True and e["recent"][0]["ms"] >= 1 and "error" not in e["recent"][0], e
assert e["lastOkAt"] == e["lastCheckedAt"] and e["latencyMs"] >= 1 and e["medianMs"] >= 1, e
assert "lastError" not in e and "lastErrorAt" not in e, e
PY
case "$answer" in *127.0.0.1*|*"$port"*) fail "the edges answer names the address: $answer" ;; esac

revision=$(curl -sk --max-time 5 "https://localhost:$port/healthz" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin).get("gitSha",""))')
stop

rows() { sqlite3 -batch "$work/db/customers.db" "SELECT id || '|' || version || '|' || source FROM releases WHERE id LIKE 'auto-server-%'"; }
expected=""  # a development build records nothing
if [[ "$revision" =~ ^[0-9a-f]{40}$ && "$revision" != 0000000000000000000000000000000000000000 ]]; then
  expected="auto-server-${revision:0:8}|${revision:0:8}|admin"
fi
[ "$(rows)" = "$expected" ] || fail "server release record: '$(rows)', expected '$expected'"

# 2. A restart of the same build records nothing twice; a group-readable
# list disables probing with its one line.
chmod 640 "$list"
start "$list"
answer=$(edges_until 'True')
[ "$answer" = '{"configured":false,"configError":true,"intervalSeconds":60,"edges":[]}' ] ||
  fail "a group-readable list: $answer"
stop
[ "$(rows)" = "$expected" ] || fail "after a restart of the same build: '$(rows)', expected '$expected'"
grep -q "edge probes disabled: invalid private entry list or control URL" "$work/relay.err" ||
  fail "no log line for the disabled probes"
[ "$(grep -c "edge probes disabled" "$work/relay.err")" = 1 ] || fail "the disabled line more than once"
grep -q "$list" "$work/relay.err" && fail "the log names the list file"
grep -q "server release record not stored" "$work/relay.err" && fail "the server record failed"

if [ "$failures" = 0 ]; then echo "console background tasks: all checks passed"; exit 0; fi
echo "console background tasks: $failures failed"
exit 1
