#!/usr/bin/python3
"""Node-to-node relay events sent to a built control node, signed here with
the standard library alone (hmac, hashlib), apart from the server's code.

Usage: relay_events.py PORT CA_FILE SECRET_BASE64
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, Client, now_ms  # noqa: E402
from relay_allocation import allocate  # noqa: E402

PATH = "/internal/v1/relay-events"
RECEIPT_PREFIX = b"VeltHarrow durable relay usage/v1:"


def timestamp(ms):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(ms // 1000)) + ".%03d" % (ms % 1000)


class Sender:
    def __init__(self, port, ca_file, secret):
        self.port, self.secret = port, secret
        self.context = ssl.create_default_context(cafile=ca_file)

    def signed(self, event, signed_at=None, nonce=None):
        """The body and headers of one signed request."""
        body = json.dumps(event, separators=(",", ":")).encode()
        ts = timestamp(signed_at if signed_at is not None else now_ms())
        nonce = nonce or os.urandom(16).hex()
        text = "\n".join(["POST", PATH, ts, nonce, hashlib.sha256(body).hexdigest()]).encode()
        mac = hmac.new(self.secret, text, hashlib.sha256).hexdigest()
        return body, {"Content-Type": "application/json", "X-VeltHarrow-Timestamp": ts, "X-VeltHarrow-Nonce": nonce,
                      "X-VeltHarrow-Signature": mac}

    def send(self, body, headers):
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.context, timeout=30)
        try:
            conn.request("POST", PATH, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        return resp.status, data

    def event(self, event, **kw):
        return self.send(*self.signed(event, **kw))


def session_event(kind, allocation_id, account_key, node="eu-node-1"):
    return {"version": 1, "kind": kind, "nodeID": node, "allocationID": allocation_id, "accountKey": account_key,
            "observedAtMilliseconds": now_ms()}


def main():
    port, ca_file, secret = int(sys.argv[1]), sys.argv[2], base64.b64decode(sys.argv[3])
    c = Checks()
    client = Client(port, ca_file)
    sender = Sender(port, ca_file, secret)

    def answer(got, status, want, what):
        s, data = got
        c.check(s == status and data == (json.dumps(want, separators=(",", ":")) + "\n").encode(),
                "%s: want %d %r, got %d %r" % (what, status, want, s, data))

    # An account at its cap of four relay sessions: two controllers with two each.
    owner = Account()
    host = owner.device(["controllable"], "Studio Mac")
    s, _, body = client.post(__import__("control_client").request(host, "leaseUpsert", host.id, life_ms=90000))
    c.check(s == 200, "host lease: %d %r" % (s, body))
    account_key = hashlib.sha256(owner.id.lower().encode()).hexdigest()
    allocations = []
    for ctl in (owner.device(["controller"], "Device A"), owner.device(["controller"], "Device B")):
        for _ in range(2):
            s, _, body = client.post(allocate(ctl, host.id))
            c.check(s == 200, "allocation: %d %r" % (s, body))
            if s == 200:
                allocations.append(body["relayAllocation"]["allocationID"])
    third = owner.device(["controller"], "Device C")
    s, _, body = client.post(allocate(third, host.id))
    c.check(s == 429, "the account's fifth allocation is refused: %d %r" % (s, body))
    if len(allocations) != 4:
        print("FAIL: no allocations to work with")
        return 1
    first = allocations[0]

    # sessionStart: a lease of about 90 s.
    before = now_ms()
    s, data = sender.event(session_event("sessionStart", first, account_key))
    got = json.loads(data) if s == 200 else {}
    lease = got.get("leaseExpiresAtMilliseconds", 0)
    c.check(s == 200 and list(got) == ["ok", "leaseExpiresAtMilliseconds"] and got["ok"] is True and
            before < lease <= now_ms() + 90000, "sessionStart: %d %r" % (s, data))

    # sessionHeartbeat renews it; the identical request resent is refused.
    time.sleep(0.05)
    body, headers = sender.signed(session_event("sessionHeartbeat", first.upper(), account_key))
    s, data = sender.send(body, headers)
    got = json.loads(data) if s == 200 else {}
    c.check(s == 200 and got.get("ok") is True and got.get("leaseExpiresAtMilliseconds", 0) > lease,
            "sessionHeartbeat: %d %r" % (s, data))
    answer(sender.send(body, headers), 401, {"ok": False, "error": "authentication rejected"}, "resent request")

    # Stale and future timestamps, a wrong MAC, another media type.
    for offset in (-121000, 121000):
        answer(sender.event(session_event("sessionHeartbeat", first, account_key), signed_at=now_ms() + offset), 401,
               {"ok": False, "error": "authentication rejected"}, "timestamp %+d ms" % offset)
    body, headers = sender.signed(session_event("sessionHeartbeat", first, account_key))
    headers["X-VeltHarrow-Signature"] = "0" * 64
    answer(sender.send(body, headers), 401, {"ok": False, "error": "authentication rejected"}, "wrong MAC")
    body, headers = sender.signed(session_event("sessionHeartbeat", first, account_key))
    headers["Content-Type"] = "text/plain"
    answer(sender.send(body, headers), 415, {"ok": False, "error": "JSON required"}, "media type")
    answer(sender.event(dict(session_event("sessionStart", first, account_key), version=2)), 400,
           {"ok": False, "error": "invalid relay event"}, "version 2")

    # sessionEnd frees the slot: the third controller can allocate now.
    answer(sender.event(session_event("sessionEnd", first, account_key)), 200, {"ok": True}, "sessionEnd")
    answer(sender.event(session_event("sessionHeartbeat", first, account_key)), 404,
           {"ok": False, "error": "relay session rejected"}, "heartbeat after the end")
    s, _, body = client.post(allocate(third, host.id))
    c.check(s == 200, "the freed slot is allocated again: %d %r" % (s, body))

    # usageComplete: the receipt is recomputed here; a resend gets the same.
    usage = {"version": 1, "eventID": os.urandom(32).hex(), "source": "relayDataPlane", "accountKey": account_key,
             "endedAtMilliseconds": now_ms() - 5000, "authoritativeRelayMilliseconds": 60000,
             "authoritativeUDPRelayBytes": 4096}
    receipt = hashlib.sha256(RECEIPT_PREFIX + json.dumps(usage, separators=(",", ":")).encode()).hexdigest()
    event = {"version": 1, "kind": "usageComplete", "nodeID": "eu-node-1", "observedAtMilliseconds": now_ms(),
             "usage": usage, "requireUsageReceipt": True}
    for attempt in ("first", "again"):
        answer(sender.event(event), 200, {"ok": True, "usageReceipt": receipt}, "usageComplete " + attempt)
    old = dict(usage, eventID=os.urandom(32).hex(), endedAtMilliseconds=now_ms() - 200 * 86400 * 1000)
    s, data = sender.event(dict(event, usage=old))
    got = json.loads(data) if data else {}
    c.check(s == 410 and got.get("error") == "usage event outside collector retention" and
            got.get("usageRetentionCutoffMilliseconds", 0) > old["endedAtMilliseconds"],
            "usage before the retention window: %d %r" % (s, data))

    # healthUpdate: the control node's health registry stores a valid report
    # and refuses one that names no capacity.
    health = {"activeSessions": 1, "maximumSessions": 10, "forwardedBytes": 0, "maximumForwardedBytes": 1000,
              "acceptingNewAllocations": True, "udpAvailable": True, "tcpAvailable": False}
    answer(sender.event({"version": 1, "kind": "healthUpdate", "nodeID": "eu-node-1",
                         "observedAtMilliseconds": now_ms(), "health": health}), 200,
           {"ok": True}, "healthUpdate")
    answer(sender.event({"version": 1, "kind": "healthUpdate", "nodeID": "eu-node-1",
                         "observedAtMilliseconds": now_ms(), "health": dict(health, maximumSessions=0)}), 400,
           {"ok": False, "error": "invalid relay health event"}, "healthUpdate without capacity")

    print("relay events: %d checks passed, %d failed" % (c.passed, c.failed))
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
