#!/usr/bin/env bash
# The admin page in headless Chromium against the built relay's registration
# service: sign-in, every tab, ticket replies and release records, the
# language choice, a restart mid-session, and no Content-Security-Policy
# violation. Screenshots of each view are kept in $ADMIN_PAGE_SCREENSHOTS
# (default: admin_page_screenshots in the working directory).
set -uo pipefail
relay=${RELAY_BIN:?RELAY_BIN must name the relay binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
source "$src/tests/e2e/relay_process.sh"
require_python_cryptography
chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
  echo "SKIP: chromium is missing (Debian package chromium, installed by scripts/install-deps)"
  exit 77
fi
failures=0
shots=${ADMIN_PAGE_SCREENSHOTS:-$PWD/admin_page_screenshots}
mkdir -p "$shots"

source "$src/tests/e2e/console_service.sh"
printf '%s\n' "$relay" "${console_args[@]}" > "$work/relay.args"
# The driver starts, restarts and stops the relay itself (a restart ends
# every staff session), so the browser outlives the service.
"$python" "$src/tests/e2e/admin_page_browser.py" "$work/relay.args" "$port" "$secret" "$work/db/customers.db" \
  "$chromium" "$work" "$shots" || failures=$((failures + 1))
echo "admin page: screenshots in $shots"

if [ "$failures" = 0 ]; then echo "admin page: all checks passed"; exit 0; fi
echo "admin page: failed"
exit 1
