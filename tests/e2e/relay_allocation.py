#!/usr/bin/python3
"""Relay allocations over HTTPS, checked apart from the server's code: the
TURN password, the usage username, the access token and the endpoint order
are recomputed here from the relay control config; the issued credentials
open an allocation on coturn's turnserver as a real peer.

Usage: relay_allocation.py PORT CA_FILE RELAY_CONTROL_JSON SCENARIO LOG_FILE STATE_FILE
Scenarios: allocation, caps, report, durable_first, durable_after.
"""
import base64
import hashlib
import hmac
import json
import math
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, Client, b64, now_ms, request  # noqa: E402
from free_port import free_port  # noqa: E402

LABEL = b"VeltHarrowRelayAccessToken/v1"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def allocate(device, host_id, life_ms=600000, exchange=None):
    return request(device, "allocateRelay", host_id, life_ms=life_ms, exchangeID=exchange or str(uuid.uuid4()),
                   directProbeElapsedMilliseconds=2000, directProbeCount=1)


def score(allocation_id, e):
    text = "|".join([allocation_id, e["region"].lower(), e["host"].lower(), str(e["port"]), e["transport"]])
    u = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big")
    w = float(e.get("capacityWeight") or 100)
    return -math.log((float(u) + 1.0) * 2.0 ** -64) / w


def expected_endpoints(config, allocation_id):
    active = [dict(e) for e in config["endpoints"] if not e.get("draining")]
    for e in active:
        e.pop("nodeID", None)
        e["capacityWeight"] = e.get("capacityWeight") or 100
    active.sort(key=lambda e: (e.get("priority", 0), e["transport"] != "turn-udp", score(allocation_id, e)))
    return active


def audits(log_file):
    time.sleep(0.2)
    lines = open(log_file, encoding="utf-8", errors="replace").read().splitlines()
    return [json.loads(l.split(" ", 2)[2]) for l in lines if '"event":"control_request"' in l]


class Scenario:
    def __init__(self, client, c, config, log_file, state_file):
        self.client, self.c, self.config = client, c, config
        self.secret = base64.b64decode(config["turnSharedSecretBase64"])
        self.log_file, self.state_file = log_file, state_file

    def check_allocation(self, req, body, what):
        """Everything in the answer recomputed from the config and the request."""
        c = self.c
        a = body.get("relayAllocation") if isinstance(body, dict) else None
        c.check(a is not None and body.get("message") == "relay allocated", "%s: %r" % (what, body))
        if a is None:
            return None
        limits = self.config["limits"]
        expires = min(req["issuedAtMilliseconds"] + limits["maximumSessionSeconds"] * 1000,
                      req["expiresAtMilliseconds"])
        c.check(a["expiresAtMilliseconds"] == expires == body["expiresAtMilliseconds"], "%s: expiry" % what)
        c.check(a["limits"] == limits, "%s: limits %r" % (what, a["limits"]))
        c.check(str(uuid.UUID(a["allocationID"])) == a["allocationID"], "%s: lower-case UUID" % what)
        c.check(a["exchangeID"] == req["exchangeID"].lower(), "%s: exchange ID" % what)
        account_key = hashlib.sha256(req["account"]["accountID"].lower().encode()).hexdigest()
        fields = a["username"].split(":")
        c.check(fields == [str(expires // 1000), a["allocationID"], account_key,
                           str(limits["maximumBitrateBitsPerSecond"]), str(limits["maximumSessionSeconds"]),
                           str(limits["maximumPacketsPerSecond"])], "%s: username %r" % (what, fields))
        password = base64.b64encode(hmac.new(self.secret, a["username"].encode(), hashlib.sha1).digest()).decode()
        c.check(a["credential"] == password, "%s: TURN password" % what)
        payload, mac = a["accessToken"].split(".")
        key = hmac.new(self.secret, LABEL, hashlib.sha256).digest()
        c.check(hmac.compare_digest(b64url(hmac.new(key, payload.encode(), hashlib.sha256).digest()), mac),
                "%s: token MAC" % what)
        claims = json.loads(b64url_decode(payload))
        want = {"version": 1, "allocationID": a["allocationID"], "accountID": req["account"]["accountID"],
                "controllerDeviceID": req["deviceCertificate"]["claims"]["deviceID"].lower(),
                "hostDeviceID": req["hostDeviceID"].lower(), "exchangeID": req["exchangeID"].lower(),
                "expiresAtMilliseconds": expires,
                "maximumBitrateBitsPerSecond": limits["maximumBitrateBitsPerSecond"],
                "maximumSessionSeconds": limits["maximumSessionSeconds"],
                "maximumPacketsPerSecond": limits["maximumPacketsPerSecond"]}
        c.check(list(claims.items()) == list(want.items()), "%s: claims %r" % (what, claims))
        c.check(b64url_decode(payload) == json.dumps(want, separators=(",", ":")).encode(), "%s: compact claims" % what)
        c.check(a["endpoints"] == expected_endpoints(self.config, a["allocationID"]),
                "%s: endpoint order %r" % (what, a["endpoints"]))
        return a

    def members(self):
        owner = Account()
        host = owner.device(["controllable"], "Studio Mac")
        s, _, body = self.client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
        self.c.check(s == 200, "host lease: %d %r" % (s, body))
        return owner, host

    def report(self, ctl, host, exchange):
        t = now_ms()
        doc = {"version": 1, "startedAtMilliseconds": t - 60000, "endedAtMilliseconds": t - 1000,
               "result": "completed", "pathSwitchCount": 0,
               "segments": [{"path": "veltHarrowRelay", "relayRegion": "local", "durationMilliseconds": 59000,
                             "bytesSent": 1000, "bytesReceived": 1000, "averageBitrateBitsPerSecond": 1000,
                             "p95BitrateBitsPerSecond": 2000}]}
        return self.client.post(request(ctl, "reportSession", host.id, exchangeID=exchange,
                                        payload=json.dumps(doc).encode()))

    # ------------------------------------------------------------ scenarios

    def allocation(self):
        c = self.c
        owner, host = self.members()
        ctl = owner.device(["controller"], "Travel iPad")
        req = allocate(ctl, host.id.upper())
        s, resp, body = self.client.post(req)
        c.check(s == 200, "allocateRelay: %d %r" % (s, body))
        a = self.check_allocation(req, body, "allocateRelay")
        s, _, again = self.client.post(req)
        c.check(s == 200 and again == body, "retry gets the same allocation: %r" % again)
        c.check(any(x["result"] == "idempotent-replay" and x["accepted"] for x in audits(self.log_file)),
                "audit idempotent-replay")
        if a:
            self.coturn(a)

    def coturn(self, a):
        """The issued username and credential open an allocation on coturn in
        shared-secret mode, and relay to a peer; a wrong credential does not."""
        c = self.c
        turn_port = next(e["port"] for e in self.config["endpoints"] if e["host"] == "127.0.0.1")
        peer_port = free_port()
        with tempfile.TemporaryDirectory() as work:
            turn = subprocess.Popen(
                ["turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=%d" % turn_port,
                 "--relay-ip=127.0.0.1", "--min-port=49152", "--max-port=65535", "--use-auth-secret",
                 "--static-auth-secret=" + self.secret.decode("ascii"), "--realm=e2e.test", "--allow-loopback-peers",
                 "--no-cli", "--no-tls", "--no-dtls", "--userdb=" + os.path.join(work, "turndb"),
                 "--log-file=stdout", "--simple-log"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            peer = subprocess.Popen(["turnutils_peer", "-L", "127.0.0.1", "-p", str(peer_port)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.0)

                def uclient(password):
                    out = subprocess.run(
                        ["turnutils_uclient", "-p", str(turn_port), "-u", a["username"], "-w", password, "-c",
                         "-e", "127.0.0.1", "-r", str(peer_port), "-n", "10", "-X", "127.0.0.1"],
                        capture_output=True, text=True, timeout=60)
                    return out.returncode, out.stdout + out.stderr

                rc, out = uclient(a["credential"])
                c.check(rc == 0 and "tot_send_msgs=10, tot_recv_msgs=10" in out and "Total lost packets 0 " in out,
                        "coturn relays with the issued credential: rc %d\n%s" % (rc, out[-2000:]))
                wrong = base64.b64encode(hmac.new(b"another secret", a["username"].encode(),
                                                  hashlib.sha1).digest()).decode()
                rc, out = uclient(wrong)
                c.check("tot_recv_msgs=10" not in out, "coturn refuses another credential")
            finally:
                for p in (turn, peer):
                    p.terminate()
                    p.wait(10)

    def caps(self):
        c = self.c
        owner, host = self.members()
        first, second, third = (owner.device(["controller"], "Device %d" % i) for i in range(3))
        for i in range(2):
            s, _, body = self.client.post(allocate(first, host.id))
            c.check(s == 200, "controller allocation %d: %d %r" % (i + 1, s, body))
        # The controller's third: refused by the store, its reservation freed.
        c.refusal(self.client.post(allocate(first, host.id)), 429, "capacity reached", "controller's third")
        for i in range(2):
            s, _, body = self.client.post(allocate(second, host.id))
            c.check(s == 200, "next device's allocation %d (the freed slot): %d %r" % (i + 1, s, body))
        # Four slots held: the account's fifth, without "Retry-After".
        c.refusal(self.client.post(allocate(third, host.id)), 429, "capacity reached", "account's fifth")
        c.check(any(x["result"] == "capacity" for x in audits(self.log_file)), "audit capacity")

    def report_session(self):
        c = self.c
        owner, host = self.members()
        devices = [owner.device(["controller"], "Device %d" % i) for i in range(3)]
        exchanges = []
        for d in devices[:2]:
            for _ in range(2):
                req = allocate(d, host.id)
                s, _, body = self.client.post(req)
                c.check(s == 200, "allocation: %d %r" % (s, body))
                exchanges.append((d, req["exchangeID"]))
        c.refusal(self.client.post(allocate(devices[2], host.id)), 429, "capacity reached", "account full")
        d, exchange = exchanges[0]
        s, _, body = self.report(d, host, exchange.upper())
        c.check(s == 200 and body.get("message") == "session usage recorded", "reportSession: %d %r" % (s, body))
        s, _, body = self.client.post(allocate(devices[2], host.id))
        c.check(s == 200, "the slot the report freed: %d %r" % (s, body))

    def durable_first(self):
        owner, host = self.members()
        ctl = owner.device(["controller"], "Travel iPad")
        req = allocate(ctl, host.id)
        s, _, body = self.client.post(req)
        self.c.check(s == 200, "allocateRelay before the restart: %d %r" % (s, body))
        self.check_allocation(req, body, "before the restart")
        with open(self.state_file, "w") as f:
            json.dump({"request": req, "answer": body}, f)

    def durable_after(self):
        c = self.c
        saved = json.load(open(self.state_file))
        s, _, body = self.client.post(saved["request"])
        c.check(s == 200 and isinstance(body, dict) and
                body.get("relayAllocation") == saved["answer"]["relayAllocation"] and
                body.get("expiresAtMilliseconds") == saved["answer"]["expiresAtMilliseconds"],
                "after the restart the same allocation: %d %r" % (s, body))
        c.check(any(x["result"] == "durable-idempotent-replay" and x["accepted"] for x in audits(self.log_file)),
                "audit durable-idempotent-replay")
        path = os.environ["RELAY_E2E_SESSION_STORE"]
        mode = stat.S_IMODE(os.stat(path).st_mode)
        c.check(mode == 0o600, "session store mode %o" % mode)
        text = open(path, encoding="utf-8").read()
        doc = json.loads(text)
        c.check(text == json.dumps(doc, separators=(",", ":"), ensure_ascii=False), "session store is compact JSON")
        ids = [r.get("allocationID") for r in doc.get("records") or []]
        c.check(saved["answer"]["relayAllocation"]["allocationID"] in ids, "the allocation is in the store: %r" % ids)



def main():
    port, ca_file, config_file, scenario, log_file, state_file = sys.argv[1:7]
    config = json.load(open(config_file))
    c = Checks()
    run = Scenario(Client(int(port), ca_file), c, config, log_file, state_file)
    names = {"allocation": run.allocation, "caps": run.caps, "report": run.report_session,
             "durable_first": run.durable_first, "durable_after": run.durable_after}
    if scenario not in names:
        sys.exit("unknown scenario %r" % scenario)
    names[scenario]()
    print("%s: %d passed, %d failed" % (scenario, c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
