#!/usr/bin/env bash
# The "leaseUpsert" latency of an unrelated account while ~30 "deleteAccount"
# requests/s of fresh accounts run, against a Release relay ("combined", TLS,
# state from scripts/combined-state) with -control-revocation-store and
# -account-deletion-journal; the same run measures the leases alone first
# (see control_deletion_stall.py).
# Usage: bench/control_deletion_stall.sh [BUILD_DIR]; RELAY=path runs another
# relay binary instead of BUILD_DIR's (e.g. an older build, for a before and
# after); SECONDS_PER_PHASE and DELETIONS_PER_SECOND tune the run. Stops
# everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/release}
if [[ -z "${RELAY:-}" ]]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  ninja -C "$build" relay > /dev/null
  RELAY="$build/relay/relay"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 "$src/tests/e2e/free_port.py")
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$work/state" > /dev/null

# Audit lines go to a file, as they would in service.
"$RELAY" -service-role combined -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
  -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$work/state/control-cert.pem" -control-tls-key "$work/state/control-key.pem" \
  -service-info-config "$work/state/service-info.json" -relay-control-config "$work/state/relay-control.json" \
  -relay-region local \
  -control-revocation-store "$work/state/revocations.json" -account-deletion-journal "$work/state/deletions.jsonl" \
  > "$work/relay.out" 2> "$work/relay.err" &
pid=$!
for _ in $(seq 100); do
  curl -s --cacert "$work/state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || { echo "relay did not start"; tail -20 "$work/relay.err"; exit 1; }

status=0
timeout 600 /usr/bin/python3 "$src/bench/control_deletion_stall.py" "$port" "$work/state/control-cert.pem" \
  "${SECONDS_PER_PHASE:-20}" "${DELETIONS_PER_SECOND:-30}" || status=$?
kill -0 "$pid" 2>/dev/null || { echo "FAIL: relay exited during the run"; status=1; }
echo "journal lines: $(wc -l < "$work/state/deletions.jsonl"), revocation store bytes: $(wc -c < "$work/state/revocations.json")"
exit $status
