#!/usr/bin/env bash
# Relayed packets per server CPU second of three TURN servers on loopback,
# with the same credentials, at C = 1, 2 and 4 server CPUs:
#  - the built Release `relay` ("combined", a usage ledger, every datagram
#    metered), pinned with taskset to C CPUs (its pools follow the mask);
#  - the TURN layer alone (turn_load_driver's serve mode, no metering);
#  - coturn's turnserver, with --static-auth-secret set to the relay's TURN
#    shared secret, so that it accepts the same pairs.
# For each C a fresh relay is started and 32 allocations are minted through
# "allocateRelay" (8 accounts, 2 controller devices each, 2 allocations
# each); each username carries two of the driver's 64 allocations. The
# relay control config has a printable 38-byte secret and limits far above
# the rate, so metering runs on every datagram without dropping. The CPU time
# is the server process's, over the timed phase only (minting and set-up do
# not count). Then a paced run at a quarter of coturn's C = 1 rate, where
# every datagram must come back from all three.
# Usage: bench/turn_plane_load.sh [BUILD_DIR]; CPUS_LIST (default "1 2 4"),
# SECONDS_PER_RUN (5), DRIVER_FLAGS (extra turn_load_driver flags).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/release}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay turn_load_driver > /dev/null
relay="$build/relay/relay"
driver="$build/bench/turn_load_driver"
python=/usr/bin/python3
cpus=$(nproc)

work=$(mktemp -d)
pid=""
stop_relay() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop_relay; rm -rf "$work"' EXIT

source "$src/bench/bench_env.sh"
port=$(free_port)
turn_port=$(free_port)
state="$work/state"
CONTROL_PORT=$port TURN_PORT=$turn_port bash "$src/scripts/combined-state" "$state" > /dev/null
secret=$("$python" - "$state/relay-control.json" "$turn_port" <<'PY'
import base64, json, os, sys
path, turn_port = sys.argv[1], int(sys.argv[2])
secret = "bench-" + base64.b32encode(os.urandom(20)).decode().lower()  # 38 printable bytes
doc = {
    "turnSharedSecretBase64": base64.b64encode(secret.encode()).decode(),
    "endpoints": [{"region": "local", "host": "127.0.0.1", "port": turn_port, "transport": "turn-udp"}],
    "limits": {"maximumBitrateBitsPerSecond": 1000000000000, "maximumSessionSeconds": 28800,
               "maximumPacketsPerSecond": 1000000000},
}
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(doc, f)
print(secret)
PY
)

# start_relay CPU_LIST: a fresh relay pinned to CPU_LIST, with fresh credentials in $work/credentials.
start_relay() {
  rm -rf "$work/usage"
  taskset -c "$1" "$relay" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 \
    -control-listen "127.0.0.1:$port" -control-tls-certificate "$state/control-cert.pem" \
    -control-tls-key "$state/control-key.pem" -service-info-config "$state/service-info.json" \
    -relay-control-config "$state/relay-control.json" -relay-region local \
    -usage-ledger-store "$work/usage/usage.jsonl" -turn-listen "127.0.0.1:$turn_port" -turn-public-ip 127.0.0.1 \
    -turn-allow-private-peers > /dev/null 2> "$work/relay.err" &
  pid=$!
  for _ in $(seq 150); do
    if grep -qF "ZellQuarry TURN data plane listening" "$work/relay.err" &&
      curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1; then
      "$python" "$src/bench/turn_plane_mint.py" "$port" "$state/control-cert.pem" "$work/credentials" 8
      return
    fi
    sleep 0.1
  done
  echo "relay did not start: $(tail -3 "$work/relay.err")" >&2
  exit 1
}

# The driver gets the CPUs after the servers' (all of them when too few).
driver_cpus() {
  if (( cpus >= $1 + 2 )); then echo "$1-$((cpus - 1))"; else echo "0-$((cpus - 1))"; fi
}

# Enough driver threads that the servers, not the driver, set the pace.
driver_threads() {
  local spare=$((cpus - $1))
  if (( spare < 2 )); then echo 2; elif (( spare > 4 )); then echo 4; else echo "$spare"; fi
}

field() { awk -v name="$1" -v key="$2" '$1 == name { for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }'; }

# run C [FLAGS...]: one driver run over the three servers; its output in $work/run-C.txt.
run() {
  local c=$1
  shift
  start_relay "0-$((c - 1))"
  taskset -c "$(driver_cpus "$c")" "$driver" -credentials "$work/credentials" -target "$turn_port" -pid "$pid" \
    -cpus "0-$((c - 1))" -threads "$c" -driver-threads "$(driver_threads "$c")" -secret "$secret" -seconds "${SECONDS_PER_RUN:-5}" ${DRIVER_FLAGS:-} "$@" \
    | tee "$work/run-$c.txt"
  stop_relay
}

summary=()
for c in ${CPUS_LIST:-1 2 4}; do
  echo "== C = $c server CPUs"
  run "$c"
  r=$(field relay per-cpu-second < "$work/run-$c.txt")
  l=$(field layer per-cpu-second < "$work/run-$c.txt")
  t=$(field coturn per-cpu-second < "$work/run-$c.txt")
  summary+=("$("$python" -c 'import sys; r, l, t = map(float, sys.argv[2:]); print("C=%s relay/coturn %.2f  layer/coturn %.2f  relay/layer %.2f" % (sys.argv[1], r / t, l / t, r / l))' "$c" "${r:-0}" "${l:-0}" "${t:-1}")")
done

# The paced run: a quarter of coturn's C = 1 (or first) datagram rate.
first=$(echo ${CPUS_LIST:-1 2 4} | awk '{print $1}')
relayed=$(field coturn relayed < "$work/run-$first.txt")
rate=$("$python" -c 'import sys; print(int(float(sys.argv[1]) / 2 / 4))' "${relayed:-4000}")
echo "== paced at $rate datagrams/s, C = $first"
cp "$work/run-$first.txt" "$work/windowed.txt"
run "$first" -rate "$rate"
paced="$work/run-$first.txt"

echo "== packets per server CPU second, ratios (goal: relay/coturn >= 1.5 at C = 1 and 2)"
printf '%s\n' "${summary[@]}"
for name in relay layer coturn; do
  lost=$(field "$name" lost < "$paced")
  echo "paced $name: lost ${lost:-setup failed}"
done
