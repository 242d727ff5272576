#!/usr/bin/env bash
# Load figures of the control listener on loopback:
#  1. wrk against GET /healthz over TLS 1.3 with keep-alive;
#  2. resident memory of the server holding N idle kept-alive TLS connections
#     (each has completed its handshake and one request, then sits idle).
# Usage: bench/control_http_load.sh [SERVER_BINARY] [CONNECTIONS] [SECONDS]
# Needs wrk, openssl and /usr/bin/python3; stops everything it starts.
set -euo pipefail

bin=${1:-build/h-service/bench/control_http_server_bench}
connections=${2:-10000}
seconds=${3:-10}
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ulimit -n "$(( connections + 2048 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

"$bin" "$work/cert.pem" "$work/key.pem" 127.0.0.1:0 > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^listening /{print $2}' "$work/server.out")
[[ -n "$port" ]] || { echo "server did not start"; cat "$work/server.err"; exit 1; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status"; }

echo "== wrk: GET /healthz, TLS 1.3, keep-alive, ${seconds}s"
wrk -t2 -c32 -d"${seconds}s" --latency "https://127.0.0.1:$port/healthz"

before=$(rss)
cat > "$work/idle.py" <<'PY'
import asyncio, ssl, sys
port, total = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
async def one(gate, held):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
        writer.write(request)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        await reader.readexactly(length)
        held.append(writer)
async def main():
    gate, held = asyncio.Semaphore(256), []
    await asyncio.gather(*(one(gate, held) for _ in range(total)))
    print(f"ready {len(held)}", flush=True)
    await asyncio.sleep(60)  # within the 70 s idle time-out; the shell samples, then stops us
asyncio.run(main())
PY
/usr/bin/python3 "$work/idle.py" "$port" "$connections" > "$work/idle.out" 2>&1 &
client_pid=$!
for _ in $(seq 1200); do grep -q '^ready ' "$work/idle.out" && break; kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
grep -q '^ready ' "$work/idle.out" || { echo "idle client failed"; cat "$work/idle.out"; kill "$client_pid" 2>/dev/null; exit 1; }
sleep 2
after=$(rss)
kill "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
echo "== idle connections: server VmRSS before ${before} KiB, with ${connections} idle TLS connections ${after} KiB"
echo "== per connection: $(( (after - before) * 1024 / connections )) bytes"
