#!/usr/bin/env bash
# Crash safety of the account-deletion endpoint: bounded rounds of
# concurrent signed deletions against a "registration" service killed with
# SIGKILL at a random moment and started again (tests/e2e/account_deletion_crash.py).
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
setup=${SETUP_BIN:?SETUP_BIN must name the setup binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$python" -c 'import cryptography' 2>/dev/null; then
  echo "SKIP: $python lacks the cryptography package (Debian package python3-cryptography)"
  exit 77
fi
# Restarted many times on one port: a port outside the ephemeral range.
port=$("$python" "$src/tests/e2e/free_port.py")
CONTROL_PORT=$port bash "$src/scripts/dev-state" "$work" "$setup" > /dev/null
cd "$src/tests/e2e" || exit 1
if ! timeout 420 "$python" account_deletion_crash.py "$relay" "$work" "$port" "${DELETION_CRASH_ROUNDS:-25}"; then
  echo "--- relay log (last 20 lines)"
  tail -20 "$work/relay.err"
  exit 1
fi
