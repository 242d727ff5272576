#!/usr/bin/python3
"""The TURN data plane of a built relay, driven by real peers: credentials
from "allocateRelay", coturn's turnutils clients and the scripted client of
turn_client.py, with the usage line and the ledger record checked against
what was relayed.

Usage: turn_relay.py CONTROL_PORT CA_FILE RELAY_CONTROL_JSON TURN_PORT SCENARIO LOG_FILE LEDGER STATE_FILE
Scenarios: relaying, refusals, sources, quota, deletion, sigterm_first,
sigterm_after, private_peers, relay_role.
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, Client, bearer, relay_node_request, request  # noqa: E402
from free_port import free_port  # noqa: E402
import turn_client as tc  # noqa: E402


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while True:
        got = predicate()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.1)


def bound_udp_ports():
    """Local UDP ports bound on any IPv4 address, from procfs."""
    ports = set()
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            ports.add(int(line.split()[1].split(":")[1], 16))
    return ports


def log_usage_lines(log_file):
    lines = open(log_file, encoding="utf-8", errors="replace").read().splitlines()
    out = []
    for l in lines:
        if '"event":"relay_session_usage"' in l:
            out.append(json.loads(l[l.index("{"):]))
    return out


def ledger_records(path):
    if not os.path.exists(path):
        return []
    return [json.loads(l) for l in open(path, encoding="utf-8").read().splitlines() if l.strip()]


def at_second_start():
    time.sleep(1.0 - time.time() % 1.0 + 0.01)



class Scenario:
    def __init__(self, args):
        control_port, ca_file, config_file, turn_port, _, log_file, ledger, state_file = args
        self.client = Client(int(control_port), ca_file)
        self.config = json.load(open(config_file))
        self.secret = base64.b64decode(self.config["turnSharedSecretBase64"])
        self.server = ("127.0.0.1", int(turn_port))
        self.log_file, self.ledger, self.state_file = log_file, ledger, state_file
        self.c = Checks()

    # ------------------------------------------------------------ helpers

    def password(self, username):
        return base64.b64encode(hmac.new(self.secret, username.encode(), hashlib.sha1).digest()).decode()

    def minted(self, username, expiry):
        """The issued username with another expiry, and its password under the shared secret."""
        fields = username.split(":")
        fields[0] = str(expiry)
        u = ":".join(fields)
        return u, self.password(u)

    def members(self, capabilities=("controllable",)):
        owner = Account()
        host = owner.device(list(capabilities), "Studio Mac")
        ctl = owner.device(["controller"], "Travel iPad")
        s, _, body = self.client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
        self.c.check(s == 200, "host lease: %d %r" % (s, body))
        return owner, host, ctl

    def allocation(self, ctl, host, what):
        s, _, body = self.client.post(request(ctl, "allocateRelay", host.id, life_ms=600000,
                                              exchangeID=str(uuid.uuid4()), directProbeElapsedMilliseconds=2000,
                                              directProbeCount=1))
        a = body.get("relayAllocation") if isinstance(body, dict) else None
        self.c.check(s == 200 and a is not None, "%s: allocateRelay %d %r" % (what, s, body))
        return a

    def turn(self, username, password, source=("127.0.0.1", 0)):
        return tc.TurnClient(self.server, username, password, source)

    def expect(self, answer, code, what, reason=None):
        got = answer.error()[0] if answer is not None and answer.cls == tc.ERROR else (
            200 if answer is not None and answer.cls == tc.SUCCESS else None)
        ok = got == code and (reason is None or answer.error()[1] == reason)
        self.c.check(ok, "%s: want %s%s, got %s" % (what, code, "" if reason is None else " %r" % reason,
                                                     tc.describe(answer)))

    def uclient(self, a, extra=(), messages=50):
        peer_port = free_port()
        peer = subprocess.Popen(["turnutils_peer", "-L", "127.0.0.1", "-p", str(peer_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            out = subprocess.run(
                ["turnutils_uclient", "-u", a["username"], "-w", a["credential"], "-c", "-e", "127.0.0.1",
                 "-r", str(peer_port), "-n", str(messages), "-X", *extra, "-p", str(self.server[1]), "127.0.0.1"],
                capture_output=True, text=True, timeout=90)
            return out.returncode, out.stdout + out.stderr
        finally:
            peer.terminate()
            peer.wait(10)

    def relays_all(self, a, extra, what, messages=50):
        rc, out = self.uclient(a, extra, messages)
        ok = rc == 0 and "tot_send_msgs=%d, tot_recv_msgs=%d" % (messages, messages) in out and \
            "Total lost packets 0 " in out
        self.c.check(ok, "%s: uclient relays every datagram: rc %d\n%s" % (what, rc, out[-1500:]))

    def peer_socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(2)
        return s

    def live_allocation(self, a, what):
        """A scripted allocation of `a` relaying both ways to a peer of ours."""
        t = self.turn(a["username"], a["credential"])
        self.expect(t.allocate(), 200, "%s: Allocate" % what)
        peer = self.peer_socket()
        self.expect(t.permit(peer.getsockname()), 200, "%s: CreatePermission" % what)
        t.send_indication(peer.getsockname(), b"to the peer")
        try:
            data, relayed = peer.recvfrom(2048)
        except socket.timeout:
            data, relayed = None, None
        self.c.check(data == b"to the peer" and relayed == t.relayed, "%s: relayed to the peer: %r from %r" %
                     (what, data, relayed))
        if relayed:
            peer.sendto(b"to the client", relayed)
        got = t.receive()
        self.c.check(got is not None and got[1] == b"to the client", "%s: relayed to the client: %r" % (what, got))
        return t, peer

    def records_of(self, a):
        key = a["username"].split(":")[2]
        return [r for r in ledger_records(self.ledger) if r.get("source") == "relayDataPlane" and
                r.get("accountKey") == key]

    def usage_matches_ledger(self, a, what):
        """One usage line of the UDP path for the allocation, and a ledger record with the same bytes."""
        want = hashlib.sha256(a["allocationID"].encode()).hexdigest()[:12]

        def lines():
            return [l for l in log_usage_lines(self.log_file) if l.get("allocationHash") == want]

        got = wait_for(lines, 60)
        self.c.check(len(got) == 1 and got[0]["path"] == "veltHarrowRelay",
                     "%s: one relay_session_usage line on veltHarrowRelay: %r" % (what, got))
        if not got:
            return
        line = got[0]
        self.c.check(line["bytesFromPeers"] > 0 and line["bytesToPeers"] > 0 and line["packetsFromPeers"] > 0,
                     "%s: metered both ways: %r" % (what, line))
        records = wait_for(lambda: self.records_of(a), 10)
        self.c.check(len(records) == 1 and records[0]["eventID"] == line["eventID"] and
                     records[0].get("authoritativeUDPRelayBytes") == line["bytesFromPeers"] + line["bytesToPeers"],
                     "%s: ledger record %r against line %r" % (what, records, line))

    # ------------------------------------------------------------ scenarios

    def relaying(self):
        """Binding; uclient over channels and over Send indications with
        allocateRelay credentials; the usage line and its ledger record."""
        c = self.c
        out = subprocess.run(["turnutils_stunclient", "-p", str(self.server[1]), "127.0.0.1"], capture_output=True,
                             text=True, timeout=30)
        c.check(out.returncode == 0 and "UDP reflexive addr: 127.0.0.1:" in out.stdout,
                "turnutils_stunclient Binding: rc %d %s" % (out.returncode, out.stdout + out.stderr))
        done = []
        for extra, what in (((), "channels"), (("-s",), "send indications")):
            _, host, ctl = self.members()
            a = self.allocation(ctl, host, what)
            if not a:
                continue
            self.relays_all(a, extra, what)
            done.append((a, what))
        # uclient leaves its allocation to expire: the config's session
        # maximum caps the lifetime, and the deleted event writes the usage.
        for a, what in done:
            self.usage_matches_ledger(a, what)
        # The log names allocations and accounts by hashes only.
        log = open(self.log_file, encoding="utf-8", errors="replace").read()
        for a, what in done:
            for secret in (a["username"], a["credential"], a["allocationID"], a["username"].split(":")[2]):
                self.c.check(secret not in log, "%s: the log holds %r" % (what, secret))

    def refusals(self):
        """An expired username, one 901 s ahead, a wrong password and a TCP
        transport are refused; 900 s ahead is fresh."""
        _, host, ctl = self.members()
        a = self.allocation(ctl, host, "refusals")
        if not a:
            return
        for expiry, what in ((int(time.time()) - 5, "expired username"),
                            (int(time.time()) + 1800, "username 1800 s ahead")):
            u, p = self.minted(a["username"], expiry)
            t = self.turn(u, p)
            self.expect(t.allocate(), 401, what)
            t.close()
        t = self.turn(a["username"], self.password(a["username"] + "x"))
        self.expect(t.allocate(), 401, "wrong password")
        t.close()
        t = self.turn(a["username"], a["credential"])
        self.expect(t.allocate(transport=tc.TCP), 442, "TCP transport",
                    reason="TURN TCP allocations are not supported; use the TLS relay")
        t.close()
        # The edge of freshness, 901 s and 900 s ahead of the server's clock,
        # which is this one: each Allocate starts just after a second begins,
        # and an answer that comes back in the next second (the server may
        # have read either) is tried again.
        for ahead, code in ((901, 401), (900, 200)):
            for _ in range(5):
                t = self.turn("", "")
                self.expect(t.fetch_nonce(), 401, "Allocate without credentials")
                at_second_start()
                sent = int(time.time())
                t.username, t.password = self.minted(a["username"], sent + ahead)
                answer = t.allocate()
                if int(time.time()) == sent:
                    break
                t.close()  # an allocation made here expires with the session
            self.expect(answer, code, "username %d s ahead" % ahead)
            if code == 200:
                self.expect(t.refresh(0), 200, "Refresh 0 of the allocation %d s ahead" % ahead)
            t.close()

    def sources(self):
        """One credential serves two sources; a third is refused; a holder's
        second Allocate passes authentication; a live allocation refreshes
        and makes permissions by continuation after the credential expired,
        while a new Allocate with it is refused."""
        _, host, ctl = self.members()
        a = self.allocation(ctl, host, "sources")
        if not a:
            return
        expiry = int(time.time()) + 5
        u, p = self.minted(a["username"], expiry)
        first, second = self.turn(u, p, ("127.0.0.2", 0)), self.turn(u, p, ("127.0.0.3", 0))
        self.expect(first.allocate(), 200, "first source")
        self.expect(second.allocate(), 200, "second source")
        third = self.turn(u, p, ("127.0.0.4", 0))
        self.expect(third.allocate(), 401, "third source")
        # The same 5-tuple again: authenticated, then refused as a mismatch.
        again = tc.TurnClient(self.server, u, p, share=first)
        self.expect(again.allocate(), 437, "a holder's second Allocate")
        while time.time() < expiry + 1:
            time.sleep(0.2)
        self.expect(first.refresh(600), 200, "Refresh by continuation after expiry")
        peer = self.peer_socket()
        self.expect(first.permit(peer.getsockname()), 200, "CreatePermission by continuation")
        late = self.turn(u, p, ("127.0.0.5", 0))
        self.expect(late.allocate(), 401, "Allocate with the expired username")
        for t in (first, second):
            self.expect(t.refresh(0), 200, "Refresh 0")
        for t in (third, late):
            t.close()

    def quota(self):
        """Stateless allocations: an allocation that the session registry
        does not hold authenticates but its session is not admitted (486);
        an issued one relays."""
        _, host, ctl = self.members()
        a = self.allocation(ctl, host, "quota")
        if not a:
            return
        fields = a["username"].split(":")
        fields[1] = str(uuid.uuid4())
        u = ":".join(fields)
        t = self.turn(u, self.password(u))
        self.expect(t.allocate(), 486, "allocation unknown to the session registry")
        t.close()
        self.relays_all(a, (), "stateless issued allocation", messages=10)

    def deletion(self):
        """deleteAccount during a live allocation closes its relay port and
        writes no usage record."""
        c = self.c
        _, host, ctl = self.members(("controllable", "enrollmentAuthority"))
        a = self.allocation(ctl, host, "deletion")
        if not a:
            return
        t, peer = self.live_allocation(a, "before deletion")
        port = t.relayed[1] if t.relayed else 0
        c.check(port in bound_udp_ports(), "relay port %d bound before deletion" % port)
        s, _, body = self.client.post(request(host, "deleteAccount", host.id))
        c.check(s == 200 and body.get("message") == "account deleted", "deleteAccount: %d %r" % (s, body))
        c.check(wait_for(lambda: port not in bound_udp_ports(), 10), "relay port %d closed by the deletion" % port)
        peer.sendto(b"after deletion", t.relayed)
        c.check(t.receive() is None, "nothing relayed after the deletion")
        answer = t.refresh(600)
        c.check(answer is not None and answer.cls == tc.ERROR, "Refresh after deletion: %s" % tc.describe(answer))
        time.sleep(1.0)
        c.check(self.records_of(a) == [], "no usage record after deletion: %r" % self.records_of(a))
        want = hashlib.sha256(a["allocationID"].encode()).hexdigest()[:12]
        c.check(not any(l.get("allocationHash") == want for l in log_usage_lines(self.log_file)),
                "no usage line after deletion")
        t.close()

    def sigterm_first(self):
        """A live allocation to be cut by SIGTERM; the script signals next."""
        _, host, ctl = self.members()
        a = self.allocation(ctl, host, "sigterm")
        if not a:
            return
        t, _ = self.live_allocation(a, "before SIGTERM")
        with open(self.state_file, "w") as f:
            json.dump({"allocation": a, "relayPort": t.relayed[1] if t.relayed else 0}, f)

    def sigterm_after(self):
        c = self.c
        saved = json.load(open(self.state_file))
        a = saved["allocation"]
        records = self.records_of(a)
        c.check(len(records) == 1 and records[0].get("authoritativeUDPRelayBytes", 0) > 0,
                "the allocation's record after SIGTERM: %r" % records)
        c.check(saved["relayPort"] not in bound_udp_ports(), "relay port %d unbound" % saved["relayPort"])
        want = hashlib.sha256(a["allocationID"].encode()).hexdigest()[:12]
        c.check(any(l.get("allocationHash") == want for l in log_usage_lines(self.log_file)),
                "usage line written before exit")

    def private_peers(self):
        """Without turn-allow-private-peers a loopback peer is refused."""
        _, host, ctl = self.members()
        a = self.allocation(ctl, host, "private peers")
        if not a:
            return
        t = self.turn(a["username"], a["credential"])
        self.expect(t.allocate(), 200, "Allocate")
        peer = self.peer_socket()
        self.expect(t.permit(peer.getsockname()), 403, "loopback peer permission")
        self.expect(t.bind_channel(0x4000, peer.getsockname()), 403, "loopback peer channel")
        self.expect(t.permit(("10.0.0.5", 9)), 403, "private peer permission")
        self.expect(t.permit(("192.0.2.1", 9)), 200, "public peer permission")
        self.expect(t.refresh(0), 200, "Refresh 0")
        t.close()

    def relay_role(self):
        """An independent relay: allocateRelay needs a host-issued grant and
        the bearer access key; its credentials relay over TURN."""
        c = self.c
        access_key = open(os.environ["TURN_E2E_ACCESS_KEY"]).read().strip()
        service_id = os.environ["TURN_E2E_SERVICE_ID"]
        owner = Account()
        host = owner.device(["controllable"], "Studio Mac")
        ctl = owner.device(["controller"], "Travel iPad")
        fields = dict(exchangeID=str(uuid.uuid4()), directProbeElapsedMilliseconds=2000, directProbeCount=1)
        plain = request(ctl, "allocateRelay", host.id, **fields)
        c.refusal(self.client.post(plain, headers=bearer(access_key)), 403, "operation not authorized for this service",
                  "allocateRelay without a grant")
        granted = relay_node_request(ctl, host, "allocateRelay", service_id, **fields)
        c.refusal(self.client.post(granted), 403, "operation not authorized for this service",
                  "allocateRelay without the access key")
        other = relay_node_request(ctl, host, "allocateRelay", service_id, **fields)
        c.refusal(self.client.post(other, headers=bearer("k" * 40)), 403, "operation not authorized for this service",
                  "allocateRelay with an unknown access key")
        mine = relay_node_request(ctl, host, "allocateRelay", service_id, **fields)
        s, _, body = self.client.post(mine, headers=bearer(access_key))
        a = body.get("relayAllocation") if isinstance(body, dict) else None
        c.check(s == 200 and a is not None, "allocateRelay with grant and access key: %d %r" % (s, body))
        if a:
            self.relays_all(a, (), "relay role")


def main():
    run = Scenario(sys.argv[1:9])
    scenario = sys.argv[5]
    if scenario.startswith("_") or not hasattr(run, scenario) or not callable(getattr(run, scenario)):
        sys.exit("unknown scenario %r" % scenario)
    getattr(run, scenario)()
    print("%s: %d passed, %d failed" % (scenario, run.c.passed, run.c.failed), flush=True)
    sys.exit(1 if run.c.failed else 0)


if __name__ == "__main__":
    main()
