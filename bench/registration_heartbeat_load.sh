#!/usr/bin/env bash
# "leaseHeartbeat" throughput of a Release "registration" service (TLS,
# revocation store and deletion journal, state from scripts/combined-state
# with the role changed) without and with the registration inventory
# attached, with bench/control_api_load.cpp's throughput driver: the figure to
# set beside bench/control_api_load.sh's run 1a. The inventory verifies each
# lease operation again (two Ed25519 checks), before the control store's
# mutex, so the ratio of the two runs is its cost. RUNS_EACH (3) runs per setting,
# alternating; HEARTBEAT_FLAGS adds driver flags (on a loaded machine,
# "-connections 200" keeps the run within the pre-signed requests' life). The relay gets all CPUs but
# the last, the driver the last (SERVER_CPUS, DRIVER_CPUS override).
# Usage: bench/registration_heartbeat_load.sh [BUILD_DIR]. Stops what it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/h-bench-release}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay control_api_load > /dev/null
relay="$build/relay/relay"
driver="$build/bench/control_api_load"

source "$src/bench/bench_env.sh"
bench_split_cpus 1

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

port=$(free_port)
CONTROL_PORT=$port bash "$src/scripts/combined-state" "$work/state" > /dev/null
/usr/bin/python3 "$src/tests/e2e/registration_manifest.py" "$work/state/service-info.json" "$work/state/registration-info.json"

start_server() {
  rm -rf "$work/control"
  taskset -c "$server_cpus" "$relay" -service-role registration -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$work/state/control-cert.pem" -control-tls-key "$work/state/control-key.pem" \
    -service-info-config "$work/state/registration-info.json" \
    -control-revocation-store "$work/control/revocations.json" -account-deletion-journal "$work/control/deletions.jsonl" \
    "$@" > "$work/relay.out" 2> "$work/relay.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s --cacert "$work/state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "relay did not start"; tail -20 "$work/relay.err"; exit 1
}

# run NAME SERVER-FLAGS...: one fresh server, the driver's output, the rate line kept.
run() {
  local name=$1; shift
  start_server "$@"
  timeout 900 taskset -c "$driver_cpus" "$driver" -port "$port" -ca "$work/state/control-cert.pem" -server-pid "$pid" \
    -mode throughput -operation heartbeat ${HEARTBEAT_FLAGS:-} > "$work/run.out" || true
  kill -0 "$pid" 2>/dev/null || echo "FAIL: relay exited during the run"
  stop_server
  echo "-- $name"
  cat "$work/run.out"
}

echo "cpus: $cpus; relay on CPUs $server_cpus, driver on CPUs $driver_cpus"
for i in $(seq "${RUNS_EACH:-3}"); do
  run "registration, no inventory (run $i)"
  run "registration, inventory attached (run $i)" -registration-inventory "$work/inventory/inventory.json"
done
