#!/usr/bin/env bash
# Figures of the TCP-TLS relay port on loopback, against a Release relay
# ("combined" with a control listener, tcp-relay-listen, relay-region), the
# relay and socat pinned to all CPUs but the last two, the driver to those
# (SERVER_CPUS and DRIVER_CPUS override):
#  1. BYTES (4 GiB) one way, controller to host, through each path, median of
#     3 runs: direct (one loopback connection between the driver's own
#     sockets), socat -b 32768 as a one-hop forwarder, and the relay with an
#     allocation from "allocateRelay" whose limits lie far above the rate (so
#     metering runs but never waits). Goals: the relay at least 0.9 of direct
#     and at least socat. The relay's CPU seconds per GiB (utime + stime from
#     procfs), and each run's "relay_session_usage" line must carry exactly
#     the bytes sent (the ClientHello record included) and none back;
#  2. SESSIONS (1000) paired sessions that exchanged a ClientHello and
#     EXCHANGE (4096) bytes each way, then idle: the relay's RSS growth and
#     the system's kernel memory growth (unreclaimable slab and TCP buffer
#     pages, which hold the socket and pipe memory RSS does not show) per
#     relay connection, the driver's 2000 ends included, so an upper bound.
#     Goal: under 64 KiB. The allocations come from distinct loopback source
#     addresses, so the per-peer limit is not hit. The system figure moves
#     with whatever else the machine runs: median of 5 samples each side.
# Usage: bench/tcp_relay_load.sh [BUILD_DIR]; RUNS picks runs by number.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/tcp-relay-bench-release}
runs=${RUNS:-1 2}
bytes=${BYTES:-$((4 << 30))}
sessions=${SESSIONS:-1000}
exchange=${EXCHANGE:-4096}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay tcp_relay_load > /dev/null
relay="$build/relay/relay"
driver="$build/bench/tcp_relay_load"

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
# Kernel memory that sockets and pipes take: unreclaimable slab (socket,
# pipe and file objects) plus the TCP buffer pages of /proc/net/sockstat.
kernel_kib() {
  local slab pages
  slab=$(awk '/^SUnreclaim/ {print $2}' /proc/meminfo)
  pages=$(awk '$1 == "TCP:" {for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1)}' /proc/net/sockstat)
  echo $((slab + pages * $(getconf PAGESIZE) / 1024))
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

control_port=$(free_port)
tcp_port=$(free_port)
state="$work/state"
CONTROL_PORT=$control_port bash "$src/scripts/combined-state" "$state" > /dev/null
python3 - "$state/relay-control.json" "$tcp_port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
doc = json.load(open(path))
doc["endpoints"] = [{"region": "local", "host": "127.0.0.1", "port": port, "transport": "tcp-tls"}]
doc["limits"] = {"maximumBitrateBitsPerSecond": 8000000000000, "maximumSessionSeconds": 28800,
                 "maximumPacketsPerSecond": 1000000000}
json.dump(doc, open(path, "w"))
PY

start_relay() {
  taskset -c "$server_cpus" "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
    -control-listen "127.0.0.1:$control_port" -control-tls-certificate "$state/control-cert.pem" \
    -control-tls-key "$state/control-key.pem" -service-info-config "$state/service-info.json" \
    -relay-control-config "$state/relay-control.json" -relay-region local \
    -tcp-relay-listen "127.0.0.1:$tcp_port" > "$work/relay.out" 2> "$work/relay.err" &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 200); do
    grep -q "TCP TLS data plane listening" "$work/relay.err" "$work/relay.out" 2> /dev/null &&
      curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$control_port/healthz" > /dev/null 2>&1 &&
      return
    sleep 0.05
  done
  echo "relay did not start: $(cat "$work/relay.err")" >&2
  exit 1
}
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}

# allocate COUNT FILE: COUNT allocations, one account each, every one from a
# loopback source address of its own; "ALLOCATION_ID TOKEN" lines in FILE.
allocate() {
  python3 - "$src/tests/e2e" "$control_port" "$state/control-cert.pem" "$1" "$2" <<'PY'
import sys, uuid
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, sys.argv[1])
from control_client import Account, Client, request
port, ca, count, out = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]

def one(i):
    client = Client(port, ca, source="127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 2 + i % 250))
    owner = Account()
    host = owner.device(["controllable"], "Bench Host %d" % i)
    s, _, body = client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
    if s != 200:
        raise SystemExit("host lease: %d %r" % (s, body))
    ctl = owner.device(["controller"], "Bench Controller %d" % i)
    s, _, body = client.post(request(ctl, "allocateRelay", host.id, life_ms=600000, exchangeID=str(uuid.uuid4()),
                                     directProbeElapsedMilliseconds=2000, directProbeCount=1))
    if s != 200:
        raise SystemExit("allocateRelay: %d %r" % (s, body))
    a = body["relayAllocation"]
    return "%s %s" % (a["allocationID"], a["accessToken"])

with ThreadPoolExecutor(8) as pool:
    lines = list(pool.map(one, range(count)))
open(out, "w").write("\n".join(lines) + "\n")
PY
}

# usage_of ALLOCATION_ID: the bytes each way of that allocation's usage line.
usage_of() {
  python3 - "$work/relay.out" "$work/relay.err" "$1" <<'PY'
import hashlib, json, sys, time
id = sys.argv[3]
for _ in range(100):
    found = []
    for path in sys.argv[1:3]:
        for line in open(path, errors="replace"):
            at = line.find('{"event":"relay_session_usage"')
            if at >= 0:
                found.append(json.loads(line[at:]))
    if found:
        break
    time.sleep(0.05)
# The records of the run just finished: the last one.
r = found[-1] if found else {}
print(r.get("bytesToPeers", -1), r.get("bytesFromPeers", -1), r.get("path", ""), len(found))
PY
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
figure() { echo "$1" | awk -v k="$2" '$1 == k {print $2}'; }

if [[ " $runs " == *" 1 "* ]]; then
  echo "== 1. $bytes bytes one way, median of 3 (relay and socat CPUs $server_cpus, driver $driver_cpus)"
  start_relay
  allocate 3 "$work/throughput.txt"
  direct=() socat_runs=() relayed=() cpu=()
  failures=0
  for run in 1 2 3; do
    out=$(taskset -c "$driver_cpus" "$driver" direct "$bytes")
    direct+=("$(figure "$out" throughput)")

    sink=$(free_port)
    fwd=$(free_port)
    mkfifo "$work/go$run"
    taskset -c "$driver_cpus" "$driver" forward "$sink" "$fwd" "$bytes" < "$work/go$run" > "$work/forward$run.out" &
    dpid=$!
    pids+=("$dpid")
    exec 7> "$work/go$run"
    for _ in $(seq 100); do grep -q LISTENING "$work/forward$run.out" && break; sleep 0.02; done
    taskset -c "$server_cpus" socat -b 32768 "TCP4-LISTEN:$fwd,reuseaddr,bind=127.0.0.1" "TCP4:127.0.0.1:$sink" &
    socat_pid=$!
    pids+=("$socat_pid")
    for _ in $(seq 100); do ss -ltn | grep -q "127.0.0.1:$fwd " && break; sleep 0.02; done
    echo go >&7
    exec 7>&-
    wait "$dpid"
    wait "$socat_pid" 2>/dev/null || true
    socat_runs+=("$(figure "$(cat "$work/forward$run.out")" throughput)")

    read -r id token < <(sed -n "${run}p" "$work/throughput.txt")
    before=$(cpu_ticks "$relay_pid")
    out=$(taskset -c "$driver_cpus" "$driver" relay "$tcp_port" "$id" "$token" "$bytes")
    after=$(cpu_ticks "$relay_pid")
    relayed+=("$(figure "$out" throughput)")
    hello=$(figure "$out" hello_bytes)
    cpu+=("$(python3 -c "import os,sys; print((int(sys.argv[2])-int(sys.argv[1]))/os.sysconf('SC_CLK_TCK')/(int(sys.argv[3])/2**30))" "$before" "$after" "$bytes")")
    read -r to from path records < <(usage_of "$id")
    want=$((bytes + hello))
    if [[ $to == "$want" && $from == 0 && $path == tcp443Relay && $records == "$run" ]]; then
      echo "run $run: usage record exact ($to bytes to the host, 0 back, $path)"
    else
      echo "run $run: usage record WRONG: to=$to (want $want) from=$from path=$path records=$records"
      failures=$((failures + 1))
    fi
    echo "run $run: direct ${direct[-1]} GiB/s, socat ${socat_runs[-1]} GiB/s, relay ${relayed[-1]} GiB/s, relay CPU ${cpu[-1]} s/GiB"
  done
  stop_relay
  python3 - "$(median "${direct[@]}")" "$(median "${socat_runs[@]}")" "$(median "${relayed[@]}")" "$(median "${cpu[@]}")" <<'PY'
import sys
d, s, r, c = map(float, sys.argv[1:])
print("median: direct %.2f GiB/s, socat %.2f GiB/s, relay %.2f GiB/s" % (d, s, r))
print("relay / direct = %.2f (goal >= 0.9): %s" % (r / d, "met" if r / d >= 0.9 else "NOT met"))
print("relay / socat = %.2f (goal >= 1): %s" % (r / s, "met" if r >= s else "NOT met"))
print("relay CPU %.3f s per GiB" % c)
PY
  (( failures == 0 )) || { echo "usage records: $failures wrong"; exit 1; }
fi

if [[ " $runs " == *" 2 "* ]]; then
  echo "== 2. $sessions idle paired sessions ($((2 * sessions)) connections, $exchange bytes each way)"
  start_relay
  allocate "$sessions" "$work/idle.txt"
  sleep 1
  rss0=$(rss_kib "$relay_pid")
  used0=$(median $(for _ in 1 2 3 4 5; do kernel_kib; sleep 0.2; done))
  mkfifo "$work/idle.in"
  taskset -c "$driver_cpus" "$driver" idle "$tcp_port" "$work/idle.txt" "$sessions" "$exchange" \
    < "$work/idle.in" > "$work/idle.out" &
  dpid=$!
  pids+=("$dpid")
  exec 7> "$work/idle.in"
  for _ in $(seq 1200); do grep -q READY "$work/idle.out" && break; sleep 0.1; done
  grep -q READY "$work/idle.out" || { echo "the sessions did not pair"; exit 1; }
  sleep 2
  rss1=$(rss_kib "$relay_pid")
  used1=$(median $(for _ in 1 2 3 4 5; do kernel_kib; sleep 0.2; done))
  python3 - "$rss0" "$rss1" "$used0" "$used1" "$((2 * sessions))" <<'PY'
import sys
r0, r1, u0, u1, n = map(int, sys.argv[1:])
rss, system = (r1 - r0) / n, (u1 - u0) / n
print("relay RSS %d -> %d KiB: %.1f KiB per connection (goal < 64): %s" % (r0, r1, rss, "met" if rss < 64 else "NOT met"))
print("kernel memory %d -> %d KiB: %.1f KiB per connection, driver's ends included (goal < 64): %s"
      % (u0, u1, system, "met" if system < 64 else "NOT met"))
PY
  echo close >&7
  exec 7>&-
  wait "$dpid" || true
  stop_relay
fi
