#!/usr/bin/env bash
# Starts the built relay with the monthly report's economics flags: malformed
# or out-of-range values stop the start with one line and status 1, in the
# order the entry checks them; valid values let the service start.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_refusal TEXT FLAGS...: status 1 and a last line of standard error
# that ends with TEXT.
expect_refusal() {
  local want_text=$1
  shift
  local err="$work/err" status last
  timeout 30 "$relay" "$@" > /dev/null 2> "$err"
  status=$?
  last=$(tail -1 "$err")
  if [ "$status" != 1 ]; then
    fail "relay $* exited $status, want 1: $last"
  elif [[ "$last" != *"$want_text" ]]; then
    fail "relay $* ended with \"$last\", want \"$want_text\""
  else
    pass
  fi
}

base=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0)
regions31=$(for i in $(seq 1 31); do printf 'r%d=%d,' "$i" "$i"; done)
regions31=${regions31%,}
regions33="$regions31,r32=32,r33=33"

# The regional price flag.
expect_refusal "duplicate regional egress rate" "${base[@]}" -usage-regional-egress-rmb-per-gb "eu=1,eu=2"
expect_refusal "regional egress rates must use region=RMB-per-GB" "${base[@]}" \
  -usage-regional-egress-rmb-per-gb "eu=1,"
expect_refusal "regional egress rates must use region=RMB-per-GB" "${base[@]}" \
  -usage-regional-egress-rmb-per-gb "eu"
expect_refusal "invalid regional egress rate" "${base[@]}" -usage-regional-egress-rmb-per-gb "eu=-1"
expect_refusal "invalid regional egress rate" "${base[@]}" -usage-regional-egress-rmb-per-gb "eu=cheap"
expect_refusal "too many regional egress rates" "${base[@]}" -usage-regional-egress-rmb-per-gb "$regions33"

# The other inputs.
expect_refusal "invalid relay economics input" "${base[@]}" -usage-egress-rmb-per-gb=-1
expect_refusal "invalid relay economics input" "${base[@]}" -usage-fixed-monthly-infrastructure-rmb 1000000001
expect_refusal "invalid relay economics input" "${base[@]}" -usage-net-revenue-rmb-per-paid-user=-0.5
expect_refusal "invalid relay economics input" "${base[@]}" -usage-paid-users 1000000001
expect_refusal "invalid relay economics region" "${base[@]}" -relay-region "eu/west"

# Order: the retention range first, then the flag text, then the inputs.
expect_refusal "usage-retention-days must be between 30 and 400" "${base[@]}" -usage-retention-days 29 \
  -usage-regional-egress-rmb-per-gb "eu=1,eu=2"
expect_refusal "duplicate regional egress rate" "${base[@]}" -usage-regional-egress-rmb-per-gb "eu=1,eu=2" \
  -usage-egress-rmb-per-gb=-1
expect_refusal "invalid relay economics input" "${base[@]}" -usage-egress-rmb-per-gb=-1 -relay-region "eu/west"
# The flag text is parsed before the ledger is built, the inputs checked after it.
mkdir -p "$work/open" && chmod 755 "$work/open"
expect_refusal "duplicate regional egress rate" "${base[@]}" -usage-ledger-store "$work/open/usage.jsonl" \
  -usage-regional-egress-rmb-per-gb "eu=1,eu=2"
expect_refusal "usage ledger directory must be readable only by its owner" "${base[@]}" \
  -usage-ledger-store "$work/open/usage.jsonl" -usage-egress-rmb-per-gb=-1

# Valid inputs at their bounds (32 regions, 10^9): the service starts and stops in order.
state="$work/state"
port=$(/usr/bin/python3 "$src/tests/e2e/free_port.py")
CONTROL_PORT="$port" bash "$src/scripts/combined-state" "$state" > /dev/null
"$relay" "${base[@]}" -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
  -relay-region " eu-west " -usage-regional-egress-rmb-per-gb " $regions31 , eu-west = 0.5 " \
  -usage-egress-rmb-per-gb 1000000000 -usage-paid-users 1000000000 -usage-all-measured-accounts-paid \
  > "$work/ok.out" 2> "$work/ok.err" &
pid=$!
pids+=("$pid")
healthy=
for _ in $(seq 100); do
  if curl -sk --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1; then healthy=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$healthy" ]; then pass; else fail "valid economics flags: $(cat "$work/ok.err")"; fi
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
if [ "$status" = 0 ]; then pass; else fail "valid economics flags: SIGTERM exit status $status"; fi

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
