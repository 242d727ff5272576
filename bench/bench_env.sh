# Sourced by the load scripts after `src` is set.

# bench_split_cpus N: the last N CPUs for the load driver and the rest for
# the server on a machine of at least 4 CPUs; below that both share every
# CPU. SERVER_CPUS and DRIVER_CPUS override the split.
bench_split_cpus() {
  local n=$1 cpus
  cpus=$(nproc)
  if (( cpus >= 4 )); then
    server_cpus=${SERVER_CPUS:-0-$((cpus - n - 1))}
    if (( n == 1 )); then
      driver_cpus=${DRIVER_CPUS:-$((cpus - 1))}
    else
      driver_cpus=${DRIVER_CPUS:-$((cpus - n))-$((cpus - 1))}
    fi
  else
    server_cpus=${SERVER_CPUS:-0-$((cpus - 1))}
    driver_cpus=${DRIVER_CPUS:-0-$((cpus - 1))}
  fi
}

# A loopback port free for TCP and UDP, from below the ephemeral range.
free_port() { /usr/bin/python3 "$src/tests/e2e/free_port.py"; }
