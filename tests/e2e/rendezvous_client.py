#!/usr/bin/python3
"""Speaks the first-pairing rendezvous by hand against a running relay.

Written apart from the server code: Python's ssl for TLS 1.3, its own framing
and JSON, python3-cryptography for Ed25519. Usage:

    rendezvous_client.py PORT CA_FILE SCENARIO [STATE_FILE]

Scenarios: "main" (routing, upgrade, proof, request check, frames, pairing,
limits, the idle bridge), "epoch" (writes the epoch to STATE_FILE, or checks
that it differs from the one written there), "shutdown" (holds a waiting host
and a bridge, writes "ready" to STATE_FILE and checks that all of them close),
"codes" (pairing codes and their aliases: the four code roles).
Exits 0 when every check passed.
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PORT = int(sys.argv[1])
CA = sys.argv[2]
SWITCHING = (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
             b"Upgrade: veltharrow-pairing-rendezvous-v1\r\nCache-Control: no-store\r\n"
             b"X-Content-Type-Options: nosniff\r\n\r\n")
REFUSAL_BODY = b'{"status":"unavailable"}\n'
UNAVAILABLE = {"version": 1, "status": "unavailable", "requestID": "", "deadlineMilliseconds": 0, "maximumBytes": 0}

failures = []
lock = threading.Lock()


def check(ok, what):
    if not ok:
        with lock:
            failures.append(what)
        print("FAIL:", what, flush=True)


def b64(data):
    return base64.b64encode(data).decode()


def now_ms():
    return int(time.time() * 1000)


def tls_context():
    ctx = ssl.create_default_context(cafile=CA)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def connect(local, timeout=10):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.bind((local, 0))
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", PORT))
    return tls_context().wrap_socket(raw, server_hostname="localhost")


def read_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_all(sock, limit=10):
    """Everything until the peer closes; None when it stays open past `limit`."""
    sock.settimeout(limit)
    out = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (socket.timeout, TimeoutError):
        return None
    except (ConnectionResetError, ssl.SSLError, OSError):
        return out


def frame(body):
    data = body if isinstance(body, bytes) else body.encode()
    return struct.pack(">I", len(data)) + data


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def read_message(sock):
    head = read_exactly(sock, 4)
    if head is None:
        return None
    (n,) = struct.unpack(">I", head)
    body = read_exactly(sock, n)
    return None if body is None else json.loads(body)


def request_head(role, nonce=None, host=None, method="POST", target=None, version="HTTP/1.1", extra=(),
                 connection="Upgrade", length="0"):
    nonce = b64(os.urandom(32)) if nonce is None else nonce
    lines = ["%s %s %s" % (method, target or "/v2/pairing-rendezvous/" + role, version),
             "Host: " + (host or "localhost:%d" % PORT)]
    if connection is not None:
        lines.append("Connection: " + connection)
    lines.append("Upgrade: veltharrow-pairing-rendezvous-v1")
    lines.append("X-VeltHarrow-Client-Nonce: " + nonce)
    if length is not None:
        lines.append("Content-Length: " + length)
    lines.extend(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def proof_payload(c):
    fields = ["version", "serviceID", "serviceEpoch", "role", "clientNonce", "challenge", "applicationProtocol",
              "invitationLifetimeMilliseconds", "sessionLifetimeMilliseconds", "maximumBytes",
              "issuedAtMilliseconds", "expiresAtMilliseconds"]
    return "\n".join(["VeltHarrowPairingRendezvousServiceChallenge/v1"] + [str(c[f]) for f in fields]).encode()


def manifest_service_id():
    ctx = tls_context()
    with urllib.request.urlopen("https://localhost:%d/v2/service-info" % PORT, context=ctx, timeout=10) as r:
        return json.loads(r.read())["claims"]["serviceID"]


class Upgraded:
    """An upgraded connection: the 101 answer and the checked proof read."""

    def __init__(self, role, local, after=b"", nonce=None):
        self.nonce = os.urandom(32) if nonce is None else nonce
        self.sock = connect(local)
        self.sock.sendall(request_head(role, b64(self.nonce)) + after)
        head = read_exactly(self.sock, len(SWITCHING))
        check(head == SWITCHING, "%s: exactly the 158-byte 101 answer (got %r)" % (role, head))
        self.proof = read_message(self.sock)
        c = self.proof["claims"]
        key = base64.b64decode(self.proof["signingPublicKey"])
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(base64.b64decode(self.proof["signature"]), proof_payload(c))
            verified = True
        except Exception:
            verified = False
        check(verified, "%s: the proof verifies" % role)
        check(c["serviceID"] == hashlib.sha256(key).hexdigest(), "serviceID is the key's digest")
        check(base64.b64decode(c["clientNonce"]) == self.nonce, "the proof repeats the nonce")
        check(c["role"] == role and c["expiresAtMilliseconds"] == c["issuedAtMilliseconds"] + 5000,
              "role and a 5 s proof")
        self.claims = c
        self.challenge = base64.b64decode(c["challenge"])


class Host:
    def __init__(self, label):
        seed = hashlib.sha256(label.encode()).digest()
        self.key = Ed25519PrivateKey.from_private_bytes(seed)
        self.public = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.token = os.urandom(32)
        self.request_id = "%08x-%04x-4%03x-8%03x-%012x" % tuple(int.from_bytes(os.urandom(6), "big") % m
                                                              for m in (16**8, 16**4, 16**3, 16**3, 16**12))

    def registration(self, claims, challenge, lifetime=120000):
        issued = now_ms()
        self.expires = issued + lifetime
        binding = [("version", 1), ("serviceID", claims["serviceID"]), ("serviceEpoch", claims["serviceEpoch"]),
                   ("requestID", self.request_id), ("hostDeviceID", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"),
                   ("hostSigningPublicKey", b64(self.public)),
                   ("descriptorDigest", b64(hashlib.sha256(b"d").digest())),
                   ("tlsCertificateFingerprint", b64(hashlib.sha256(b"t").digest())),
                   ("controllerTokenHash", b64(hashlib.sha256(self.token).digest())),
                   ("issuedAtMilliseconds", issued), ("expiresAtMilliseconds", issued + lifetime)]
        payload = "\n".join(["VeltHarrowPairingRendezvousRegistration/v1"] + [str(v) for _, v in binding]
                            + [b64(challenge)])
        signature = self.key.sign(payload.encode())
        return frame("{\"binding\":{%s},\"signature\":\"%s\"}" % (
            ",".join(json.dumps(k) + ":" + json.dumps(v) for k, v in binding), b64(signature)))

    def claim(self, claims, challenge, token=None):
        return frame(compact({"version": 1, "serviceID": claims["serviceID"], "serviceEpoch": claims["serviceEpoch"],
                              "requestID": self.request_id, "controllerToken": b64(token or self.token),
                              "challenge": b64(challenge)}))


    def code_publication(self, claims, challenge, lookup, sealed, expires=None):
        fields = [("version", 1), ("serviceID", claims["serviceID"]), ("serviceEpoch", claims["serviceEpoch"]),
                  ("requestID", self.request_id), ("lookupHash", b64(lookup)), ("sealedInvitation", b64(sealed)),
                  ("expiresAtMilliseconds", self.expires if expires is None else expires),
                  ("challenge", b64(challenge))]
        lines = ["VeltHarrowPairingCodePublication/v1"]
        for k, v in fields:
            lines.append(b64(hashlib.sha256(sealed).digest()) if k == "sealedInvitation" else str(v))
        signature = self.key.sign("\n".join(lines).encode())
        return frame(compact(dict(fields + [("signature", b64(signature))])))

    def alias_publication(self, claims, challenge, lookup, locator):
        fields = [("version", 1), ("serviceID", claims["serviceID"]), ("serviceEpoch", claims["serviceEpoch"]),
                  ("requestID", self.request_id), ("lookupHash", b64(lookup)), ("invitationCode", locator),
                  ("expiresAtMilliseconds", self.expires), ("challenge", b64(challenge))]
        payload = "\n".join(["VeltHarrowPairingCodeAliasPublication/v1"] + [str(v) for _, v in fields])
        return frame(compact(dict(fields + [("signature", b64(self.key.sign(payload.encode())))])))


def waiting_host(label, local):
    host = Host(label)
    up = Upgraded("host", local)
    up.sock.sendall(host.registration(up.claims, up.challenge))
    reply = read_message(up.sock)
    check(reply is not None and reply["status"] == "waiting" and reply["requestID"] == host.request_id,
          "%s: waiting (got %r)" % (label, reply))
    return host, up


def pair(label, host_local, controller_local, after=b""):
    host, hu = waiting_host(label, host_local)
    cu = Upgraded("controller", controller_local)
    cu.sock.sendall(host.claim(cu.claims, cu.challenge) + after)
    host_ready = read_message(hu.sock)
    host_at = time.monotonic()
    controller_ready = read_message(cu.sock)
    controller_at = time.monotonic()
    check(host_ready is not None and host_ready["status"] == "ready" and host_ready == controller_ready,
          "%s: ready to both (%r / %r)" % (label, host_ready, controller_ready))
    check(host_ready is not None and host_ready["maximumBytes"] == 262144, "%s: the byte budget" % label)
    check(host_at <= controller_at, "%s: the host hears ready first" % label)
    return hu, cu, host_ready


def refused_before_upgrade(data, local, what):
    s = connect(local)
    s.sendall(data)
    got = read_all(s)
    s.close()
    ok = got is not None and got.startswith(b"HTTP/1.") and b" 503 " in got.split(b"\r\n")[0]
    if ok:
        head, _, body = got.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        for h in (b"Cache-Control: no-store", b"Content-Type: application/json", b"X-Content-Type-Options: nosniff",
                  b"Connection: close", b"Content-Length: 25"):
            ok = ok and h in lines
        ok = ok and body == REFUSAL_BODY
    check(ok, "%s: the 503 answer and a closed connection (got %r)" % (what, got[:300] if got else got))


def scenario_main():
    service_id = manifest_service_id()

    # Routing: the prefix, whatever follows and whatever the method.
    for i, (target, method) in enumerate([("/v2/pairing-rendezvous", "POST"), ("/v2/pairing-rendezvousX", "POST"),
                                          ("/v2/pairing-rendezvous/host", "GET"),
                                          ("/v2/pairing-rendezvous/admin", "POST")]):
        refused_before_upgrade(request_head("host", target=target, method=method), "127.0.10.%d" % (i + 1), target)
    s = connect("127.0.10.9")
    s.sendall(b"GET /v2/pairing HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n" % PORT)
    other = read_all(s) or b""
    check(other.startswith(b"HTTP/1.1 ") and REFUSAL_BODY not in other, "/v2/pairing reaches the control routes")

    # The upgrade and the proof, one epoch for two connections.
    a = Upgraded("controller", "127.0.11.1")
    b = Upgraded("host", "127.0.11.1")
    check(a.claims["serviceID"] == service_id, "the proof's serviceID is the manifest's")
    check(a.claims["serviceEpoch"] == b.claims["serviceEpoch"], "one epoch on two connections")
    check(a.challenge != b.challenge, "a fresh challenge per connection")
    a.sock.close()
    b.sock.close()

    # The request check, one address per group of refusals.
    padded31 = b64(os.urandom(31))
    refusals = [
        ("nonce of 31 bytes", request_head("host", nonce=padded31)),
        ("nonce of 33 bytes", request_head("host", nonce=b64(os.urandom(33)))),
        ("unpadded nonce", request_head("host", nonce=b64(os.urandom(32)).rstrip("="))),
        ("a query", request_head("host", target="/v2/pairing-rendezvous/host?x=1")),
        ("a bare ?", request_head("host", target="/v2/pairing-rendezvous/host?")),
        ("a percent-encoded role", request_head("host", target="/v2/pairing-rendezvous/%68ost")),
        ("Origin", request_head("host", extra=["Origin: https://example.org"])),
        ("Connection: keep-alive, Upgrade", request_head("host", connection="keep-alive, Upgrade")),
        ("HTTP/1.0", request_head("host", version="HTTP/1.0")),
        ("a body", request_head("host", length="2") + b"{}"),
        ("a second nonce line", request_head("host", extra=["X-VeltHarrow-Client-Nonce: " + b64(os.urandom(32))])),
        ("Host without the port", request_head("host", host="localhost")),
        ("Host with :443", request_head("host", host="localhost:443")),
        ("Host of another name", request_head("host", host="example.org:%d" % PORT)),
    ]
    for i, (what, data) in enumerate(refusals):
        refused_before_upgrade(data, "127.0.12.%d" % (i + 1), what)
    s = connect("127.0.12.100")
    s.sendall(request_head("host", host="LOCALHOST:%d" % PORT))
    check(read_exactly(s, len(SWITCHING)) == SWITCHING, "a Host in other letter case is accepted")
    s.close()

    # The first exchange has 5 s.
    up = Upgraded("host", "127.0.13.1")
    started = time.monotonic()
    rest = read_all(up.sock, 15)
    took = time.monotonic() - started
    check(rest == b"" and 4.0 <= took <= 8.0, "closed about 5 s after the upgrade (%r after %.1f s)" % (rest, took))

    # The upgrade and the registration in one write.
    host = Host("one write")
    s = connect("127.0.13.2")
    nonce = os.urandom(32)
    # The registration needs the challenge, so sign it over a guess and expect
    # a refusal: what counts is that the frame reached the session at once.
    s.sendall(request_head("host", b64(nonce)) + host.registration(
        {"serviceID": service_id, "serviceEpoch": a.claims["serviceEpoch"]}, os.urandom(32)))
    check(read_exactly(s, len(SWITCHING)) == SWITCHING, "one write: 101")
    read_message(s)
    check(read_message(s) == UNAVAILABLE, "one write: the registration reached the session")
    s.close()

    # Strict frames: each gets the unavailable reply.
    claims = a.claims
    good = {"version": 1, "serviceID": claims["serviceID"], "serviceEpoch": claims["serviceEpoch"],
            "requestID": "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e", "controllerToken": b64(os.urandom(32))}
    bad_frames = [
        ("length 0", struct.pack(">I", 0)),
        ("length 4097", struct.pack(">I", 4097)),
        ("unknown key", None),
        ("repeated key", None),
        ("null", None),
        ("number as string", None),
    ]
    for i, (what, data) in enumerate(bad_frames):
        up = Upgraded("controller", "127.0.14.%d" % (i + 1))
        body = dict(good, challenge=b64(up.challenge))
        text = compact(body)
        if what == "unknown key":
            data = frame(text[:-1] + ',"extra":1}')
        elif what == "repeated key":
            data = frame(text.replace('{"version":1,', '{"version":1,"version":1,'))
        elif what == "null":
            data = frame(text.replace('"version":1', '"version":null'))
        elif what == "number as string":
            data = frame(text.replace('"version":1', '"version":"1"'))
        up.sock.sendall(data)
        check(read_message(up.sock) == UNAVAILABLE, "strict frames: " + what)
        up.sock.close()

    # Pairing with bytes behind the claim, then both ways.
    hu, cu, _ = pair("pairing", "127.0.15.1", "127.0.15.2", after=b"behind the claim")
    check(read_exactly(hu.sock, 16) == b"behind the claim", "bytes behind the claim reach the host")
    hu.sock.sendall(b"to the controller")
    check(read_exactly(cu.sock, 17) == b"to the controller", "bytes reach the controller")
    hu.sock.close()
    check(read_all(cu.sock) is not None, "one side closing ends the other")

    # 300000 bytes sent deliver exactly 262144.
    hu, cu, _ = pair("budget", "127.0.16.1", "127.0.16.2")
    sender = threading.Thread(target=lambda: _send_quietly(cu.sock, b"z" * 300000))
    sender.start()
    delivered = read_all(hu.sock, 20)
    sender.join()
    check(delivered is not None and len(delivered) == 262144,
          "exactly 262144 bytes delivered (%s)" % (None if delivered is None else len(delivered)))

    # A wrong token leaves the lease claimable; another connection's challenge is refused.
    host, hu = waiting_host("token", "127.0.17.1")
    wrong = Upgraded("controller", "127.0.17.2")
    wrong.sock.sendall(host.claim(wrong.claims, wrong.challenge, token=os.urandom(32)))
    check(read_message(wrong.sock) == UNAVAILABLE, "a wrong token is refused")
    stolen = Upgraded("controller", "127.0.17.3")
    stolen.sock.sendall(host.claim(stolen.claims, wrong.challenge))
    check(read_message(stolen.sock) == UNAVAILABLE, "another connection's challenge is refused")
    right = Upgraded("controller", "127.0.17.4")
    right.sock.sendall(host.claim(right.claims, right.challenge))
    check((read_message(hu.sock) or {}).get("status") == "ready", "the lease stayed claimable")
    check((read_message(right.sock) or {}).get("status") == "ready", "the right token pairs")

    # A host that sends a byte while waiting is dropped.
    host, hu = waiting_host("chatty", "127.0.18.1")
    hu.sock.sendall(b"x")
    check(read_all(hu.sock) == b"", "a host that sends while waiting is dropped without a reply")
    late = Upgraded("controller", "127.0.18.2")
    late.sock.sendall(host.claim(late.claims, late.challenge))
    check(read_message(late.sock) == UNAVAILABLE, "its lease is retired")

    # Per-peer limits from one address: 4 in the first exchange, 8 in all,
    # 32 attempts a minute.
    held = [Upgraded("controller", "127.0.19.1") for _ in range(4)]
    refused_before_upgrade(request_head("controller"), "127.0.19.1", "a fifth in its first exchange")
    for h in held:
        h.sock.close()
    time.sleep(0.5)
    waiting = [waiting_host("limit %d" % i, "127.0.20.1")[1] for i in range(4)]
    more = [Upgraded("controller", "127.0.20.1") for _ in range(4)]
    refused_before_upgrade(request_head("controller"), "127.0.20.1", "a ninth connection of one peer")
    for h in waiting + more:
        h.sock.close()
    for i in range(32):
        s = connect("127.0.21.1")
        s.sendall(b"GET /v2/pairing-rendezvous HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % PORT)
        read_all(s)
        s.close()
    s = connect("127.0.21.1")
    s.sendall(request_head("host"))
    got = read_all(s) or b""
    check(got.startswith(b"HTTP/1.1 503"), "the 33rd request of one peer within 60 s is refused")


def _send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


CODE_UNAVAILABLE = (b'{"version":1,"status":"unavailable","requestID":"","lookupHash":"","sealedInvitation":"",'
                    b'"expiresAtMilliseconds":0}')
ALIAS_REPLY_UNAVAILABLE = {"version": 1, "status": "unavailable", "requestID": "", "code": "",
                           "expiresAtMilliseconds": 0}
ALIAS_UNAVAILABLE = {"version": 1, "status": "unavailable", "requestID": "", "invitationCode": "",
                     "expiresAtMilliseconds": 0}
LOCATOR = "7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJW"


def read_body(sock):
    head = read_exactly(sock, 4)
    if head is None:
        return None
    return read_exactly(sock, struct.unpack(">I", head)[0])


def publish_code(host, local, lookup, sealed, expires=None):
    up = Upgraded("code-publisher", local)
    up.sock.sendall(host.code_publication(up.claims, up.challenge, lookup, sealed, expires))
    reply = read_message(up.sock)
    check(read_all(up.sock) == b"", "code-publisher: one answer, then closed")
    return reply


def resolve_code(local, lookup):
    """The raw envelope body."""
    up = Upgraded("code-reader", local)
    up.sock.sendall(frame(compact({"version": 1, "serviceID": up.claims["serviceID"],
                                   "serviceEpoch": up.claims["serviceEpoch"], "lookupHash": b64(lookup),
                                   "challenge": b64(up.challenge)})))
    body = read_body(up.sock)
    check(read_all(up.sock) == b"", "code-reader: one answer, then closed")
    return body


def publish_alias(host, local, lookup, locator):
    up = Upgraded("code-alias-publisher", local)
    up.sock.sendall(host.alias_publication(up.claims, up.challenge, lookup, locator))
    return read_message(up.sock)


def read_alias(local, code):
    up = Upgraded("code-alias-reader", local)
    up.sock.sendall(frame(compact({"version": 1, "serviceID": up.claims["serviceID"],
                                   "serviceEpoch": up.claims["serviceEpoch"], "code": code,
                                   "challenge": b64(up.challenge)})))
    return read_message(up.sock)


def scenario_codes():
    # Publish, then resolve twice identically.
    host, hu = waiting_host("code one", "127.0.60.1")
    lookup = os.urandom(32)
    sealed = os.urandom(28)
    reply = publish_code(host, "127.0.60.1", lookup, sealed)
    check(reply == {"version": 1, "status": "published", "requestID": host.request_id,
                    "deadlineMilliseconds": host.expires, "maximumBytes": 0}, "published (got %r)" % reply)
    first = resolve_code("127.0.60.2", lookup)
    second = resolve_code("127.0.60.3", lookup)
    envelope = json.loads(first) if first else {}
    check(first is not None and first == second, "two resolutions are identical")
    check(envelope.get("status") == "resolved" and envelope.get("requestID") == host.request_id
          and base64.b64decode(envelope.get("sealedInvitation", "")) == sealed
          and base64.b64decode(envelope.get("lookupHash", "")) == lookup
          and envelope.get("expiresAtMilliseconds") == host.expires, "the resolved envelope (got %r)" % envelope)
    again = publish_code(host, "127.0.60.1", os.urandom(32), sealed)
    check(again == UNAVAILABLE, "a second publication is refused")
    check(resolve_code("127.0.60.4", lookup) == first, "the first code keeps working")

    # Sealed sizes: 28 and 98332 accepted, 27 and 98333 refused; an expiry off by one.
    for i, (size, ok) in enumerate([(98332, True), (27, False), (98333, False)]):
        h, held = waiting_host("size %d" % size, "127.0.61.%d" % (i + 1))
        got = publish_code(h, "127.0.61.%d" % (i + 1), os.urandom(32), os.urandom(size))
        check((got or {}).get("status") == ("published" if ok else "unavailable"),
              "a sealed invitation of %d bytes (got %r)" % (size, got))
    h, held = waiting_host("expiry", "127.0.61.10")
    check(publish_code(h, "127.0.61.10", os.urandom(32), os.urandom(28), h.expires + 1) == UNAVAILABLE,
          "an expiry one off is refused")

    # The refusal envelope writes "" for its byte strings.
    check(resolve_code("127.0.62.1", os.urandom(32)) == CODE_UNAVAILABLE, "the exact refusal envelope")

    # After a claim, and after the host left, the code no longer resolves.
    cu = Upgraded("controller", "127.0.62.2")
    cu.sock.sendall(host.claim(cu.claims, cu.challenge))
    check((read_message(hu.sock) or {}).get("status") == "ready", "the code's lease is claimed")
    check(resolve_code("127.0.62.3", lookup) == CODE_UNAVAILABLE, "no resolution after the claim")
    gone, gu = waiting_host("code gone", "127.0.62.4")
    gone_lookup = os.urandom(32)
    check((publish_code(gone, "127.0.62.4", gone_lookup, os.urandom(40)) or {}).get("status") == "published",
          "published before leaving")
    gu.sock.close()
    time.sleep(0.3)
    check(resolve_code("127.0.62.5", gone_lookup) == CODE_UNAVAILABLE, "no resolution after the host left")

    # Aliases: refused locators, then one of 8 digits that resolves to the locator.
    # The host's connection is kept open by name: its session must stay waiting.
    ah, ahu = waiting_host("alias", "127.0.63.1")
    alookup = os.urandom(32)
    publish_code(ah, "127.0.63.1", alookup, os.urandom(28))
    for what, locator in [("ending in 1", LOCATOR[:-1] + "1"), ("holding I", "I" + LOCATOR[1:]),
                          ("holding L", "L" + LOCATOR[1:]), ("holding O", "O" + LOCATOR[1:]),
                          ("holding U", "U" + LOCATOR[1:]), ("in lower case", LOCATOR.lower())]:
        check(publish_alias(ah, "127.0.63.2", alookup, locator) == ALIAS_REPLY_UNAVAILABLE,
              "a locator %s is refused" % what)
    other = publish_alias(ah, "127.0.63.3", os.urandom(32), LOCATOR)
    check(other == ALIAS_REPLY_UNAVAILABLE, "an alias for another lookup hash is refused")
    alias = publish_alias(ah, "127.0.63.3", alookup, LOCATOR) or {}
    code = alias.get("code", "")
    check(alias.get("status") == "published" and len(code) == 8 and code.isdigit() and code.isascii()
          and alias.get("requestID") == ah.request_id and alias.get("expiresAtMilliseconds") == ah.expires,
          "an alias of 8 digits (got %r)" % alias)
    # From one address: 4 malformed reads and 4 good ones, then the 9th is refused.
    for _attempt in range(4):
        check(read_alias("127.0.64.1", code[:7]) == ALIAS_UNAVAILABLE, "a 7-digit alias is refused")
    for _attempt in range(4):
        got = read_alias("127.0.64.1", code) or {}
        check(got.get("status") == "resolved" and got.get("invitationCode") == LOCATOR
              and got.get("requestID") == ah.request_id and got.get("expiresAtMilliseconds") == ah.expires,
              "the alias resolves to the locator (got %r)" % got)
    check(read_alias("127.0.64.1", code) == ALIAS_UNAVAILABLE, "the 9th alias read from one address is refused")
    check((read_alias("127.0.64.2", code) or {}).get("status") == "resolved", "another address still reads")
    ahu.sock.close()


def scenario_idle():
    hu, cu, ready = pair("idle", "127.0.30.1", "127.0.30.2")
    claimed = now_ms()
    gone = read_all(hu.sock, 80)
    ended = now_ms()
    check(gone is not None, "an idle bridge ends")
    check(abs(ended - ready["deadlineMilliseconds"]) < 3000 and 57000 <= ended - claimed <= 63000,
          "about 60 s after the claim (%d ms)" % (ended - claimed))
    check(read_all(cu.sock, 5) is not None, "both sides closed")


def scenario_epoch(path):
    epoch = Upgraded("controller", "127.0.40.1").claims["serviceEpoch"]
    if os.path.exists(path):
        with open(path) as f:
            check(f.read() != epoch, "a new epoch after a restart")
    else:
        with open(path, "w") as f:
            f.write(epoch)


def scenario_shutdown(path):
    _, waiting = waiting_host("shutdown waiting", "127.0.50.1")
    hu, cu, _ = pair("shutdown bridge", "127.0.50.2", "127.0.50.3")
    with open(path, "w") as f:
        f.write("ready")
    for what, s in (("the waiting host", waiting.sock), ("the bridged host", hu.sock), ("the controller", cu.sock)):
        check(read_all(s, 20) is not None, "SIGTERM closes " + what)


def main():
    scenario = sys.argv[3]
    if scenario == "main":
        idle = threading.Thread(target=scenario_idle)
        idle.start()
        scenario_main()
        idle.join()
    elif scenario == "epoch":
        scenario_epoch(sys.argv[4])
    elif scenario == "shutdown":
        scenario_shutdown(sys.argv[4])
    elif scenario == "codes":
        scenario_codes()
    else:
        print("unknown scenario", scenario)
        return 2
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("rendezvous %s: all checks passed" % scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
