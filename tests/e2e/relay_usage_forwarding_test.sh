#!/usr/bin/env bash
# Usage forwarding between two built relays: a data-plane-only node (no
# control listener, relay-event-control-url) whose usage ledger is seeded
# with relay records delivers them to a control node with its own ledger and
# the node-to-node secret. After the first pass the control node holds the
# fresh records as byte-identical lines, the outbox keeps only those older
# than the control node's retention, and SIGTERM stops both with status 0.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
work=$(mktemp -d)
control_pid=
node_pid=
cleanup() {
  for p in $control_pid $node_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() { "$python" "$src/tests/e2e/free_port.py"; }
port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
secret=$("$python" -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
mkdir -p "$work/control" "$work/node" && chmod 700 "$work/control" "$work/node"

# The outbox: 5 fresh records of two accounts and 3 from 60 days ago (inside
# the node's 400-day retention, outside the control node's 30 days), in the
# ledger's canonical line form.
"$python" - "$work/node/usage.jsonl" "$work/fresh.jsonl" "$work/old.jsonl" <<'PY'
import hashlib, json, os, sys, time
outbox, fresh_file, old_file = sys.argv[1:4]
now = int(time.time() * 1000)
def key(label):
    return hashlib.sha256(label.encode()).hexdigest()
def line(n, account, ended):
    doc = {"version": 1, "eventID": key("relay-%d" % n), "source": "relayDataPlane", "accountKey": key(account),
           "endedAtMilliseconds": ended, "authoritativeRelayMilliseconds": 60000,
           "authoritativeUDPRelayBytes": 4096 + n}
    return json.dumps(doc, separators=(",", ":")) + "\n"
fresh = [line(n, "account-%d" % (n % 2), now - 3600000 + n) for n in range(5)]
old = [line(10 + n, "account-0", now - 60 * 86400000 + n) for n in range(3)]
def write(path, lines, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.writelines(lines)
write(outbox, old + fresh)
write(fresh_file, fresh)
write(old_file, old)
PY

VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" -public-host 127.0.0.1 -public-port 8081 \
  -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
  -relay-node-id control-1 -usage-ledger-store "$work/control/usage.jsonl" -usage-retention-days 30 \
  > /dev/null 2> "$work/control.err" &
control_pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done

# The node trusts the control node's certificate as its platform default.
SSL_CERT_FILE="$state/control-cert.pem" VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=$secret "$relay" \
  -public-host 127.0.0.1 -public-port 8082 -listen 127.0.0.1:0 -relay-node-id node-d \
  -relay-event-control-url "https://localhost:$port" -usage-ledger-store "$work/node/usage.jsonl" \
  -usage-retention-days 400 > /dev/null 2> "$work/node.err" &
node_pid=$!

# The first pass runs at start.
delivered=false
for _ in $(seq 150); do
  if [ -f "$work/control/usage.jsonl" ] && cmp -s <(sort "$work/control/usage.jsonl") <(sort "$work/fresh.jsonl"); then
    delivered=true
    break
  fi
  sleep 0.1
done
$delivered || fail "control ledger does not hold the fresh records: $(cat "$work/control/usage.jsonl" 2>&1 | head -3)"
outbox_done=false
for _ in $(seq 50); do
  if cmp -s "$work/node/usage.jsonl" "$work/old.jsonl"; then outbox_done=true; break; fi
  sleep 0.1
done
$outbox_done || fail "outbox does not hold exactly the old records: $(wc -l < "$work/node/usage.jsonl") lines"

stop() {
  local name=$1 p=$2
  if ! kill -0 "$p" 2>/dev/null; then fail "$name exited during the run"; return; fi
  kill -TERM "$p"
  wait "$p"
  local status=$?
  [ "$status" = 0 ] || fail "$name stopped with status $status"
}
stop node "$node_pid"
node_pid=
stop control "$control_pid"
control_pid=

if [ "$failures" != 0 ]; then
  echo "--- control log"; tail -20 "$work/control.err"
  echo "--- node log"; tail -20 "$work/node.err"
  exit 1
fi
echo "relay usage forwarding: passed"
