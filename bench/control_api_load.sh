#!/usr/bin/env bash
# Load figures of POST "/v2/control" on loopback, against a Release relay
# ("combined", TLS, state from scripts/dev-state), one fresh server per run so
# the rate limiters' buckets (10000 keys each) start empty:
#  1a. leaseHeartbeat throughput, 1b. publish/fetch pair throughput, each
#      beside the one-core Ed25519 verification rate of the same run;
#  2.  10000 long-polling fetchDescriptions, each woken by one publish:
#      resident memory per waiting request and wake latency.
# Usage: bench/control_api_load.sh [BUILD_DIR]; extra driver flags per run in
# HEARTBEAT_FLAGS, PAIRS_FLAGS, LONGPOLL_FLAGS (pairs sign with two devices per
# account, so 4 accounts per connection keep 1000 connections under the
# limiter's 10000 device buckets). In the throughput runs the driver runs on
# the last CPU and the relay on the others (SERVER_CPUS, DRIVER_CPUS
# override), so the two do not preempt each other and the relay's CPU time is
# its own work; there the driver's threads poll rather than sleep, so the
# relay's sends do not pay for waking them. The long-poll run, whose driver
# handles 10000 connections and times every wake-up, shares all CPUs. Stops
# everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/h-bench-release}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay control_api_load > /dev/null
relay="$build/relay/relay"
driver="$build/bench/control_api_load"

cpus=$(nproc)
all_cpus=0-$((cpus - 1))
if (( cpus >= 4 )); then
  apart_server=${SERVER_CPUS:-0-$((cpus - 2))}
  apart_driver=${DRIVER_CPUS:-$((cpus - 1))}
else
  apart_server=${SERVER_CPUS:-$all_cpus}
  apart_driver=${DRIVER_CPUS:-$all_cpus}
fi
server_cpus=$all_cpus
driver_cpus=$all_cpus

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pid=""
stop_server() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
CONTROL_PORT=$port bash "$src/scripts/dev-state" "$work/state" > /dev/null

start_server() {
  # Audit lines go to a file, as they would in service.
  taskset -c "$server_cpus" "$relay" -service-role combined -public-host 127.0.0.1 -public-port 8081 \
    -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$work/state/control-cert.pem" -control-tls-key "$work/state/control-key.pem" \
    -service-info-config "$work/state/service-info.json" -relay-control-config "$work/state/relay-control.json" \
    -relay-region local > "$work/relay.out" 2> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$work/state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "relay did not start"; tail -20 "$work/relay.err"; exit 1
}

run() {
  local title=$1; shift
  echo "== $title"
  start_server
  local status=0
  timeout 300 taskset -c "$driver_cpus" "$driver" -port "$port" -ca "$work/state/control-cert.pem" -server-pid "$pid" "$@" || status=$?
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: relay exited during the run"; status=1; }
  echo "audit lines written: $(grep -c '"event":"control_request"' "$work/relay.err" || true)"
  stop_server
  [[ $status == 0 ]] || echo "(driver exit status $status)"
}

echo "cpus: $cpus; relay: $relay"
server_cpus=$apart_server driver_cpus=$apart_driver
echo "throughput runs: relay on CPUs $server_cpus, driver on CPUs $driver_cpus"
run "1a. leaseHeartbeat throughput" -mode throughput -operation heartbeat ${HEARTBEAT_FLAGS:-}
run "1b. publishDescription/fetchDescriptions pairs throughput" -mode throughput -operation pairs ${PAIRS_FLAGS:--devices-per-connection 4}
server_cpus=$all_cpus driver_cpus=$all_cpus
run "2. long-polling fetchDescriptions, each woken by one publish" -mode longpoll ${LONGPOLL_FLAGS:-}
