#!/usr/bin/env bash
# Load figures of POST "/v2/control" on loopback, against a Release relay
# ("combined", TLS, state from scripts/combined-state), one fresh server per run so
# the rate limiters' buckets (10000 keys each) start empty:
#  1a. leaseHeartbeat throughput, 1b. publish/fetch pair throughput, 1c.
#      allocateRelay/reportSession pair throughput, each beside the one-core
#      Ed25519 verification rate of the same run; 1d. the same pairs with a
#      relay session store on this machine's disk, beside the rewrite bound
#      of that store file measured in the same run;
#  2.  10000 long-polling fetchDescriptions, each woken by one publish:
#      resident memory per waiting request and wake latency;
#  3.  connection churn over a mix of leases, heartbeats and mailbox rounds
#      (3000 accounts of three devices), CHURN_SECONDS (180) each, with a
#      per-second timeline: 3a. 1024 connections never replaced, the run
#      without churn; 3b. the same 1024, each replaced after 50 answers by one
#      from another source address; 3c. 64 connections, each replaced when its
#      address's per-peer bucket runs low; 3d. the same 64, replaced after 50
#      answers, full handshakes instead of resumed ones. The churn driver
#      signs as it goes and gets the last two CPUs, the relay the others
#      (CHURN_SERVER_CPUS, CHURN_DRIVER_CPUS override); its threads sleep
#      rather than poll, so that the signing keeps up.
# Usage: bench/control_api_load.sh [BUILD_DIR]; RUNS picks runs by number
# (e.g. RUNS="3a 3c"; all by default); extra driver flags per run in
# HEARTBEAT_FLAGS, PAIRS_FLAGS, ALLOCATE_FLAGS, ALLOCATE_STORE_FLAGS, LONGPOLL_FLAGS, CHURN_FLAGS (pairs sign with two devices per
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

port=$(/usr/bin/python3 "$src/tests/e2e/free_port.py")
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$work/state" > /dev/null

start_server() {
  # Audit lines go to a file, as they would in service.
  taskset -c "$server_cpus" "$relay" -service-role combined -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
    -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$work/state/control-cert.pem" -control-tls-key "$work/state/control-key.pem" \
    -service-info-config "$work/state/service-info.json" -relay-control-config "$work/state/relay-control.json" \
    -relay-region local ${server_flags:-} > "$work/relay.out" 2> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$work/state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "relay did not start"; tail -20 "$work/relay.err"; exit 1
}

run() {
  local title=$1; shift
  if [[ -n "${RUNS:-}" && " $RUNS " != *" ${title%%.*} "* ]]; then return 0; fi
  echo "== $title"
  start_server
  local status=0
  timeout 900 taskset -c "$driver_cpus" "$driver" -port "$port" -ca "$work/state/control-cert.pem" -server-pid "$pid" \
    "$@" > "$work/run-${title%%.*}.out" || status=$?
  cat "$work/run-${title%%.*}.out"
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
# Hosts lease for 90 s before the load, so it must end within that: fewer
# connections than the runs above.
run "1c. allocateRelay/reportSession pairs throughput" -mode throughput -operation allocate \
  ${ALLOCATE_FLAGS:--connections 250 -devices-per-connection 4}
store="$work/sessions/commercial-sessions.json"
server_flags="-commercial-session-store $store"
run "1d. allocateRelay/reportSession pairs throughput with a session store" -mode throughput -operation allocate \
  -session-store "$store" ${ALLOCATE_STORE_FLAGS:--connections 50 -devices-per-connection 4}
server_flags=
if (( cpus >= 4 )); then
  server_cpus=${CHURN_SERVER_CPUS:-0-$((cpus - 3))} driver_cpus=${CHURN_DRIVER_CPUS:-$((cpus - 2))-$((cpus - 1))}
fi
echo "churn runs: relay on CPUs $server_cpus, driver on CPUs $driver_cpus"
churn="-mode churn -busy-poll=false -churn-seconds ${CHURN_SECONDS:-180}"
run "3a. mix without churn: 1024 connections never replaced" $churn -churn-connections 1024 -churn-after 0 \
  ${CHURN_FLAGS:-}
run "3b. mix with churn: 1024 connections, each replaced after 50 answers" $churn -churn-connections 1024 \
  -churn-after 50 ${CHURN_FLAGS:-}
run "3c. mix with churn: 64 connections, each replaced when its address's bucket runs low" $churn \
  -churn-connections 64 -churn-after 0 -churn-low-tokens 5 ${CHURN_FLAGS:-}
run "3d. mix with churn: 64 connections, each replaced after 50 answers, full handshakes" $churn \
  -churn-connections 64 -churn-after 50 -churn-resume=false ${CHURN_FLAGS:-}
# Churn against no churn, from the runs above that ran.
rate() { [[ -f "$work/run-$1.out" ]] && sed -n 's/^answers_per_second: //p' "$work/run-$1.out" || true; }
base=$(rate 3a)
for r in 3b 3c 3d; do
  got=$(rate $r)
  [[ -n "$base" && -n "$got" ]] && echo "churn $r / no churn 3a: $got / $base answers/s = $(awk -v a="$got" -v b="$base" 'BEGIN {printf "%.3f", a / b}')"
done
server_cpus=$all_cpus driver_cpus=$all_cpus
run "2. long-polling fetchDescriptions, each woken by one publish" -mode longpoll ${LONGPOLL_FLAGS:-}
