#!/usr/bin/env bash
# The usage ledger of a built "combined" relay over HTTPS: session reports
# recorded as the independent client's own lines, repeats and conflicts,
# account deletion, a ledger turned into /dev/full; and at start a torn last
# line rewritten, a too-open file or directory refused, and no development
# warning with a ledger.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay.
source "$src/tests/e2e/relay_process.sh"

require_python_cryptography

port=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
ledger="$work/usage/usage.jsonl"
export USAGE_E2E_LEDGER="$ledger"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
flags=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port"
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem"
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json")

start_relay() {
  : > "$work/relay.err"
  "$relay" "${flags[@]}" "$@" > /dev/null 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return
    sleep 0.1
  done
}

run_scenario() {
  timeout 120 "$python" "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" "$1" \
    "$work/relay.err" || failures=$((failures + 1))
}

# expect_refusal TEXT FLAGS...: the start stops with status 1 and TEXT.
expect_refusal() {
  local text=$1 status
  shift
  timeout 30 "$relay" "${flags[@]}" "$@" > /dev/null 2> "$work/refused.err"
  status=$?
  [ "$status" = 1 ] || fail "relay $* exited $status, want 1: $(tail -1 "$work/refused.err")"
  grep -qF -- "$text" "$work/refused.err" || fail "relay $* did not print \"$text\": $(tail -2 "$work/refused.err")"
}

# A ledger whose directory does not exist yet: made owner-only, no warning.
start_relay -usage-ledger-store "$ledger"
ready=$(curl -s --cacert "$state/control-cert.pem" "https://localhost:$port/readyz")
for key in '"usagePersistenceEnabled":true' '"sessionUsageCollectionEnabled":true'; do
  case "$ready" in *"$key"*) ;; *) fail "/readyz lacks $key: $ready" ;; esac
done
[ "$(stat -c %a "$work/usage")" = 700 ] || fail "ledger directory mode $(stat -c %a "$work/usage")"
run_scenario usage
run_scenario usage_full
[ "$(stat -c %a "$ledger")" = 600 ] || fail "ledger file mode $(stat -c %a "$ledger")"
if grep -q "development-only" "$work/relay.err"; then fail "development warning logged with a ledger"; fi
stop_relay

# A torn last line (a crash mid-append) is rewritten away at start.
cp "$ledger" "$work/ledger.before"
printf '{"version":1,"eventID":"ab' >> "$ledger"
start_relay -usage-ledger-store "$ledger"
cmp -s "$ledger" "$work/ledger.before" || fail "torn tail not rewritten: $(tail -c 120 "$ledger")"
stop_relay

# Without a ledger the development warning is logged.
start_relay
grep -q "WARNING usage ledger is disabled; this configuration is development-only" "$work/relay.err" ||
  fail "no development warning without a ledger"
stop_relay

# Refusals at start.
chmod 0644 "$ledger"
expect_refusal "usage ledger must be a regular file readable only by its owner" -usage-ledger-store "$ledger"
chmod 0600 "$ledger"
chmod 0755 "$work/usage"
expect_refusal "usage ledger directory must be readable only by its owner" -usage-ledger-store "$ledger"
chmod 0700 "$work/usage"
printf 'not a record\n{}\n' > "$work/usage/bad.jsonl"
chmod 0600 "$work/usage/bad.jsonl"
expect_refusal "invalid usage ledger record: " -usage-ledger-store "$work/usage/bad.jsonl"
expect_refusal "usage-retention-days must be between 30 and 400" -usage-ledger-store "$ledger" \
  -usage-retention-days 29

if [ "$failures" != 0 ]; then
  echo "--- relay log (last 30 lines)"
  tail -30 "$work/relay.err"
  exit 1
fi
echo "usage ledger: all checks passed"
