#!/usr/bin/env bash
# Figures of the first-pairing rendezvous's bridge on loopback, against a
# Release relay ("registration" with -pairing-rendezvous): 32 bridges at once,
# each carrying 262144 bytes (all one way, then half each way), for ROUNDS
# rounds (inside the ingress limits of 4096 attempts a minute), beside the
# driver's own direct TLS 1.3 copy of the same pairs (same certificate, 16 KiB
# reads) and a plaintext TCP copy.
# Usage: bench/rendezvous_bridge_load.sh [BUILD_DIR]. Stops everything it starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/release}
rounds=${ROUNDS:-20}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
ninja -C "$build" relay setup rendezvous_bridge_load > /dev/null
relay="$build/relay/relay"
driver="$build/bench/rendezvous_bridge_load"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
port=$(/usr/bin/python3 "$src/tests/e2e/free_port.py")
CONTROL_PORT=$port bash "$src/scripts/dev-state" "$work/state" "$build/relay/cmd/setup/setup" > /dev/null
state="$work/state"
reg="$state/registration"
"$relay" -service-role registration -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$reg/service-info.json" -control-revocation-store "$reg/revocations.json" \
  -account-deletion-journal "$reg/deletions.jsonl" -pairing-rendezvous 2> "${RELAY_ERR:-$work/relay.err}" &
pid=$!
for _ in $(seq 150); do
  curl -s --cacert "$state/control-cert.pem" --max-time 1 "https://localhost:$port/readyz" > /dev/null 2>&1 && break
  sleep 0.1
done
"$driver" rendezvous "$port" "$rounds" 0
"$driver" rendezvous "$port" "$rounds" 1
"$driver" direct "$state/control-cert.pem" "$state/control-key.pem" "$rounds" 0
"$driver" direct "$state/control-cert.pem" "$state/control-key.pem" "$rounds" 1
"$driver" plain "$rounds" 0
"$driver" plain "$rounds" 1
