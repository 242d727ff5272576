#!/usr/bin/python3
"""Scrapes GET /metrics/prometheus at a fixed rate until SIGTERM, then prints
the number of scrapes and their latency percentiles in milliseconds.

Usage: metrics_scrape_load.py PORT SCRAPES_PER_SECOND
"""
import http.client
import signal
import sys
import time

port, rate = int(sys.argv[1]), float(sys.argv[2])
stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
latencies, failures, size = [], 0, 0
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
next_at = time.monotonic()
while not stop:
    start = time.monotonic()
    try:
        conn.request("GET", "/metrics/prometheus")
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            failures += 1
        size = len(body)
    except (OSError, http.client.HTTPException):
        failures += 1
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    latencies.append((time.monotonic() - start) * 1000)
    next_at += 1 / rate
    time.sleep(max(0.0, next_at - time.monotonic()))
latencies.sort()


def pct(q):
    return latencies[min(len(latencies) - 1, max(0, int(q * len(latencies) + 0.999999) - 1))] if latencies else 0


print("scrapes: %d failures: %d bytes: %d latency_ms: p50 %.1f p90 %.1f p99 %.1f max %.1f" %
      (len(latencies), failures, size, pct(0.5), pct(0.9), pct(0.99), latencies[-1] if latencies else 0), flush=True)
