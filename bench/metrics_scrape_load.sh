#!/usr/bin/env bash
# Control API throughput with and without Prometheus scrapes, against a
# Release relay ("combined", TLS) whose usage ledger holds LEDGER_RECORDS
# (100000, the ledger's maximum) measured sessions of the last 7 days and
# whose loopback metrics listener is on. The load driver of
# bench/control_api_load.sh runs leaseHeartbeat, then
# publishDescription/fetchDescriptions pairs; for each, PAIRS (3) pairs of
# runs alternate no scraper and a scraper at 1 scrape per second, then one run
# at 10 per second. One fresh server per run (the rate limiters' buckets start
# empty). Prints each run's requests per second and p99, the scrapes'
# latency, and each pair's ratio (goal: with scrapes >= 0.95 x without).
# Requests are signed before the load and live 60 s, so a run must end within
# that: CONNECTIONS (250) connections of 7 devices, 18 requests each, keep a
# run near 30 s on a busy machine (more turn into 401s that count against it).
# Usage: bench/metrics_scrape_load.sh [BUILD_DIR]. Stops everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/h-bench-release}
records=${LEDGER_RECORDS:-100000}
pairs=${PAIRS:-3}
connections=${CONNECTIONS:-250}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay control_api_load usage_ledger_seed > /dev/null
relay="$build/relay/relay"
driver="$build/bench/control_api_load"

source "$src/bench/bench_env.sh"
bench_split_cpus 1

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pid=""
scraper=""
stop_all() {
  if [[ -n "$scraper" ]]; then kill -TERM "$scraper" 2>/dev/null || true; wait "$scraper" 2>/dev/null || true; scraper=""; fi
  if [[ -n "$pid" ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; fi
}
cleanup() { stop_all; rm -rf "$work"; }
trap cleanup EXIT

port=$(free_port)
mport=$(free_port)
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$work/state" > /dev/null
mkdir -m 700 "$work/usage"
"$build/bench/usage_ledger_seed" "$work/seed.jsonl" "$records"

start_server() {
  # Each run starts from the same ledger file.
  cp "$work/seed.jsonl" "$work/usage/usage.jsonl"
  chmod 600 "$work/usage/usage.jsonl"
  taskset -c "$server_cpus" "$relay" -service-role combined -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
    -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$work/state/control-cert.pem" -control-tls-key "$work/state/control-key.pem" \
    -service-info-config "$work/state/service-info.json" -relay-control-config "$work/state/relay-control.json" \
    -relay-region local -usage-ledger-store "$work/usage/usage.jsonl" -metrics-listen "127.0.0.1:$mport" \
    > "$work/relay.out" 2> "$work/relay.err" &
  pid=$!
  for _ in $(seq 300); do
    curl -s --max-time 1 "http://127.0.0.1:$mport/metrics" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "relay did not start"; tail -20 "$work/relay.err"; exit 1
}

# run NAME RATE DRIVER_FLAGS...: one run; RATE 0 is no scraper.
run() {
  local name=$1 rate=$2; shift 2
  start_server
  # One scrape before the load computes the economics report (the cache
  # keeps it for 5 minutes), as a server that has been scraped before has.
  curl -s -o /dev/null "http://127.0.0.1:$mport/metrics/prometheus"
  if [[ $rate != 0 ]]; then
    taskset -c "$driver_cpus" /usr/bin/python3 "$src/bench/metrics_scrape_load.py" "$mport" "$rate" > "$work/scrape.out" &
    scraper=$!
  fi
  timeout 900 taskset -c "$driver_cpus" "$driver" -port "$port" -ca "$work/state/control-cert.pem" -server-pid "$pid" \
    -mode throughput "$@" > "$work/run.out" 2> "$work/run.err" || { echo "(driver exit status $?)"; grep -E "^statuses|^first non-200" "$work/run.out"; tail -3 "$work/run.err"; }
  local scrapes="-"
  if [[ -n "$scraper" ]]; then
    kill -TERM "$scraper"; wait "$scraper" || true; scraper=""
    scrapes=$(cat "$work/scrape.out")
  fi
  stop_all
  local rps p99
  rps=$(sed -n 's/^requests_per_second: //p' "$work/run.out")
  p99=$(sed -n 's/^all_latency_ms: .*p99 \([0-9.]*\).*/\1/p' "$work/run.out")
  echo "$name scrapes/s=$rate requests_per_second=$rps p99_ms=$p99 | $scrapes"
  last_rps=$rps
}

echo "cpus: $cpus; relay on $server_cpus, driver and scraper on $driver_cpus; ledger records: $records"
for op in heartbeat pairs; do
  flags=(-operation "$op" -connections "$connections")
  [[ $op == pairs ]] && flags+=(-devices-per-connection 4)
  for i in $(seq "$pairs"); do
    run "$op/$i" 0 "${flags[@]}"; without=$last_rps
    run "$op/$i" 1 "${flags[@]}"; with=$last_rps
    echo "$op/$i ratio with 1 scrape/s / without: $(awk -v a="$with" -v b="$without" 'BEGIN {printf "%.3f", a / b}')"
  done
  run "$op/10" 10 "${flags[@]}"
  echo "$op/10 ratio with 10 scrapes/s / the last run without: $(awk -v a="$last_rps" -v b="$without" 'BEGIN {printf "%.3f", a / b}')"
done
