#!/usr/bin/env bash
# The loopback metrics listener of a built "combined" relay, read with curl
# and checked by promtool: the Prometheus text, the node summary, the monthly
# report, the router's own answers, without and with a (pre-seeded) ledger;
# start refusals, a busy port, and a clean stop.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
# The work directory, the relay pid, its clean-up and stop_relay; this script
# also stops the process that holds a port busy.
source "$src/tests/e2e/relay_process.sh"
busy=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null; wait "$busy" 2>/dev/null; fi
  rm -rf "$work"
}

require_python_cryptography
if ! command -v promtool > /dev/null; then
  echo "SKIP: promtool is missing (Debian package prometheus)"
  exit 77
fi

port=$(free_port)
mport=$(free_port)
state="$work/state"
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$state" > /dev/null
ledger="$work/usage/usage.jsonl"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
flags=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port"
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem"
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json")
base="http://127.0.0.1:$mport"

start_relay() {
  : > "$work/relay.err"
  "$relay" "${flags[@]}" -metrics-listen "127.0.0.1:$mport" "$@" > /dev/null 2>> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --max-time 1 "$base/metrics" > /dev/null 2>&1 && return
    sleep 0.1
  done
  fail "metrics listener did not answer: $(tail -2 "$work/relay.err")"
}

# expect_headers FILE WHAT: the four security headers in a curl header dump.
expect_headers() {
  local h
  for h in "Cache-Control: no-store" "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'" \
    "Referrer-Policy: no-referrer" "X-Content-Type-Options: nosniff"; do
    tr -d '\r' < "$1" | grep -qxF "$h" || fail "$2 lacks \"$h\""
  done
}

# promtool must parse the text; its only findings are those of the fixed names.
expected_findings() {
  local n
  for n in connection_first_frame_p50 connection_first_frame_p95 recovery_p50 recovery_p95 \
    rollout_connection_first_frame_p95 rollout_recovery_p95; do
    echo "veltharrow_${n}_milliseconds use base unit \"seconds\" instead of \"milliseconds\""
  done
  if grep -q '^veltharrow_control_http_request_duration_seconds_sum{' "$1"; then
    echo 'veltharrow_control_http_request_duration_seconds_sum counter metrics should have "_total" suffix'
    echo 'veltharrow_control_http_request_duration_seconds_sum non-histogram and non-summary metrics should not have "_sum" suffix'
  fi
}
check_promtool() {
  local status
  promtool check metrics < "$1" > "$work/promtool.out" 2>&1
  status=$?
  [ "$status" = 3 ] || fail "promtool exited $status: $(head -3 "$work/promtool.out")"
  if ! diff <(sort "$work/promtool.out") <(expected_findings "$1" | sort) > "$work/promtool.diff"; then
    fail "promtool findings differ: $(cat "$work/promtool.diff")"
  fi
}

scrape_checks() {
  local status
  status=$(curl -s -D "$work/prom.h" -o "$work/prom.txt" -w '%{http_code}' "$base/metrics/prometheus")
  [ "$status" = 200 ] || fail "/metrics/prometheus status $status"
  tr -d '\r' < "$work/prom.h" | grep -qxF "Content-Type: text/plain; version=0.0.4; charset=utf-8" ||
    fail "/metrics/prometheus Content-Type: $(grep -i content-type "$work/prom.h")"
  expect_headers "$work/prom.h" "/metrics/prometheus"
  check_promtool "$work/prom.txt"
}

router_checks() {
  local status
  status=$(curl -s -I -D "$work/head.h" -o /dev/null -w '%{http_code}' "$base/metrics")
  [ "$status" = 200 ] || fail "HEAD /metrics status $status"
  status=$(curl -s -X POST -D "$work/post.h" -o /dev/null -w '%{http_code}' "$base/metrics")
  [ "$status" = 405 ] || fail "POST /metrics status $status"
  expect_headers "$work/post.h" "POST /metrics"
  status=$(curl -s -D "$work/slash.h" -o /dev/null -w '%{http_code}' "$base/metrics/")
  [ "$status" = 404 ] || fail "GET /metrics/ status $status"
  expect_headers "$work/slash.h" "GET /metrics/"
}

# 1. Without a ledger and without a budget.
start_relay
scrape_checks
router_checks
summary=$(curl -s "$base/metrics")
[ "$summary" = '{"region":"","activeSessions":0,"forwardedBytes":0,"droppedBytes":0,"acceptingNewAllocations":true}' ] ||
  fail "/metrics without a budget: $summary"
status=$(curl -s -o "$work/monthly.txt" -w '%{http_code}' "$base/usage/monthly?month=2024-01")
[ "$status" = 404 ] || fail "/usage/monthly without a ledger: $status"
[ "$(cat "$work/monthly.txt")" = '{"message":"usage ledger is disabled","ok":false}' ] ||
  fail "/usage/monthly body: $(cat "$work/monthly.txt")"
timeout 60 "$python" "$src/tests/e2e/metrics_client.py" "$port" "$state/control-cert.pem" "$mport" 0 ||
  failures=$((failures + 1))
scrape_checks
grep -q "ZellQuarry aggregate relay metrics listening address=127.0.0.1:$mport" "$work/relay.err" ||
  fail "no listening line: $(tail -2 "$work/relay.err")"
stop_relay

# 2. With a ledger and a budget; then again on the ledger it left.
for round in fresh seeded; do
  start_relay -usage-ledger-store "$ledger" -relay-node-forwarded-budget-bytes 1000000
  summary=$(curl -s "$base/metrics")
  [ "$summary" = '{"region":"","activeSessions":0,"forwardedBytes":0,"droppedBytes":0,"maximumNodeForwardedBytes":1000000,"acceptingNewAllocations":true}' ] ||
    fail "/metrics with a budget ($round): $summary"
  retained=$(curl -s "$base/metrics/prometheus" | sed -n 's/^veltharrow_usage_ledger_retained_events //p')
  if [ "$round" = seeded ]; then
    [ "$retained" -ge 1 ] 2>/dev/null || fail "pre-seeded ledger retains $retained events"
  fi
  timeout 60 "$python" "$src/tests/e2e/metrics_client.py" "$port" "$state/control-cert.pem" "$mport" 1 ||
    failures=$((failures + 1))
  scrape_checks
  status=$(curl -s -o "$work/monthly.txt" -w '%{http_code}' "$base/usage/monthly")
  [ "$status" = 200 ] || fail "/usage/monthly with a ledger ($round): $status"
  grep -q "\"monthUTC\":\"$(date -u +%Y-%m)\"" "$work/monthly.txt" || fail "/usage/monthly report: $(head -c 200 "$work/monthly.txt")"
  status=$(curl -s -o "$work/monthly.txt" -w '%{http_code}' "$base/usage/monthly?month=2024-1")
  [ "$status" = 400 ] || fail "/usage/monthly?month=2024-1: $status"
  [ "$(cat "$work/monthly.txt")" = '{"message":"month must use YYYY-MM","ok":false}' ] ||
    fail "/usage/monthly?month=2024-1 body: $(cat "$work/monthly.txt")"
  stop_relay
done

# 3. Start refusals, each with its text and status 1.
expect_refusal() {
  local address=$1 text=$2 status
  timeout 30 "$relay" "${flags[@]}" -metrics-listen "$address" > /dev/null 2> "$work/refused.err"
  status=$?
  [ "$status" = 1 ] || fail "-metrics-listen $address exited $status, want 1"
  grep -qF -- "$text" "$work/refused.err" || fail "-metrics-listen $address: $(tail -1 "$work/refused.err")"
}
expect_refusal 10.1.2.3:9100 "relay metrics may listen only on loopback"
expect_refusal localhost "invalid metrics listen address"
expect_refusal "[::]:9100" "relay metrics may listen only on loopback"

# 4. A port in use ends the service once it is running.
bport=$(free_port)
"$python" -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); time.sleep(60)' "$bport" &
busy=$!
sleep 0.5
timeout 20 "$relay" "${flags[@]}" -metrics-listen "127.0.0.1:$bport" > /dev/null 2> "$work/busy.err"
status=$?
[ "$status" = 1 ] || fail "busy metrics port exited $status, want 1"
grep -qF "ZellQuarry service stopped unexpectedly" "$work/busy.err" || fail "busy port: $(tail -2 "$work/busy.err")"

if [ "$failures" -ne 0 ]; then
  echo "metrics listener: $failures failure(s)"
  exit 1
fi
echo "metrics listener: all checks passed"
