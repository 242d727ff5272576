#!/usr/bin/python3
"""The TCP-TLS data plane of a built relay, driven from outside: allocations
come from "allocateRelay"; the host is Python (its registration line, then
TLS server-side on the same socket with a certificate for the route name from
a test CA); controllers are `openssl s_client`, Python `ssl`, a MemoryBIO
endpoint whose raw bytes are counted, or a hand-made ClientHello record.

Usage: tcp_relay.py SCENARIO CONTROL_PORT CA_FILE TCP_PORT TEST_CA_DIR LOG_FILE LEDGER_FILE
Scenarios: handshakes, routing, rate, deletion, stall, hold, node.
"""
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, Client, request  # noqa: E402


def sha_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def short_hash(text):
    return sha_hex(text.lower())[:12]


def route_name(a):
    return "%s.%s.tcp.veltharrow" % (a["allocationID"], sha_hex(a["accessToken"])[:32])


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        data = sock.recv(n - len(out))
        if not data:
            break
        out += data
    return out


def closed_without_a_byte(sock, timeout=5.0):
    """True when the relay ends the stream (or resets it) before any byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def hand_made_client_hello(name):
    """One TLS record holding a ClientHello whose server_name is `name`."""
    n = name.encode()
    sni = struct.pack("!HBH", len(n) + 3, 0, len(n)) + n
    ext = struct.pack("!HH", 0, len(sni)) + sni
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack("!H", 2) + b"\x13\x01" + b"\x01\x00" +
            struct.pack("!H", len(ext)) + ext)
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


class Host:
    """A registered host: its line answered "WAIT\\n", then "GO\\n" read
    byte by byte so that nothing of the controller's stream is consumed."""

    def __init__(self, tcp_port, token, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", tcp_port), timeout=timeout)
        line = json.dumps({"version": 1, "role": "host", "accessToken": token}) + "\n"
        self.sock.sendall(line.encode())
        self.answer = recv_exactly(self.sock, 5)

    def go(self):
        return recv_exactly(self.sock, 3) == b"GO\n"


class BioTLS:
    """A TLS endpoint over a socket through MemoryBIOs: every raw byte it
    sends and receives is counted, and the first flight is kept."""

    def __init__(self, sock, context, server_side, hostname=None):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=server_side,
                                    server_hostname=hostname)
        self.sent = self.received = 0
        self.first_flight = None

    def flush(self):
        data = self.outgoing.read()
        if data:
            if self.first_flight is None:
                self.first_flight = data
            self.sock.sendall(data)
            self.sent += len(data)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.received += len(data)
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def recv_exactly(self, n):
        out = b""
        while len(out) < n:
            try:
                out += self.tls.read(n - len(out))
            except ssl.SSLWantReadError:
                self.fill()
        return out

    def drain(self):
        """Counts every raw byte up to the end of the stream."""
        try:
            while True:
                self.fill()
        except (EOFError, ConnectionResetError):
            pass


class Run:
    def __init__(self, argv):
        (self.scenario, control_port, self.ca_file, tcp_port, self.test_ca, self.log_file,
         self.ledger_file) = argv[:7]
        self.tcp_port = int(tcp_port)
        self.client = Client(int(control_port), self.ca_file)
        self.c = Checks()

    # ------------------------------------------------------------ helpers

    def allocation(self, authority=False):
        """A fresh account's host (leased) and controller, and an allocation."""
        owner = Account()
        caps = ["controllable", "enrollmentAuthority"] if authority else ["controllable"]
        host = owner.device(caps, "Studio Mac")
        s, _, body = self.client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
        self.c.check(s == 200, "host lease: %d %r" % (s, body))
        ctl = owner.device(["controller"], "Travel iPad")
        s, _, body = self.client.post(request(ctl, "allocateRelay", host.id, life_ms=600000,
                                              exchangeID=str(uuid.uuid4()), directProbeElapsedMilliseconds=2000,
                                              directProbeCount=1))
        a = body.get("relayAllocation") if isinstance(body, dict) else None
        self.c.check(s == 200 and a is not None and a.get("accessToken"), "allocateRelay: %d %r" % (s, body))
        return owner, host, a

    def waiting_host(self, a, timeout=10.0):
        h = Host(self.tcp_port, a["accessToken"], timeout)
        self.c.check(h.answer == b"WAIT\n", "host registration answered %r" % h.answer)
        return h

    def host_context(self, name):
        key, cert = os.path.join(self.test_ca, name + ".key"), os.path.join(self.test_ca, name + ".pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=tcp relay host",
                        "-addext", "subjectAltName=DNS:" + name, "-CA", os.path.join(self.test_ca, "ca.pem"),
                        "-CAkey", os.path.join(self.test_ca, "ca.key")], check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx

    def controller_context(self):
        return ssl.create_default_context(cafile=os.path.join(self.test_ca, "ca.pem"))

    def log_lines(self, event):
        out = []
        for line in open(self.log_file, encoding="utf-8", errors="replace").read().splitlines():
            if '"event":"%s"' % event in line:
                out.append(json.loads(line.split(" ", 2)[2]))
        return out

    def usage_records(self, a, wait=10.0):
        want = short_hash(a["allocationID"])
        limit = time.time() + wait
        while True:
            found = [r for r in self.log_lines("relay_session_usage") if r.get("allocationHash") == want]
            if found or time.time() > limit:
                return found
            time.sleep(0.1)

    def ledger_lines(self, path=None):
        path = path or self.ledger_file
        if not os.path.exists(path):
            return []
        return [json.loads(l) for l in open(path).read().splitlines() if l.strip()]

    # ------------------------------------------------------------ scenarios

    def handshakes(self):
        c = self.c
        # openssl s_client as the controller: it verifies the host's
        # certificate, which only the host holds.
        _, _, a = self.allocation()
        name = route_name(a)
        host = self.waiting_host(a)
        ctx = self.host_context(name)
        proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tcp_port,
                                 "-servername", name, "-CAfile", os.path.join(self.test_ca, "ca.pem"),
                                 "-verify_return_error", "-verify_hostname", name, "-quiet"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            c.check(host.go(), "s_client: host reads GO")
            tls = ctx.wrap_socket(host.sock, server_side=True)
            tls.sendall(b"from the host\n")
            c.check(proc.stdout.readline() == b"from the host\n", "s_client reads the host's line")
            proc.stdin.write(b"from the controller\n")
            proc.stdin.flush()
            got = b""
            while not got.endswith(b"\n"):
                data = tls.recv(100)
                if not data:
                    break
                got += data
            c.check(got == b"from the controller\n", "host reads s_client's line: %r" % got)
            tls.close()
        finally:
            proc.kill()
            proc.wait()

        # Python ssl as the controller, with server_hostname.
        _, _, a = self.allocation()
        name = route_name(a)
        host = self.waiting_host(a)
        ctx = self.host_context(name)
        served = {}

        def serve():
            if host.go():
                tls = ctx.wrap_socket(host.sock, server_side=True)
                served["line"] = tls.recv(100)
                tls.sendall(b"pong")
                tls.close()
        t = threading.Thread(target=serve)
        t.start()
        raw = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        tls = self.controller_context().wrap_socket(raw, server_hostname=name)
        tls.sendall(b"ping")
        c.check(recv_exactly(tls, 4) == b"pong", "python ssl controller reads the host's answer")
        t.join(10)
        c.check(served.get("line") == b"ping", "host reads the python controller's bytes: %r" % served)
        tls.close()

        # MemoryBIO on both sides: the host's first bytes after "GO\n" are the
        # controller's ClientHello, and the usage record counts the raw bytes.
        _, _, a = self.allocation()
        name = route_name(a)
        host = self.waiting_host(a)
        ctx = self.host_context(name)
        raw = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        ctl = BioTLS(raw, self.controller_context(), False, name)
        try:
            ctl.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        ctl.flush()
        hello = ctl.first_flight
        c.check(host.go(), "bio: host reads GO")
        c.check(recv_exactly(host.sock, len(hello)) == hello, "the host's first bytes are the ClientHello")
        srv = BioTLS(host.sock, ctx, True)
        srv.received = len(hello)
        srv.incoming.write(hello)
        done = {}

        def server_side():
            srv.handshake()
            done["up"] = srv.recv_exactly(50000)
            srv.send(b"d" * 30000)
            srv.drain()  # until the controller's half-close arrives
        t = threading.Thread(target=server_side)
        t.start()
        ctl.handshake()
        ctl.send(b"u" * 50000)
        c.check(ctl.recv_exactly(30000) == b"d" * 30000, "bio: controller reads the host's bytes")
        raw.shutdown(socket.SHUT_WR)
        ctl.drain()
        t.join(10)
        c.check(not t.is_alive() and done.get("up") == b"u" * 50000, "bio: host reads the end after the bytes")
        c.check(closed_without_a_byte(host.sock, 5), "bio: the host's connection closed")
        records = self.usage_records(a)
        c.check(len(records) == 1, "one usage record: %r" % records)
        if records:
            r = records[0]
            c.check(r["path"] == "tcp443Relay", "usage path: %r" % r)
            c.check(r["bytesToPeers"] == ctl.sent == srv.received,
                    "bytes to the host: record %d, sent %d, received %d" % (r["bytesToPeers"], ctl.sent,
                                                                            srv.received))
            c.check(r["bytesFromPeers"] == srv.sent == ctl.received,
                    "bytes from the host: record %d, sent %d, received %d" % (r["bytesFromPeers"], srv.sent,
                                                                              ctl.received))
            lines = [l for l in self.ledger_lines() if l.get("eventID") == r["eventID"]]
            c.check(len(lines) == 1 and lines[0].get("authoritativeTCPRelayBytes") == ctl.sent + srv.sent,
                    "ledger line: %r" % lines)
        # The log names the allocation by its short hash, never the token.
        log = open(self.log_file, encoding="utf-8", errors="replace").read()
        c.check("TCP TLS relay connected allocation_hash=" + short_hash(a["allocationID"]) in log,
                "connected line")
        c.check(a["accessToken"] not in log, "the token is never logged")

    def routing(self):
        c = self.c
        _, _, a = self.allocation()
        name = route_name(a)
        host = self.waiting_host(a)
        wrong = "%s.%s.tcp.veltharrow" % (a["allocationID"], "0" * 32)
        for bad, what in ((wrong, "a wrong tag"), ("x." + name, "five labels")):
            s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
            s.sendall(hand_made_client_hello(bad))
            c.check(closed_without_a_byte(s), "%s is closed without a byte" % what)
            s.close()
        # The host kept waiting; upper case and blanks route to it.
        hello = hand_made_client_hello("  " + name.upper() + " ")
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        s.sendall(hello)
        c.check(host.go(), "the host waited and reads GO")
        c.check(recv_exactly(host.sock, len(hello)) == hello, "the host reads the hand-made ClientHello")
        host.sock.sendall(b"ok")
        c.check(recv_exactly(s, 2) == b"ok", "bytes back to the controller")
        s.close()
        # Anything else as the first byte is closed without one.
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        c.check(closed_without_a_byte(s), "GET is closed without a byte")

    def rate(self):
        """At 80000 bit/s no direction carries more than 10000 * (t + 1)
        bytes by t seconds after pairing (t counted from before it)."""
        c = self.c
        _, _, a = self.allocation()
        host = self.waiting_host(a)
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        start = time.monotonic()
        s.sendall(hand_made_client_hello(route_name(a)))
        c.check(host.go(), "rate: host reads GO")
        stop = threading.Event()

        def flood():
            chunk = b"r" * 65536
            try:
                while not stop.is_set():
                    host.sock.sendall(chunk)
            except OSError:
                pass
        t = threading.Thread(target=flood)
        t.start()
        total, worst, samples = 0, 0.0, 0
        s.settimeout(1)
        while time.monotonic() - start < 4:
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            total += len(data)
            elapsed = time.monotonic() - start
            samples += 1
            worst = max(worst, total / (10000 * (elapsed + 1)))
        stop.set()
        s.close()
        host.sock.close()
        t.join(10)
        c.check(total > 10000, "rate: bytes flowed (%d)" % total)
        c.check(worst <= 1.0, "rate: at most 10000 * (t + 1) bytes by t (worst ratio %.3f over %d reads)" %
                (worst, samples))

    def deletion(self):
        c = self.c
        _, host_device, a = self.allocation(authority=True)
        name = route_name(a)
        host = self.waiting_host(a)
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        s.sendall(hand_made_client_hello(name))
        c.check(host.go(), "deletion: host reads GO")
        host.sock.sendall(b"live")
        c.check(recv_exactly(s, 4) == b"live", "deletion: the session carries bytes")
        st, _, body = self.client.post(request(host_device, "deleteAccount", host_device.id))
        c.check(st == 200 and isinstance(body, dict) and body.get("message") == "account deleted",
                "deleteAccount: %d %r" % (st, body))
        c.check(closed_without_a_byte(s), "deletion closes the controller")
        host.sock.settimeout(5)
        got = b""
        try:
            while True:
                data = host.sock.recv(4096)
                if not data:
                    break
                got += data
        except OSError:
            pass
        c.check(len(got) == len(hand_made_client_hello(name)), "deletion closes the host after the hello")
        time.sleep(1)
        c.check(not self.usage_records(a, wait=0), "no usage record after deletion")
        key = sha_hex(host_device.account.id.lower())
        c.check(not [l for l in self.ledger_lines() if l.get("accountKey") == key], "no ledger line")

    def stall(self):
        """A controller that sends only its first byte is closed without a
        byte after the handshake limit (8 s)."""
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=30)
        start = time.monotonic()
        s.sendall(b"\x16")
        closed = closed_without_a_byte(s, 20)
        elapsed = time.monotonic() - start
        self.c.check(closed and 7.0 <= elapsed <= 15.0, "stalled ClientHello closed after %.1f s" % elapsed)

    def hold(self):
        """A waiting host, a live session and a stalled ClientHello; then
        waits for the relay's SIGTERM (the caller checks its status)."""
        _, _, waiting = self.allocation()
        _, _, live = self.allocation()
        h1 = self.waiting_host(waiting, timeout=60)
        h2 = self.waiting_host(live, timeout=60)
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=60)
        s.sendall(hand_made_client_hello(route_name(live)))
        self.c.check(h2.go(), "hold: the live session's host reads GO")
        stalled = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=60)
        stalled.sendall(b"\x16")
        print("ready", flush=True)
        # The relay's shutdown closes everything.
        for sock, what in ((h1.sock, "waiting host"), (s, "controller"), (stalled, "stalled controller")):
            self.c.check(closed_without_a_byte(sock, 60), "shutdown closes the %s without a byte" % what)

    def node(self):
        """The session runs on a data-plane-only node; its usage record
        reaches the control node's ledger (LEDGER_FILE)."""
        c = self.c
        _, _, a = self.allocation()
        host = self.waiting_host(a)
        s = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=10)
        hello = hand_made_client_hello(route_name(a))
        s.sendall(hello)
        c.check(host.go(), "node: host reads GO")
        c.check(recv_exactly(host.sock, len(hello)) == hello, "node: the host reads the ClientHello")
        host.sock.sendall(b"n" * 1000)
        c.check(recv_exactly(s, 1000) == b"n" * 1000, "node: bytes reach the controller")
        s.shutdown(socket.SHUT_WR)
        c.check(closed_without_a_byte(host.sock, 10), "node: the host reads the end")
        s.close()
        limit = time.time() + 45
        found = []
        while time.time() < limit and not found:
            found = [l for l in self.ledger_lines() if l.get("authoritativeTCPRelayBytes") == len(hello) + 1000]
            time.sleep(0.5)
        c.check(len(found) == 1, "node: the control ledger holds the session's record: %r" % self.ledger_lines())


def main():
    run = Run(sys.argv[1:])
    names = {"handshakes": run.handshakes, "routing": run.routing, "rate": run.rate, "deletion": run.deletion,
             "stall": run.stall, "hold": run.hold, "node": run.node}
    if run.scenario not in names:
        sys.exit("unknown scenario %r" % run.scenario)
    names[run.scenario]()
    print("%s: %d passed, %d failed" % (run.scenario, run.c.passed, run.c.failed), flush=True)
    sys.exit(1 if run.c.failed else 0)


if __name__ == "__main__":
    main()
