#!/usr/bin/env bash
# Starts the built `relay` on loopback from directories the built `setup`
# made: a registration service serves the identity's signed manifest; a relay
# identity loads in a "combined" process and, in the role "relay", gets past
# the access-key step; and scripts/run-dev (what `make run` starts) serves a
# registration service and a relay node that stop on SIGTERM and keep their identity.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
setup=${SETUP_BIN:?SETUP_BIN must name the setup binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
files="$src/tests/e2e/setup_files.py"
# The work directory, require_python_cryptography and free_port; this script
# runs several relays, so it stops every pid in $pids.
source "$src/tests/e2e/relay_process.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
require_python_cryptography
failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_healthy() {
  for _ in $(seq 150); do
    curl -sk --max-time 1 "https://localhost:$1/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# stop PID: SIGINT, then its exit status in $status.
stop() {
  kill -INT "$1"
  wait "$1"
  status=$?
}

bash "$src/scripts/dev-cert" "$work/tls"
tls=(-control-tls-certificate "$work/tls/control-cert.pem" -control-tls-key "$work/tls/control-key.pem")

# A registration directory: the manifest carries the role, the name, the URL
# and the service ID of the seed, and its signature verifies. The name holds
# what the file escapes ("<", "&", ">", U+2028) and a byte that is not UTF-8,
# which the file holds as U+FFFD.
port=$(free_port)
reg="$work/reg"
"$setup" -directory "$reg" -role registration -control-url "https://localhost:$port/v2/control" \
  -name $'Setup <&> Test\xe2\x80\xa8line\xff' -stun-servers stun1.example:3478,stun2.example:19302 > /dev/null
if grep -qF '"providerName": "Setup \u003c\u0026\u003e Test\u2028line'$'\xef\xbf\xbd''",' "$reg/service-info.json"; then
  pass
else
  fail "provider name in the file: $(grep providerName "$reg/service-info.json")"
fi
"$relay" -service-role registration -control-listen "127.0.0.1:$port" "${tls[@]}" \
  -service-info-config "$reg/service-info.json" -control-revocation-store "$reg/revocations.json" \
  -account-deletion-journal "$reg/deletions.jsonl" > "$work/reg.out" 2> "$work/reg.err" &
pid=$!
pids+=("$pid")
if wait_healthy "$port"; then
  curl -sk "https://localhost:$port/v2/service-info" > "$work/reg-manifest.json"
  if "$python" "$files" manifest "$work/reg-manifest.json" "$reg" registration; then pass; else fail "registration manifest"; fi
  if grep -qF '"stunServers":[{"host":"stun1.example","port":3478},{"host":"stun2.example","port":19302}]' \
    "$work/reg-manifest.json"; then pass; else fail "registration manifest STUN list: $(cat "$work/reg-manifest.json")"; fi
else
  fail "registration service did not start: $(cat "$work/reg.err")"
fi
stop "$pid"
if [ "$status" = 0 ]; then pass; else fail "registration SIGINT status $status"; fi

# A relay directory, as far as this build can run it.
port=$(free_port)
rel="$work/rel"
"$setup" -directory "$rel" -role relay -control-url "https://localhost:$port/v2/control" \
  -relay-host 127.0.0.1 -relay-tcp-port 8443 > /dev/null
# A "combined" process accepts a relay identity and serves its manifest.
"$relay" -service-role combined -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" \
  "${tls[@]}" -service-info-config "$rel/service-info.json" -relay-control-config "$rel/relay-control.json" \
  > "$work/combined.out" 2> "$work/combined.err" &
pid=$!
pids+=("$pid")
if wait_healthy "$port"; then
  curl -sk "https://localhost:$port/v2/service-info" > "$work/rel-manifest.json"
  if "$python" "$files" manifest "$work/rel-manifest.json" "$rel" relay; then pass; else fail "relay manifest"; fi
  if grep -q "relay_allocation=true" "$work/combined.err"; then pass; else fail "relay control config not loaded: $(cat "$work/combined.err")"; fi
else
  fail "combined service with the relay identity did not start: $(cat "$work/combined.err")"
fi
stop "$pid"
if [ "$status" = 0 ]; then pass; else fail "combined SIGINT status $status"; fi

# The role "relay" reads the access key file first; with setup's file it
# gets past that step and stops at the TCP-TLS plane's missing relay region.
relay_role() {
  timeout 20 "$relay" -service-role relay -control-listen 127.0.0.1:0 "${tls[@]}" \
    -service-info-config "$rel/service-info.json" -relay-control-config "$rel/relay-control.json" \
    -relay-access-keys "$1" -tcp-relay-listen 127.0.0.1:0 -public-host 127.0.0.1 -public-port 8443 \
    > /dev/null 2> "$work/relay-role.err"
  status=$?
}
relay_role "$rel/relay-access-keys.json"
if [ "$status" = 1 ] && grep -qF "relay-node-id or relay-region is required for commercial data planes" "$work/relay-role.err" &&
   ! grep -qF "invalid relay access key configuration" "$work/relay-role.err"; then
  pass
else
  fail "relay role with setup's access keys: status $status, $(cat "$work/relay-role.err")"
fi
# The same step refuses a file the service must not trust, so the line above is its pass.
install -m 644 "$rel/relay-access-keys.json" "$work/readable-keys.json"
relay_role "$work/readable-keys.json"
if [ "$status" = 1 ] && grep -qF "invalid relay access key configuration" "$work/relay-role.err"; then
  pass
else
  fail "relay role with a readable access key file: status $status, $(cat "$work/relay-role.err")"
fi

# `make run`: scripts/run-dev on a temporary state directory and a free port.
build_dir=$(dirname "$(dirname "$relay")")
if [ "$build_dir/relay/cmd/setup/setup" -ef "$setup" ]; then pass; else fail "run-dev would not find setup in $build_dir"; fi
port=$(free_port)
relay_port=$(free_port)
legacy_port=$(free_port)
tcp_relay_port=$(free_port)
turn_port=$(free_port)
metrics_port=$(free_port)
state="$work/run-state"
run_dev() {
  CONTROL_PORT=$port RELAY_CONTROL_PORT=$relay_port LEGACY_RELAY_PORT=$legacy_port RELAY_TCP_PORT=$tcp_relay_port \
    TURN_PORT=$turn_port METRICS_PORT=$metrics_port bash "$src/scripts/run-dev" "$build_dir" "$state" > "$work/run-dev.out" 2> "$work/run-dev.err" &
  pid=$!
  pids+=("$pid")
}
manifest_id() { "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["claims"]["serviceID"])' "$1"; }
ids=()
for start in first second; do
  run_dev
  if wait_healthy "$port"; then
    health=$(curl -sk "https://localhost:$port/healthz")
    if echo "$health" | grep -q '"ok":true,"role":"registration"'; then pass; else fail "run-dev $start healthz: $health"; fi
    curl -sk "https://localhost:$port/v2/service-info" > "$work/dev-manifest.json"
    ids+=("$(manifest_id "$work/dev-manifest.json")")
    if grep -q "run-dev: registration service  https://localhost:$port" "$work/run-dev.out"; then pass; else fail "run-dev banner"; fi
    if wait_healthy "$relay_port"; then
      health=$(curl -sk "https://localhost:$relay_port/healthz")
      if echo "$health" | grep -q '"role":"combined"'; then pass; else fail "run-dev $start relay node healthz: $health"; fi
    else
      fail "run-dev $start relay node start: $(cat "$work/run-dev.out" "$work/run-dev.err")"
    fi
  else
    fail "run-dev $start start: $(cat "$work/run-dev.out" "$work/run-dev.err")"
  fi
  # A background job of a script starts with SIGINT ignored, which its traps
  # cannot undo; a supervisor's SIGTERM is the signal to test (Ctrl-C reaches
  # every process of the terminal's group at once).
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  if [ "$status" = 0 ]; then pass; else fail "run-dev $start SIGTERM status $status"; fi
done
if [ "${#ids[@]}" = 2 ] && [ -n "${ids[0]}" ] && [ "${ids[0]}" = "${ids[1]}" ]; then pass; else fail "identity changed: ${ids[*]}"; fi
if "$python" "$files" identity "$state/registration" "https://localhost:$port/v2/control" "Local development" \
  registration; then pass; else fail "run-dev identity"; fi

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
