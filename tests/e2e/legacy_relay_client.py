#!/usr/bin/python3
"""Peers of the legacy relay port, written apart from the server's code: hosts
and controllers with their own accounts, membership certificates and signed
coordinator lines (the certificate code of control_client.py), real TLS through
openssl s_client, and plain sockets.

Usage: legacy_relay_client.py SCENARIO RELAY_PORT PUBLIC_PORT LOG_FILE [BACKEND_PORT]
Scenarios: serve (dispatch, routing, coordinator answers, the replayed line),
backend-down (the back end's failure line), stall (leaves stalled peers in
place, prints READY and waits to be killed). Prints one line per failed check
and exits 1 when any check failed.
"""
import base64
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, Checks, b64  # noqa: E402

PUBLIC_HOST = "127.0.0.1"


def now_ms():
    return int(time.time() * 1000)


def short_hash(text):
    return hashlib.sha256(text.lower().encode()).hexdigest()[:12]


def signed_line(device, role, host_id, channel=None, issued=None, nonce=None):
    issued = now_ms() if issued is None else issued
    nonce = os.urandom(32) if nonce is None else nonce
    text = "\n".join(["VeltHarrowRelay/v1", role, device.account.id, device.id, host_id, channel or "none",
                      str(issued), b64(nonce)])
    r = {"version": 1, "role": role, "account": device.account.profile, "deviceCertificate": device.certificate,
         "hostDeviceID": host_id}
    if channel:
        r["channel"] = channel
    r["issuedAtMilliseconds"] = issued
    r["nonce"] = b64(nonce)
    r["signature"] = b64(device.key.sign(text.encode()))
    return (json.dumps(r, separators=(",", ":")) + "\n").encode()


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_line(s):
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_by_relay(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def ask(port, line):
    s = connect(port)
    s.sendall(line)
    answer = read_line(s)
    s.close()
    return answer


def log_has(log_file, text, wait=3.0):
    deadline = time.time() + wait
    while True:
        with open(log_file, encoding="utf-8", errors="replace") as f:
            if text in f.read():
                return True
        if time.time() > deadline:
            return False
        time.sleep(0.05)


def park(port, device, channel, line=None):
    s = connect(port, timeout=30)
    s.sendall(line or signed_line(device, "hostSlot", device.id, channel))
    return s, read_line(s)


WAITING = ('{"accepted":true,"publicHost":"%s","message":"waiting"}\n' % PUBLIC_HOST).encode()
REJECTED = b'{"accepted":false,"message":"authentication rejected"}\n'


class tlsHost(threading.Thread):
    """A waiting host that checks what the relay delivers, then serves TLS on
    the same socket: it reads "GO\\n", peeks the ClientHello record, answers one
    line and waits for the controller's end."""

    def __init__(self, sock, server_name, cert, key, checks):
        super().__init__(daemon=True)
        self.sock, self.server_name, self.checks = sock, server_name, checks
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_3
        self.context.load_cert_chain(cert, key)
        self.received = b""
        self.saw_end = False

    def run(self):
        s = self.sock
        s.settimeout(20)
        go = read_exactly(s, 3)
        self.checks.check(go == b"GO\n", "host reads GO first, got %r" % go)
        header = s.recv(5, socket.MSG_PEEK | socket.MSG_WAITALL)
        length = int.from_bytes(header[3:5], "big")
        record = s.recv(5 + length, socket.MSG_PEEK | socket.MSG_WAITALL)
        self.checks.check(record[0] == 22 and record[5] == 1, "host sees a ClientHello record: %r" % record[:6])
        self.checks.check(self.server_name.encode() in record, "the ClientHello names %s" % self.server_name)
        try:
            tls = self.context.wrap_socket(s, server_side=True)
            self.checks.check(tls.version() == "TLSv1.3", "host's handshake is TLS 1.3: %s" % tls.version())
            while b"\n" not in self.received:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                self.received += chunk
            tls.sendall(b"hello from the host\n")
            # The controller's end of stream reaches the host, then the relay closes.
            try:
                while tls.recv(4096):
                    pass
            except (ssl.SSLError, OSError):
                pass
            self.saw_end = True
        except (ssl.SSLError, OSError) as e:
            self.checks.check(False, "host TLS: %r" % e)


def scenario_serve(c, port, public_port, log_file, backend_port, cert, key):
    account = Account()
    other = Account()
    host = account.device(["controllable"], "Studio Mac")
    controller = account.device(["controller"], "iPad")

    # A connection that sends nothing is closed after 8 s.
    silent = connect(port, timeout=15)
    start = time.time()
    silent_result = []
    t = threading.Thread(target=lambda: silent_result.append((closed_by_relay(silent), time.time() - start)))
    t.start()

    # Anything else reaches the back end with its first byte; the client keeps
    # its sending side open, the splice ends with the back end's end.
    web = connect(port)
    web.sendall(b"GET / HTTP/1.0\r\n\r\n")
    answer = b""
    while True:
        chunk = web.recv(4096)
        if not chunk:
            break
        answer += chunk
    c.check(answer.startswith(b"HTTP/1.0 200") and b"legacy-backend-page" in answer,
            "GET through the back end: %r" % answer[:80])

    # Registration, then a real TLS 1.3 session through the relay.
    sock, waiting = park(port, host, "control")
    c.check(waiting == WAITING, "hostSlot answer: %r" % waiting)
    c.check(log_has(log_file, "route allocated host_hash=%s channel=control" % short_hash(host.id)),
            "route allocated line")
    c.check(log_has(log_file, "coordinator authenticated remote_hash="), "authenticated line")
    server_name = "control.%s.veltharrow" % host.id
    h = tlsHost(sock, server_name, cert, key, c)
    h.start()
    time.sleep(0.2)
    sc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", server_name,
                           "-tls1_3", "-quiet", "-no_ign_eof"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sc.stdin.write(b"hello from the controller\n")
    sc.stdin.flush()
    time.sleep(1.0)
    sc.stdin.close()  # the controller's end of stream
    try:
        sc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        sc.kill()
        sc.wait()
    out, err = sc.stdout.read(), sc.stderr.read()
    h.join(20)
    c.check(b"hello from the host" in out, "controller reads the host's line: %r %r" % (out, err[-200:]))
    c.check(h.received == b"hello from the controller\n", "host reads the controller's line: %r" % h.received)
    c.check(h.saw_end, "the controller's end reaches the host")
    c.check(log_has(log_file, "TLS route connected host_hash=%s channel=control" % short_hash(host.id)),
            "TLS route connected line")

    # resolve and directory, byte for byte.
    for ch in ("control", "reliableVideo", "screenSharing"):
        s, w = park(port, host, ch)
        c.check(w == WAITING, "hostSlot %s: %r" % (ch, w))
        globals().setdefault("_parked", []).append(s)
    time.sleep(0.2)
    before = now_ms()
    got = ask(port, signed_line(controller, "resolve", host.id))
    after = now_ms()
    try:
        expires = json.loads(got)["expiresAtMilliseconds"]
    except (ValueError, KeyError):
        expires = 0
    c.check(before + 45000 <= expires <= after + 45000, "resolve expiry %d within [%d, %d]" %
            (expires, before + 45000, after + 45000))
    want = ('{"accepted":true,"publicHost":"%s","controlPort":%d,"reliableVideoPort":%d,'
            '"expiresAtMilliseconds":%d,"message":"online"}\n' % (PUBLIC_HOST, public_port, public_port, expires))
    c.check(got == want.encode(), "resolve answer: %r" % got)
    c.check(log_has(log_file, "resolve result host_hash=%s accepted=true message=online" % short_hash(host.id)),
            "resolve result line")
    got = ask(port, signed_line(controller, "resolve", host.id, "screenSharing"))
    try:
        expires = json.loads(got)["expiresAtMilliseconds"]
    except (ValueError, KeyError):
        expires = 0
    want = ('{"accepted":true,"publicHost":"%s","screenSharingPort":%d,"expiresAtMilliseconds":%d,'
            '"message":"online"}\n' % (PUBLIC_HOST, public_port, expires))
    c.check(got == want.encode(), "resolve screenSharing answer: %r" % got)
    got = ask(port, signed_line(controller, "resolve", host.id, "windowsRemoteDesktop"))
    c.check(got == b'{"accepted":false,"message":"device offline"}\n', "resolve offline: %r" % got)

    got = ask(port, signed_line(controller, "directory", controller.id))
    try:
        expires = json.loads(got)["expiresAtMilliseconds"]
    except (ValueError, KeyError):
        expires = 0
    want = ('{"accepted":true,"devices":[{"deviceID":"%s","deviceName":"Studio Mac","services":'
            '["macScreenSharing","veltHarrowRemoteDesktop"]}],"expiresAtMilliseconds":%d,"message":"online"}\n'
            % (host.id.lower(), expires))
    c.check(got == want.encode(), "directory answer: %r" % got)
    c.check(log_has(log_file, "directory result requester_hash=%s devices=1" % short_hash(controller.id)),
            "directory result line")

    # Refusals.
    got = ask(port, b"{not json}\n")
    c.check(got == b'{"accepted":false,"message":"invalid request"}\n', "invalid request: %r" % got)
    c.check(log_has(log_file, "coordinator invalid JSON remote_hash="), "invalid JSON line")
    stale = signed_line(controller, "resolve", host.id, issued=now_ms() - 130000)
    refusals = [
        ("expired", stale, REJECTED),
        ("wrong account", signed_line(other.device(["controller"], "x"), "hostSlot", host.id, "control"), REJECTED),
        ("resolve with control", signed_line(controller, "resolve", host.id, "control"), REJECTED),
        ("host slot by a controller", signed_line(controller, "hostSlot", controller.id, "control"), REJECTED),
        ("directory with a channel", signed_line(controller, "directory", controller.id, "control"),
         b'{"accepted":false,"devices":[],"message":"authentication rejected"}\n'),
    ]
    for what, line, want in refusals:
        got = ask(port, line)
        c.check(got == want, "%s: %r" % (what, got))
    c.check(log_has(log_file, "coordinator authentication rejected remote_hash=") and
            log_has(log_file, "role=directory host_hash=%s" % short_hash(controller.id)), "rejected line")
    intruder = other.device(["controllable"], "Not the Mac")
    intruder.claims["deviceID"] = host.id.upper()  # same route, another account
    from control_client import canonical_claims
    intruder.certificate["accountSignature"] = b64(other.key.sign(canonical_claims(intruder.claims)))
    s, got = park(port, intruder, "control")
    c.check(got == b'{"accepted":false,"message":"route unavailable"}\n', "another account's route: %r" % got)
    s.close()

    # TLS routing refusals, each with its line or silence.
    s = connect(port)
    s.sendall(b"\x16\x03\x01\x00\x04\x02\x00\x00\x00")
    c.check(closed_by_relay(s), "unreadable ClientHello closed")
    c.check(log_has(log_file, "TLS routing rejected remote_hash=") and
            log_has(log_file, "result=invalid-client-hello"), "routing rejected line")
    run = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername",
                          "rdp.%s.veltharrow" % host.id], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    c.check(log_has(log_file, "TLS route missing host_hash=%s channel=windowsRemoteDesktop" % short_hash(host.id)),
            "route missing line")

    # The same signed line twice: the second is rejected, the first keeps its place.
    replay_host = account.device(["controllable"], "Replay Mac")
    line = signed_line(replay_host, "hostSlot", replay_host.id, "screenSharing")
    real, w = park(port, replay_host, "screenSharing", line)
    c.check(w == WAITING, "first hostSlot: %r" % w)
    copy, w = park(port, replay_host, "screenSharing", line)
    c.check(w == REJECTED, "replayed hostSlot: %r" % w)
    c.check(log_has(log_file, "coordinator authentication rejected remote_hash=%s role=hostSlot host_hash=%s" %
                    (short_hash("127.0.0.1:%d" % copy.getsockname()[1]), short_hash(replay_host.id))),
            "replay rejected line with the peer's hash")
    time.sleep(0.2)
    ctl = connect(port)
    name = "screenshare.%s.veltharrow" % replay_host.id
    hello = client_hello(name)
    ctl.sendall(hello)
    real.settimeout(10)
    got = read_exactly(real, 3 + len(hello))
    c.check(got == b"GO\n" + hello, "the first host gets the next controller")
    ctl.close()
    real.close()
    copy.close()

    t.join(15)
    closed, took = silent_result[0] if silent_result else (False, 0)
    c.check(closed and 7.5 <= took <= 12, "silent connection closed after %.1f s (closed %s)" % (took, closed))


def client_hello(server_name):
    """One ClientHello record as Python's TLS client writes it."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def scenario_backend_down(c, port, public_port, log_file, backend_port, cert, key):
    s = connect(port)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    c.check(closed_by_relay(s), "closed without a back end")
    c.check(log_has(log_file, "HTTP backend unavailable", wait=6), "back end unavailable line")


def scenario_stall(c, port, public_port, log_file, backend_port, cert, key):
    account = Account()
    host = account.device(["controllable"], "Mac")
    keep = []
    # A splice that carries traffic.
    h, w = park(port, host, "control")
    c.check(w == WAITING, "stall host: %r" % w)
    time.sleep(0.2)
    name = "control.%s.veltharrow" % host.id
    hello = client_hello(name)
    ctl = connect(port)
    ctl.sendall(hello)
    read_exactly(h, 3 + len(hello))
    keep += [h, ctl]

    def pump(a, b):
        try:
            while True:
                a.sendall(b"x" * 4096)
                b.recv(65536)
        except OSError:
            pass
    threading.Thread(target=pump, args=(ctl, h), daemon=True).start()
    # A peer that stops reading: the host never reads while the controller floods.
    h2, w = park(port, host, "control")
    time.sleep(0.2)
    ctl2 = connect(port)
    ctl2.sendall(hello)
    read_exactly(h2, 3 + len(hello))
    keep += [h2, ctl2]

    def flood(s):
        try:
            while True:
                s.sendall(b"y" * 65536)
        except OSError:
            pass
    threading.Thread(target=flood, args=(ctl2,), daemon=True).start()
    # A client that sent only 0x16.
    first_byte = connect(port)
    first_byte.sendall(b"\x16")
    # An idle splice to the back end.
    web = connect(port)
    web.sendall(b"G")
    # A parked host.
    parked, w = park(port, host, "reliableVideo")
    keep += [first_byte, web, parked]
    time.sleep(0.5)
    print("READY", flush=True)
    time.sleep(120)


def main():
    scenario, port, public_port, log_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    backend_port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    cert = os.environ.get("LEGACY_HOST_CERT", "")
    key = os.environ.get("LEGACY_HOST_KEY", "")
    c = Checks()
    globals()["scenario_" + scenario.replace("-", "_")](c, port, public_port, log_file, backend_port, cert, key)
    print("%s: %d passed, %d failed" % (scenario, c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
