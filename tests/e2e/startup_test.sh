#!/usr/bin/env bash
# Starts the built relay with various flag sets on loopback and checks its
# start-up refusals, exit statuses, served routes and orderly stop.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

free_port() { /usr/bin/python3 "$src/tests/e2e/free_port.py"; }

# expect_refusal STATUS TEXT FLAGS...: the process exits with STATUS and its
# standard error ends with a line carrying TEXT.
expect_refusal() {
  local want_status=$1 want_text=$2
  shift 2
  local err="$work/err" status
  timeout 30 "$relay" "$@" > /dev/null 2> "$err"
  status=$?
  if [ "$status" != "$want_status" ]; then
    fail "relay $* exited $status, want $want_status: $(tail -1 "$err")"
    return
  fi
  if ! grep -qF -- "$want_text" "$err"; then
    fail "relay $* did not print \"$want_text\": $(tail -3 "$err")"
    return
  fi
  pass
}

state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
# A loopback legacy listen port that nothing connects to: the default ":8081"
# would bind every interface and collide between parallel tests.
base=(-public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0)

# Start-up refusals: one line, status 1.
expect_refusal 1 "valid public-host and public-port are required"
expect_refusal 1 "unknown service role" -service-role Relay
expect_refusal 1 "unknown service role" -service-role ""
expect_refusal 1 "relay-budget-warning-percent must be between 1 and 100" "${base[@]}" -relay-budget-warning-percent 0
expect_refusal 1 "usage-retention-days must be between 30 and 400" "${base[@]}" -usage-retention-days 29
expect_refusal 1 "usage-retention-days must be between 30 and 400" "${base[@]}" -usage-retention-days 401
expect_refusal 1 "relay-node-id or relay-region is required for the control primary fence" "${base[@]}" \
  -control-listen 127.0.0.1:0 -control-primary-lock "$work/lock/primary.lock" -relay-region eu
expect_refusal 1 "relay access keys require the independent relay role" "${base[@]}" -relay-access-keys "$work/keys.json"
expect_refusal 1 "registration requires a control listener and identity" -service-role registration
expect_refusal 1 "relay-control-config is required for control allocation or relay data planes" "${base[@]}" \
  -control-listen 127.0.0.1:0
expect_refusal 1 "plaintext control API may listen only on loopback behind a TLS reverse proxy" "${base[@]}" -control-listen 0.0.0.0:0 \
  -relay-control-config "$state/relay-control.json"
# A TURN plane needs a node ID for its sessions (the TURN flags' own refusals
# are in turn_relay_test.sh).
expect_refusal 1 "relay-node-id or relay-region is required for commercial data planes" "${base[@]}" \
  -turn-listen 127.0.0.1:0
expect_refusal 1 "relay-region is required when TURN is enabled" "${base[@]}" \
  -relay-control-config "$state/relay-control.json" -relay-node-id node-1 -turn-listen 127.0.0.1:0
# The node-to-node secret and event URL: the constructors' texts stop the start.
secret31=$(/usr/bin/python3 -c 'import base64; print(base64.b64encode(bytes(31)).decode())')
secret32=$(/usr/bin/python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
expect_refusal 1 "relay node internal secret must contain at least 32 bytes" "${base[@]}" \
  -relay-internal-secret-base64 "$secret31"
VELTHARROW_RELAY_INTERNAL_SECRET_BASE64=" $secret31 " expect_refusal 1 \
  "relay node internal secret must contain at least 32 bytes" "${base[@]}"
expect_refusal 1 "relay event URL, internal secret, and node ID are required together" "${base[@]}" \
  -relay-event-control-url https://control.example:8443 -relay-node-id node-1
expect_refusal 1 "relay event URL, internal secret, and node ID are required together" "${base[@]}" \
  -relay-event-control-url https://control.example:8443 -relay-internal-secret-base64 "$secret32"
expect_refusal 1 "relay event URL must be an HTTPS origin with an explicit port" "${base[@]}" \
  -relay-event-control-url https://control.example -relay-internal-secret-base64 "$secret32" -relay-node-id node-1
expect_refusal 1 "relay event URL must use HTTPS except on loopback" "${base[@]}" \
  -relay-event-control-url http://10.0.0.5:8080 -relay-internal-secret-base64 "$secret32" -relay-region eu-1
expect_refusal 1 "relay node internal secret must contain at least 32 bytes" "${base[@]}" \
  -relay-event-control-url https://control.example:8443 -relay-internal-secret-base64 "$secret31" \
  -relay-node-id node-1

# The relay session store loads at start-up; its error stops the start.
mkdir -m 700 "$work/sessions"
(umask 077 && printf '{"version":2,"records":null}' > "$work/sessions/store.json")
expect_refusal 1 "unsupported or oversized commercial relay session store" "${base[@]}" \
  -commercial-session-store "$work/sessions/store.json"

# Flag syntax: status 2; help: status 0, and the secret default never shows.
expect_refusal 2 "flag provided but not defined: -no-such-flag" -no-such-flag
expect_refusal 2 "invalid value \"-1\" for flag -public-port" -public-port -1
VELTHARROW_RELAY_INTERNAL_SECRET_BASE64="c2VjcmV0LXZhbHVlLXRoYXQtbXVzdC1ub3Qtc2hvdw==" \
  timeout 30 "$relay" -h > /dev/null 2> "$work/help"
status=$?
if [ "$status" = 0 ] && grep -q -- "-relay-internal-secret-base64" "$work/help" &&
   ! grep -q "c2VjcmV0" "$work/help"; then pass; else fail "help: status $status or secret shown"; fi

# start_service NAME FLAGS...: starts relay in the background; its pid in $pid.
start_service() {
  local name=$1
  shift
  "$relay" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pid=$!
  pids+=("$pid")
}
wait_healthy() {
  local port=$1
  for _ in $(seq 100); do
    curl -sk --max-time 1 "https://localhost:$port/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

check_serving() {
  local name=$1 port=$2 role=$3
  local health ready info headers
  health=$(curl -sk --tlsv1.3 "https://localhost:$port/healthz")
  if echo "$health" | grep -q "\"ok\":true,\"role\":\"$role\",\"version\":2"; then pass; else fail "$name healthz: $health"; fi
  ready=$(curl -sk -o /dev/null -w '%{http_code}' "https://localhost:$port/readyz")
  if [ "$ready" = 200 ]; then pass; else fail "$name readyz status $ready"; fi
  info=$(curl -sk "https://localhost:$port/v2/service-info")
  if echo "$info" | grep -q '"signature"'; then pass; else fail "$name service-info: $info"; fi
  headers=$(curl -sk -D - -o /dev/null "https://localhost:$port/healthz")
  if echo "$headers" | grep -qi "^cache-control: no-store" &&
     echo "$headers" | grep -qi "^x-content-type-options: nosniff"; then pass; else fail "$name security headers"; fi
}

# A "combined" service serves the control routes over TLS 1.3 and stops in order on SIGTERM.
# It takes the node-to-node secret from the environment and builds a node
# client; without a usage ledger the relay-event route is not served.
port=$(free_port)
VELTHARROW_RELAY_INTERNAL_SECRET_BASE64="$secret32" start_service combined "${base[@]}" \
  -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" \
  -control-primary-lock "$work/lock/primary.lock" -relay-node-id node-1 \
  -relay-event-control-url http://127.0.0.1:9
if wait_healthy "$port"; then
  check_serving combined "$port" combined
  code=$(curl -sk -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' \
    "https://localhost:$port/internal/v1/relay-events")
  if [ "$code" = 404 ]; then pass; else fail "combined relay-events without a ledger: $code"; fi
  ready=$(curl -sk "https://localhost:$port/readyz")
  if echo "$ready" | grep -q '"relayEventCollectionEnabled":false'; then pass; else fail "combined readyz: $ready"; fi
  # No account-deletion endpoint in "combined": the path reaches the inner router.
  code=$(curl -sk -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' \
    "https://localhost:$port/v1/account-deletion")
  if [ "$code" = 404 ]; then pass; else fail "combined /v1/account-deletion: $code"; fi
  if grep -q "control primary fence acquired node=node-1" "$work/combined.err" &&
     grep -q "ZellQuarry control API listening address=127.0.0.1:$port relay_allocation=true" "$work/combined.err" &&
     grep -q "ZellQuarry legacy relay listening address=127.0.0.1:0" "$work/combined.err"; then
    pass
  else
    fail "combined start-up lines: $(cat "$work/combined.err")"
  fi
  # A second process on the same lock is refused while the first holds it.
  expect_refusal 1 "another control primary is active" "${base[@]}" -control-listen "127.0.0.1:0" \
    -relay-control-config "$state/relay-control.json" -control-primary-lock "$work/lock/primary.lock" \
    -relay-node-id node-2
  # A port in use: the service starts, then stops unexpectedly with status 1.
  expect_refusal 1 "ZellQuarry service stopped unexpectedly" "${base[@]}" -control-listen "127.0.0.1:$port" \
    -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
    -relay-control-config "$state/relay-control.json"
else
  fail "combined service did not become healthy: $(cat "$work/combined.err")"
fi
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" = 0 ]; then pass; else fail "combined SIGTERM exit status $status"; fi
if grep -q '"nodeID":"node-1"' "$work/lock/primary.lock"; then pass; else fail "lock file lost its line"; fi

# A "registration" service with its own identity.
reg="$work/reg"
mkdir -p "$reg" && chmod 700 "$reg"
/usr/bin/python3 "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$reg/service-info.json"
port=$(free_port)
# Its account-deletion endpoint needs the durable revocation store and journal.
expect_refusal 1 "service deletion requires matching independent identity and durable stores" \
  -service-role registration -control-listen "127.0.0.1:0" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$reg/service-info.json" -control-revocation-store "$reg/revocations.json"
start_service registration -service-role registration -control-listen "127.0.0.1:$port" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$reg/service-info.json" -control-revocation-store "$reg/revocations.json" \
  -account-deletion-journal "$reg/deletions.jsonl"
if wait_healthy "$port"; then
  check_serving registration "$port" registration
  if grep -q "legacy relay listening" "$work/registration.err"; then fail "registration serves the legacy relay"; else pass; fi
  # The endpoint answers its own path; GET gets 405 with "Allow: POST".
  answer=$(curl -sk -D - "https://localhost:$port/v1/account-deletion")
  if echo "$answer" | grep -q "^HTTP/1.1 405" && echo "$answer" | grep -qi "^allow: POST" &&
     echo "$answer" | grep -q '{"code":"method-not-allowed","status":"incomplete","version":1}'; then
    pass
  else
    fail "registration account-deletion GET: $answer"
  fi
else
  fail "registration service did not become healthy: $(cat "$work/registration.err")"
fi
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" = 0 ]; then pass; else fail "registration SIGTERM exit status $status"; fi

# An identity whose role differs from the configured role is refused.
expect_refusal 1 "signed service manifest role does not match the configured service role" \
  -service-role registration -control-listen "127.0.0.1:0" \
  -control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem" \
  -service-info-config "$state/service-info.json"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
