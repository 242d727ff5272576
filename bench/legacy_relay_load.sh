#!/usr/bin/env bash
# Figures of the legacy relay port on loopback, against a Release relay
# ("combined", no control listener), relay and driver pinned apart (the relay
# on all CPUs but the last two, the driver on those; SERVER_CPUS and
# DRIVER_CPUS override):
#  1. relayed bytes per second through the splice, one stream and four, each
#     direction, beside a raw loopback copy between the driver's own sockets
#     and socat as a one-hop forwarder (its default buffer and -b 131072),
#     with the same driver buffers; SECONDS (5) per figure;
#  2. 10000 waiting routes: resident memory per route over the idle process
#     and the registration rate; the hosts leave, and after 46 s a second
#     round of 10000 new IDs is measured the same way;
#  3. shutdown with stalled peers (tests/e2e/legacy_relay_client.py stall):
#     the time from SIGTERM to exit, beside the 5 s grace.
# Usage: bench/legacy_relay_load.sh [BUILD_DIR]; RUNS picks runs by number
# (e.g. RUNS="1 3"). Stops everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/legacy-bench-release}
runs=${RUNS:-1 2 3}
seconds=${SECONDS_PER_FIGURE:-5}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay legacy_relay_load > /dev/null
relay="$build/relay/relay"
driver="$build/bench/legacy_relay_load"

source "$src/bench/bench_env.sh"
bench_split_cpus 2
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

start_relay() {
  port=$(free_port)
  taskset -c "$server_cpus" "$relay" -public-host 127.0.0.1 -public-port 8081 -listen "127.0.0.1:$port" \
    > /dev/null 2> "$work/relay.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do
    grep -q "legacy relay listening" "$work/relay.err" && return
    sleep 0.05
  done
  echo "relay did not start: $(cat "$work/relay.err")" >&2
  exit 1
}
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}
# run_figure KEY COMMAND...: runs a driver, shows its output, keeps its figure in got[KEY].
declare -A got
run_figure() {
  local key=$1 out
  shift
  out=$("$@") || { echo "driver failed: $*" >&2; exit 1; }
  echo "$out"
  got[$key]=$(echo "$out" | awk '/^[A-Za-z_0-9]+ [0-9.]+ / {v=$2} END {print v}')
}

if [[ " $runs " == *" 1 "* ]]; then
  echo "== 1. relayed bytes per second (${seconds} s each; relay CPUs $server_cpus, driver $driver_cpus)"
  start_relay
  for n in 1 4; do
    run_figure "raw_$n" taskset -c "$driver_cpus" "$driver" raw "$n" "$seconds"
    for dir in toHost toController; do
      run_figure "relay_${dir}_$n" taskset -c "$driver_cpus" "$driver" relay "$port" "$n" "$dir" "$seconds"
    done
    for variant in default b131072; do
      sink=$(free_port)
      fwd=$(free_port)
      opts=()
      [[ $variant == b131072 ]] && opts=(-b 131072)
      taskset -c "$server_cpus" socat "${opts[@]}" "TCP-LISTEN:$fwd,reuseaddr,fork,bind=127.0.0.1" "TCP:127.0.0.1:$sink" &
      socat_pid=$!
      pids+=("$socat_pid")
      sleep 0.3
      run_figure "socat_${variant}_$n" taskset -c "$driver_cpus" "$driver" forward "$sink" "$fwd" "$n" "$seconds"
      kill "$socat_pid" 2>/dev/null || true
      wait "$socat_pid" 2>/dev/null || true
    done
  done
  stop_relay
  for n in 1 4; do
    for dir in toHost toController; do
      python3 - "$dir" "$n" "${got[relay_${dir}_$n]}" "${got[raw_$n]}" "${got[socat_default_$n]}" "${got[socat_b131072_$n]}" <<'PY'
import sys
d, n, relay, raw, s1, s2 = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
best = max(s1, s2)
print("relay %s x%s: %.0f MB/s = %.0f%% of raw copy (%.0f MB/s; goal >= 90%%), %.2fx the better socat (%.0f MB/s; goal >= 1)"
      % (d, n, relay, 100 * relay / raw, raw, relay / best, best))
PY
    done
  done
fi

if [[ " $runs " == *" 2 "* ]]; then
  echo "== 2. 10000 waiting routes"
  start_relay
  sleep 0.5
  idle=$(rss_kib "$relay_pid")
  for round in 1 2; do
    mkfifo "$work/in$round"
    taskset -c "$driver_cpus" "$driver" routes "$port" 10000 "round$round-$$" < "$work/in$round" > "$work/routes$round.out" &
    dpid=$!
    pids+=("$dpid")
    exec 7> "$work/in$round"
    for _ in $(seq 1200); do grep -q READY "$work/routes$round.out" && break; sleep 0.05; done
    sleep 0.5
    rss=$(rss_kib "$relay_pid")
    rate=$(grep registrations_per_second "$work/routes$round.out" | awk '{print $2}')
    echo "round $round: RSS ${rss} KiB (idle ${idle} KiB): $(( (rss - idle) * 1024 / 10000 )) bytes per route; $rate registrations/s"
    [[ $round == 1 ]] && first=$rss
    echo leave >&7
    exec 7>&-
    wait "$dpid" || true
    [[ $round == 1 ]] && { echo "hosts left; waiting 46 s for their routes to expire"; sleep 46; }
  done
  echo "second round over the first: $(( rss - first )) KiB (goal: no rise)"
  stop_relay
fi

if [[ " $runs " == *" 3 "* ]]; then
  echo "== 3. shutdown with stalled peers"
  start_relay
  python3 "$src/tests/e2e/legacy_relay_client.py" stall "$port" 8081 "$work/relay.err" > "$work/stall.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 200); do grep -q READY "$work/stall.out" && break; sleep 0.1; done
  start=$(date +%s.%N)
  kill -TERM "$relay_pid"
  wait "$relay_pid" || true
  end=$(date +%s.%N)
  python3 -c "print('SIGTERM to exit: %.2f s (grace 5 s)' % ($end - $start))"
  kill "$spid" 2>/dev/null || true
fi
