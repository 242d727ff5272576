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

free_port() { /usr/bin/python3 "$src/tests/e2e/free_port.py"; }

source "$src/tests/e2e/console_service.sh"
"$relay" "${console_args[@]}" \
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
