#!/usr/bin/python3
"""Health-aware relay routing of a "combined" control node, checked apart
from the server's code: "/readyz" follows signed "healthUpdate" events, and
"allocateRelay" answers only reporting nodes' endpoints, without node IDs,
with weights and an order recomputed here.

Usage: relay_node_health.py PORT CA_FILE RELAY_CONTROL_JSON SECRET_BASE64
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, Client, request  # noqa: E402
from relay_allocation import allocate, score  # noqa: E402
from relay_node_events import health_event, post_event, secret_from_base64  # noqa: E402


def health(active, maximum, forwarded, budget, udp=True, tcp=True):
    return {"activeSessions": active, "maximumSessions": maximum, "forwardedBytes": forwarded,
            "maximumForwardedBytes": budget, "acceptingNewAllocations": True, "udpAvailable": udp,
            "tcpAvailable": tcp}


def weight(h, configured):
    free_sessions = (h["maximumSessions"] - min(h["activeSessions"], h["maximumSessions"])) / h["maximumSessions"]
    free_bytes = (h["maximumForwardedBytes"] - min(h["forwardedBytes"], h["maximumForwardedBytes"])) / \
        h["maximumForwardedBytes"]
    return max(1, min(255, math.ceil(min(free_sessions, free_bytes) * (configured or 100))))


def expected(config, reports, allocation_id):
    """The endpoints of nodes whose report accepts allocations and offers the
    transport, weighted by free capacity, ranked for the allocation."""
    out = []
    for e in config["endpoints"]:
        h = reports.get(e.get("nodeID"))
        if e.get("draining") or h is None:
            continue
        if h["activeSessions"] >= h["maximumSessions"] or h["forwardedBytes"] >= h["maximumForwardedBytes"]:
            continue
        if (e["transport"] == "turn-udp" and not h["udpAvailable"]) or \
                (e["transport"] == "tcp-tls" and not h["tcpAvailable"]):
            continue
        d = {k: v for k, v in e.items() if k != "nodeID"}
        d["capacityWeight"] = weight(h, e.get("capacityWeight"))
        out.append(d)
    out.sort(key=lambda e: (e.get("priority", 0), e["transport"] != "turn-udp", score(allocation_id, e)))
    return out


def main():
    port, ca_file, config_file, secret_b64 = sys.argv[1:5]
    port = int(port)
    config = json.load(open(config_file))
    secret = secret_from_base64(secret_b64)
    c = Checks()
    client = Client(port, ca_file)

    def readiness():
        s, body = client.get("/readyz")
        return s, json.loads(body)

    owner = Account()
    host = owner.device(["controllable"], "Studio Mac")
    s, _, body = client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
    c.check(s == 200, "host lease: %d %r" % (s, body))
    # A controller holds at most two allocations: each check asks with a new one.
    controllers = iter(range(100))

    def controller():
        return owner.device(["controller"], "Travel iPad %d" % next(controllers))

    s, ready = readiness()
    c.check(s == 503 and ready.get("healthyRelayCapacityAvailable") is False, "not ready before reports: %d %r" %
            (s, ready))
    s, _, body = client.post(allocate(controller(), host.id))
    c.check(s != 200, "no allocation before reports: %d %r" % (s, body))

    # A report whose body no longer matches its signature changes nothing.
    s, answer = post_event(port, ca_file, secret, health_event("node-a", health(25, 100, 500, 1000)), tamper=True)
    c.check(s == 401, "tampered report refused: %d %r" % (s, answer))
    s, ready = readiness()
    c.check(s == 503, "still not ready after a refused report: %d" % s)

    reports = {}

    def report(node, h):
        s, answer = post_event(port, ca_file, secret, health_event(node, h))
        c.check(s == 200 and answer == {"ok": True}, "report %s: %d %r" % (node, s, answer))
        reports[node] = h

    def check_allocation(what):
        s, _, body = client.post(allocate(controller(), host.id))
        c.check(s == 200, "%s: allocateRelay %d %r" % (what, s, body))
        if s != 200:
            return
        a = body.get("relayAllocation") or {}
        got = a.get("endpoints")
        want = expected(config, reports, a.get("allocationID", ""))
        c.check(got == want, "%s: endpoints %r, want %r" % (what, got, want))
        c.check(all("nodeID" not in e for e in got or []), "%s: no node IDs" % what)

    report("node-a", health(25, 100, 500, 1000))
    s, ready = readiness()
    c.check(s == 200 and ready.get("healthyRelayCapacityAvailable") is True, "ready after a report: %d %r" %
            (s, ready))
    check_allocation("node-a reports")

    report("node-b", health(0, 10, 0, 1000, tcp=False))
    check_allocation("node-b reports UDP only")

    report("node-a", health(100, 100, 0, 1000))
    check_allocation("node-a full")

    bad = health(0, 0, 0, 1000)
    s, answer = post_event(port, ca_file, secret, health_event("node-b", bad))
    c.check(s == 400 and answer.get("error") == "invalid relay health event", "zero maximum refused: %d %r" %
            (s, answer))
    check_allocation("after a refused report")

    print("relay node health: %d passed, %d failed" % (c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
