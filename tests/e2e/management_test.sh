#!/usr/bin/env bash
# The customer database of a registration service against the built relay:
# start-up refusals, the file after an orderly stop, daily snapshots, the
# private diagnostic log, recording from verified control requests, and the
# reconciliation of deleted accounts at start. The database is read only
# while the service is stopped: an outside reader can keep the deletion
# checkpoint from completing, which stops the service.
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "python3-cryptography missing"; exit 77; }
command -v sqlite3 > /dev/null || { echo "sqlite3 missing"; exit 77; }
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
check() { if eval "$1"; then pass; else fail "$2"; fi; }

free_port() { /usr/bin/python3 "$src/tests/e2e/free_port.py"; }
mode() { stat -c %a "$1" 2>/dev/null; }

state="$work/state"
CONTROL_PORT=8443 bash "$src/scripts/combined-state" "$state" > /dev/null
/usr/bin/python3 "$src/tests/e2e/registration_manifest.py" "$state/service-info.json" "$state/registration-info.json"
secret="$state/admin-secret"
(umask 077; head -c 36 /dev/urandom | base64 > "$secret")
mkdir -m 700 "$work/db"
db="$work/db/customers.db"
backups="$work/backups"
tls=(-control-tls-certificate "$state/control-cert.pem" -control-tls-key "$state/control-key.pem")
lock=(-control-primary-lock "$work/lock/primary.lock" -relay-node-id node-1)
stores=(-control-revocation-store "$work/control/revocations.json" -account-deletion-journal "$work/control/deletions.jsonl")
registration() {
  local port=$1
  shift
  echo -service-role registration -control-listen "127.0.0.1:$port" "${tls[@]}" \
    -service-info-config "$state/registration-info.json" "${lock[@]}" "${stores[@]}" \
    -zellquarry-management-db "$db" -zellquarry-admin-secret "$secret" "$@"
}

expect_refusal() {
  local want=$1
  shift
  timeout 20 "$relay" "$@" > /dev/null 2> "$work/refusal.err"
  local status=$?
  if [ "$status" = 1 ] && grep -qF -- "$want" "$work/refusal.err"; then pass; else
    fail "relay $* exited $status without \"$want\": $(tail -2 "$work/refusal.err")"
  fi
}

# Start-up refusals, one fatal line each.
mkdir -m 750 "$work/open"
expect_refusal "management backups require the management database" -public-host 127.0.0.1 -public-port 8081 \
  -zellquarry-management-backup-directory "$backups"
expect_refusal "ZellQuarry management requires registration role, database, admin credential and HTTPS" \
  -public-host 127.0.0.1 -public-port 8081 -zellquarry-management-db "$db" -zellquarry-admin-secret "$secret"
expect_refusal "ZellQuarry management requires registration role, database, admin credential and HTTPS" \
  -service-role registration -control-listen 127.0.0.1:0 "${tls[@]}" -service-info-config "$state/registration-info.json" \
  -zellquarry-management-db "$db" -zellquarry-admin-secret "$secret"
expect_refusal "ZellQuarry management requires registration role, database, admin credential and HTTPS" \
  -service-role registration -control-listen 127.0.0.1:0 "${lock[@]}" -service-info-config "$state/registration-info.json" \
  -zellquarry-management-db "$db" -zellquarry-admin-secret "$secret"
expect_refusal "ZellQuarry management requires registration role, database, admin credential and HTTPS" \
  -service-role registration -control-listen 127.0.0.1:0 "${tls[@]}" "${lock[@]}" \
  -service-info-config "$state/registration-info.json" -zellquarry-management-db "$db"
expect_refusal "management database parent must be a private directory" \
  $(registration 0 -zellquarry-management-db "$work/open/customers.db")
check '[ ! -e "$db" ] && [ ! -e "$work/open/customers.db" ]' "a refused start created a database"

wait_healthy() {
  for _ in $(seq 150); do
    curl -sk --max-time 1 "https://localhost:$1/healthz" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# run_until_term NAME FLAGS...: starts the service, waits until it serves, runs
# $during (if set), then stops it with SIGTERM and records the exit status.
run_service() {
  local name=$1 port=$2
  shift 2
  "$relay" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  if wait_healthy "$port"; then pass; else fail "$name did not serve: $(tail -3 "$work/$name.err")"; fi
  if [ -n "${during:-}" ]; then eval "$during"; fi
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  if [ "$status" = 0 ]; then pass; else fail "$name exited $status: $(tail -3 "$work/$name.err")"; fi
}

# A registration service with snapshots and the diagnostic log.
port=$(free_port)
during=""
run_service first "$port" $(registration "$port" -zellquarry-management-backup-directory "$backups" \
  -diagnostic-log-directory "$work/diagnostics")
check '[ "$(mode "$db")" = 600 ]' "database mode $(mode "$db")"
check '[ ! -e "$db-wal" ]' "a -wal file is left after the stop"
check '[ "$(sqlite3 "$db" "PRAGMA user_version")" = 2 ]' "user_version"
check '[ "$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE type = '"'table'"'")" = 9 ]' "nine tables"
check '[ "$(sqlite3 "$db" "PRAGMA journal_mode")" = wal ]' "journal mode"
snapshots=("$backups"/customers-*Z-*.sqlite)
check '[ ${#snapshots[@]} = 1 ] && [ -f "${snapshots[0]}" ]' "one snapshot at start: ${snapshots[*]}"
check '[ "$(mode "${snapshots[0]}")" = 600 ]' "snapshot mode"
check '[ "$(sqlite3 "file:${snapshots[0]}?mode=ro&immutable=1" "PRAGMA integrity_check")" = ok ]' "snapshot integrity"
check '[ -z "$(sqlite3 "file:${snapshots[0]}?mode=ro&immutable=1" "PRAGMA foreign_key_check")" ]' "snapshot foreign keys"
segments=("$work/diagnostics"/diagnostic-*Z-*.log)
check '[ -f "${segments[0]}" ] && [ "$(mode "${segments[0]}")" = 600 ]' "diagnostic segment: ${segments[*]}"
check 'grep -q "ZellQuarry control API listening address=127.0.0.1:$port" "${segments[0]}"' "first line in the segment"
check '! grep -q "ZellQuarry control API listening" "$work/first.err"' "the line also reached standard error"

# A restart within 24 h makes no second snapshot.
port=$(free_port)
run_service second "$port" $(registration "$port" -zellquarry-management-backup-directory "$backups")
snapshots=("$backups"/customers-*Z-*.sqlite)
check '[ ${#snapshots[@]} = 1 ]' "restart made another snapshot: ${snapshots[*]}"

# A fatal line after step 11 lands only in the diagnostic log.
timeout 20 "$relay" $(registration 0 -zellquarry-management-db "$work/open/customers.db" \
  -diagnostic-log-directory "$work/diagnostics") > /dev/null 2> "$work/fatal.err"
status=$?
check '[ "$status" = 1 ]' "fatal start exited $status"
check '! grep -q "management database parent must be a private directory" "$work/fatal.err"' "fatal line on standard error"
check 'grep -qh "management database parent must be a private directory" "$work/diagnostics"/diagnostic-*.log' \
  "fatal line missing from the diagnostic log"

# Recording from verified control requests, on rows seeded while stopped.
/usr/bin/python3 "$src/tests/e2e/control_client.py" 0 "$state/control-cert.pem" management_seed "$work/seed.sql" > /dev/null
sqlite3 "$db" < "$work/seed.sql"
owner=$(sed -n 's/^-- owner=\([0-9a-f]*\) .*/\1/p' "$work/seed.sql")
host=$(sed -n 's/.* host=\([0-9a-f-]*\) .*/\1/p' "$work/seed.sql")
port=$(free_port)
during='/usr/bin/python3 "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" management_record "$state/registration-info.json" > "$work/record.out" || fail "recording scenario: $(cat "$work/record.out")"'
run_service record "$port" $(registration "$port")
exchange=$(sed -n 's/^exchange=\([0-9a-f-]*\) .*/\1/p' "$work/record.out")
grant=$(sed -n 's/.* grant=//p' "$work/record.out")
check '[ "$(sqlite3 "$db" "SELECT platform FROM devices WHERE account_id = '"'$owner'"' AND device_id = '"'$host'"'")" = unknown ]' \
  "leaseUpsert recorded no device: $(sqlite3 "$db" "SELECT * FROM devices")"
check '[ -n "$exchange" ] && [ "$(sqlite3 "$db" "SELECT count(*), sum(answered_at > 0) FROM connections WHERE exchange_id = '"'$exchange'"'")" = "1|1" ]' \
  "offer and answer: $(sqlite3 "$db" "SELECT * FROM connections")"
check '[ -n "$grant" ] && [ "$(sqlite3 "$db" "SELECT status FROM pairings WHERE grant_id = '"'$grant'"'")" = authorized ]' \
  "the grant of the offer: $(sqlite3 "$db" "SELECT * FROM pairings")"
check '[ "$(sqlite3 "$db" "SELECT status FROM pairings WHERE grant_id = '"'seeded-grant'"'")" = authorized ]' \
  "the seeded pairing changed: $(sqlite3 "$db" "SELECT * FROM pairings")"

# Reconciliation: a "combined" service deletes the account on the same
# revocation store and journal; the registration service then removes its rows.
port=$(free_port)
during='/usr/bin/python3 "$src/tests/e2e/control_client.py" "$port" "$state/control-cert.pem" management_delete > "$work/delete.out" || fail "deletion scenario: $(cat "$work/delete.out")"'
run_service combined "$port" -public-host 127.0.0.1 -public-port 8081 -listen 127.0.0.1:0 -control-listen "127.0.0.1:$port" "${tls[@]}" \
  -service-info-config "$state/service-info.json" -relay-control-config "$state/relay-control.json" "${lock[@]}" "${stores[@]}"
check '[ "$(sqlite3 "$db" "SELECT count(*) FROM users WHERE account_id = '"'$owner'"'")" = 1 ]' "rows gone before the restart"
port=$(free_port)
during=""
run_service reconciled "$port" $(registration "$port")
check '[ "$(sqlite3 "$db" "SELECT (SELECT count(*) FROM users WHERE account_id = '"'$owner'"') + (SELECT count(*) FROM devices WHERE account_id = '"'$owner'"') + (SELECT count(*) FROM pairings WHERE controller_account_id = '"'$owner'"') + (SELECT count(*) FROM connections WHERE controller_account_id = '"'$owner'"')")" = 0 ]' \
  "reconciliation left rows of the deleted account"

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
