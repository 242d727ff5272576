#!/usr/bin/python3
"""Latency of an unrelated account's "leaseUpsert" while "deleteAccount"
requests of fresh accounts run, against a running relay whose control store
has a revocation store and an account-deletion journal.

Usage: control_deletion_stall.py PORT CA_FILE [SECONDS] [DELETIONS_PER_SECOND]

Two phases of SECONDS each (default 20): leases alone (the baseline), then
leases beside DELETIONS_PER_SECOND (default 30) deletions. The leases come
from one keep-alive connection at 10 requests/s, signed in turn by eight
devices of one account (the per-device limit refills at 4/s); each deletion is a fresh
account (any key pair is an account in "combined") deleting itself, spread
over three connections. Every connection has a loopback source address of
its own, so the relay's per-peer limit (20/s) never refuses a request.
Prints p50/p99/max per phase and the ratios of the second to the first.
"""
import http.client
import json
import os
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from control_client import Account, request  # noqa: E402

LEASE_RATE = 10.0
LEASE_DEVICES = 8
DELETION_CONNECTIONS = 3


class connection:
    def __init__(self, port, ca_file, source):
        context = ssl.create_default_context(cafile=ca_file)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=60,
                                                source_address=(source, 0))

    def post(self, body):
        data = json.dumps(body).encode()
        self.conn.request("POST", "/v2/control", body=data, headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        return resp.status, resp.read()


def paced(rate, seconds, step):
    """Calls step() `rate` times a second for `seconds`, on a fixed schedule."""
    start = time.monotonic()
    n = 0
    while True:
        due = start + n / rate
        if due - start >= seconds:
            return
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        step()
        n += 1


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def lease_phase(port, ca_file, seconds, failures):
    owner = Account()
    hosts = [owner.device(["controllable"], "Bench Mac %d" % i) for i in range(LEASE_DEVICES)]
    conn = connection(port, ca_file, "127.0.0.10")
    latencies = []
    turn = [0]

    def step():
        host = hosts[turn[0] % len(hosts)]
        turn[0] += 1
        body = request(host, "leaseUpsert", host.id)  # signed before the clock starts
        t = time.perf_counter()
        status, data = conn.post(body)
        latencies.append((time.perf_counter() - t) * 1000.0)
        if status != 200:
            failures.append("leaseUpsert %d %r" % (status, data[:200]))

    step()  # the handshake is not measured
    latencies.clear()
    paced(LEASE_RATE, seconds, step)
    return sorted(latencies)


def deletion_stream(port, ca_file, seconds, rate, index, done, failures):
    conn = connection(port, ca_file, "127.0.0.%d" % (20 + index))

    def step():
        owner = Account()
        device = owner.device(["enrollmentAuthority"], "Doomed Mac")
        status, data = conn.post(request(device, "deleteAccount", device.id))
        if status != 200:
            failures.append("deleteAccount %d %r" % (status, data[:200]))
        else:
            done.append(1)

    paced(rate, seconds, step)


def summary(name, values):
    return "%-28s n=%5d p50=%8.2f ms p99=%8.2f ms max=%8.2f ms" % (
        name, len(values), percentile(values, 50), percentile(values, 99), values[-1] if values else float("nan"))


def main():
    port, ca_file = int(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
    failures = []

    baseline = lease_phase(port, ca_file, seconds, failures)

    done = []
    streams = [threading.Thread(target=deletion_stream,
                                args=(port, ca_file, seconds, rate / DELETION_CONNECTIONS, i, done, failures))
               for i in range(DELETION_CONNECTIONS)]
    started = time.monotonic()
    for s in streams:
        s.start()
    loaded = lease_phase(port, ca_file, seconds, failures)
    for s in streams:
        s.join()
    elapsed = time.monotonic() - started

    print(summary("leaseUpsert, no deletions", baseline))
    print(summary("leaseUpsert, with deletions", loaded))
    print("deletions answered: %d in %.1f s (%.1f/s)" % (len(done), elapsed, len(done) / elapsed))
    for p, name in ((50, "p50"), (99, "p99")):
        print("ratio %s with/without deletions: %.2f" % (name, percentile(loaded, p) / percentile(baseline, p)))
    print("ratio max with/without deletions: %.2f" % (loaded[-1] / baseline[-1]))
    if failures:
        print("FAILED requests: %d, first: %s" % (len(failures), failures[0]))
        sys.exit(1)


if __name__ == "__main__":
    main()
