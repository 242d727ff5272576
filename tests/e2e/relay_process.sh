# Sourced by the end-to-end scripts that run one relay process at a time:
# the caller keeps its pid in $pid and counts failures in $failures.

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
