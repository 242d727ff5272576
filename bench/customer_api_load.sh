#!/usr/bin/env bash
# Load figures of POST "/v1/customer" on loopback, against a Release relay
# (role "registration", TLS, the management database in WORK_DIR, on the
# file system the figures are about):
#  1. throughput of pre-signed "profile" and "tickets" requests over
#     keep-alive TLS from 400 connections (8000 of them: the service keeps at
#     most 10000 nonces for 300 s and answers "busy" beyond), beside the bare one-row SQLite
#     commit rate with the store's pragmas in the same directory, measured in
#     the same run (goal: at least 70% of it); zero 429s required;
#  2. latency at one offered rate (LATENCY_CONNECTIONS x LATENCY_PACE per
#     second, 200/s by default) for the customer API and, through
#     control_api_load, for "leaseHeartbeat" of the control API, against the
#     same service, restarted so its replay cache starts empty.
# Usage: bench/customer_api_load.sh [BUILD_DIR]. Stops everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/release}
latency_connections=${LATENCY_CONNECTIONS:-50}
latency_pace=${LATENCY_PACE:-4}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay customer_api_load control_api_load > /dev/null
relay="$build/relay/relay"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=${WORK_DIR:-$build/customer-load}
rm -rf "$work"
mkdir -p "$work"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
python3 "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
service_id=$(python3 - "$state/registration-info.json" <<'PY'
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
raw = base64.b64decode(json.load(open(sys.argv[1]))["signingPrivateKeyBase64"])
pub = Ed25519PrivateKey.from_private_bytes(raw[:32]).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(hashlib.sha256(pub).hexdigest())
PY
)
(umask 077; head -c 36 /dev/urandom | base64 > "$state/admin-secret")
mkdir -m 700 "$work/db"
port=$(/usr/bin/python3 "$src/tests/e2e/free_port.py")
# start: a fresh service (empty replay cache and limiter buckets) on the same database.
start() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  "$relay" -service-role registration -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -service-info-config "$state/registration-info.json" -control-primary-lock "$work/lock/primary.lock" \
    -relay-node-id node-1 -control-revocation-store "$work/control/revocations.json" \
    -account-deletion-journal "$work/control/deletions.jsonl" -zellquarry-management-db "$work/db/customers.db" \
    -zellquarry-admin-secret "$state/admin-secret" >> "$work/relay.out" 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    curl -sk --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
    sleep 0.1
  done
}
start
common() { echo -port "$port" -ca "$state/control-cert.pem" -server-pid "$pid"; }

echo "== 1. customer API throughput beside the bare commit rate"
# The service keeps at most 10000 nonces for 300 s and answers 503 "busy"
# beyond them, so one run stays below: 1000 registrations and 8000 requests.
"$build/bench/customer_api_load" $(common) -audience "$service_id" -db-dir "$work/db" -devices 1000 \
  -requests-per-device 8 || echo "(refusals above)"
start
echo "== 2. latency at $((latency_connections * latency_pace))/s offered: customer API"
"$build/bench/customer_api_load" $(common) -audience "$service_id" -db-dir "$work/db" -source-base 60 \
  -connections "$latency_connections" -devices $((latency_connections * 4)) -requests-per-device 10 \
  -pace "$latency_pace" | grep -E "customer_|rate_limited|load_requests" || true
echo "== 2. latency at $((latency_connections * latency_pace))/s offered: control API leaseHeartbeat"
"$build/bench/control_api_load" $(common) -mode throughput -operation heartbeat -source-base 80 \
  -connections "$latency_connections" -devices-per-connection 2 -requests-per-device 18 -pace-burst 1 \
  -pace-rate "$latency_pace" | grep -E "statuses|requests_per_second|latency" || true
