# Sourced near the top of the end-to-end scripts, after `src` and `python`
# are set. It makes the work directory ($work), keeps the relay's pid in $pid
# (empty when none runs), stops that process and removes $work on exit; a
# script that runs several processes redefines `cleanup`. The caller counts
# failures in $failures.
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A skip (77) when the Python peer lacks its crypto package.
require_python_cryptography() {
  if ! "$python" -c 'import cryptography' 2>/dev/null; then
    echo "SKIP: $python lacks the cryptography package (Debian package python3-cryptography)"
    exit 77
  fi
}

# A loopback TCP port that was free a moment ago.
free_port() {
  "$python" "$src/tests/e2e/free_port.py"
}

# stop_relay: SIGTERM, and the relay must stop with status 0.
stop_relay() {
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: relay exited during the run"
    failures=$((failures + 1))
    pid=
    return
  fi
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=
  if [ "$status" != 0 ]; then echo "FAIL: relay stopped with status $status"; failures=$((failures + 1)); fi
}
