#!/usr/bin/python3
"""Peers of a "registration" service's inventory and STUN responders, written
apart from the server's code: devices signed with Python's cryptography
package (through control_client.py), inventory fixture files, and raw STUN
datagrams built with struct and zlib.crc32.

Usage:
  registration_client.py prepare STATE FIXTURE     a device, and a version 1 file with it as a legacy record
  registration_client.py heartbeat PORT CA STATE   its "leaseUpsert" and "leaseHeartbeat"
  registration_client.py migrated STATE FILE       the file is the version 2 form with the record moved
  registration_client.py lease PORT CA             a fresh device's "leaseUpsert"
  registration_client.py delete PORT CA            a fresh account deleted with "deleteAccount"
  registration_client.py stun PORT PORT2           the raw-datagram table and the rate limits
Prints one line per failed check and exits 1 when any failed.
"""
import base64
import hashlib
import json
import os
import socket
import stat
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control_client as cc  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

checks = cc.Checks()
check = checks.check


def private_bytes(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def save(path, device):
    state = {"account": cc.b64(private_bytes(device.account.key)), "device": cc.b64(private_bytes(device.key)),
             "claims": device.claims}
    with open(path, "w") as f:
        json.dump(state, f)


def load(path):
    state = json.load(open(path))
    account = cc.Account()
    account.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(state["account"]))
    pub = cc.raw_public(account.key)
    account.profile["accountID"] = hashlib.sha256(pub).hexdigest()
    account.profile["signingPublicKey"] = cc.b64(pub)
    device = cc.Device(account, state["claims"]["capabilities"], state["claims"]["deviceName"])
    device.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(state["device"]))
    device.claims = state["claims"]
    device.certificate = {"claims": device.claims,
                          "accountSignature": cc.b64(account.key.sign(cc.canonical_claims(device.claims)))}
    return device


def device_key(device):
    return hashlib.sha256(base64.b64decode(device.claims["deviceSigningPublicKey"])).hexdigest()


def account_key(device):
    return hashlib.sha256(device.account.id.lower().encode()).hexdigest()


LEGACY = {"firstSeen": 1700000000, "lastSeen": 1700000100}


def prepare(state, fixture):
    device = cc.Account().device(["controllable"], "Studio Mac")
    save(state, device)
    fd = os.open(fixture, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"version": 1, "devices": {device_key(device): LEGACY}}, f, indent=2)


def post_ok(client, body, what):
    s, _, answer = client.post(body)
    check(s == 200, "%s: %d %r" % (what, s, answer))
    return answer


def heartbeat(port, ca, state):
    device = load(state)
    client = cc.Client(port, ca)
    post_ok(client, cc.request(device, "leaseUpsert", device.id, life_ms=45000), "leaseUpsert")
    post_ok(client, cc.request(device, "leaseHeartbeat", device.id, life_ms=45000), "leaseHeartbeat")


def migrated(state, path):
    device = load(state)
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    check(mode == 0o600, "file mode %o" % mode)
    text = open(path, "rb").read()
    want = json.dumps({"version": 2, "devices": {}, "accounts": {account_key(device): {device_key(device): LEGACY}}},
                      separators=(",", ":")).encode()
    check(text == want, "migrated file: %r, want %r" % (text, want))


def lease(port, ca):
    device = cc.Account().device(["controllable"], "Office Mac")
    post_ok(cc.Client(port, ca), cc.request(device, "leaseUpsert", device.id), "fresh leaseUpsert")


def delete(port, ca):
    device = cc.Account().device(["controllable", "enrollmentAuthority"], "Studio Mac")
    client = cc.Client(port, ca)
    post_ok(client, cc.request(device, "leaseUpsert", device.id), "leaseUpsert before deletion")
    answer = post_ok(client, cc.request(device, "deleteAccount", device.id), "deleteAccount")
    check(isinstance(answer, dict) and answer.get("message") == "account deleted", "deletion answer %r" % answer)


# ---------------------------------------------------------------- STUN

COOKIE = 0x2112A442


def message(mtype, attrs=b"", tid=None):
    tid = tid or os.urandom(12)
    return struct.pack(">HHI", mtype, len(attrs), COOKIE) + tid + attrs


def attribute(atype, value):
    return struct.pack(">HH", atype, len(value)) + value + b"\0" * (-len(value) % 4)


def with_fingerprint(m, corrupt=False):
    patched = m[:2] + struct.pack(">H", len(m) - 20 + 8) + m[4:]
    crc = (zlib.crc32(patched) ^ 0x5354554E) & 0xFFFFFFFF
    if corrupt:
        crc ^= 1
    return patched + struct.pack(">HHI", 0x8028, 4, crc)


def udp(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    return s


def answers(sock, wait=0.3):
    got = []
    sock.settimeout(wait)
    while True:
        try:
            got.append(sock.recv(2048))
        except socket.timeout:
            return got


def valid_answer(data, request, sock):
    """Exactly a Binding success with the ID, the sender's XOR-MAPPED-ADDRESS
    and a FINGERPRINT that verifies, and nothing else."""
    if len(data) < 20:
        return False
    mtype, length, cookie = struct.unpack(">HHI", data[:8])
    if mtype != 0x0101 or cookie != COOKIE or length != len(data) - 20 or data[8:20] != request[8:20]:
        return False
    attrs, pos = [], 20
    while pos < len(data):
        atype, alen = struct.unpack(">HH", data[pos:pos + 4])
        attrs.append((atype, data[pos + 4:pos + 4 + alen], pos))
        pos += 4 + alen + (-alen % 4)
    if [a[0] for a in attrs] != [0x0020, 0x8028]:
        return False
    xor = attrs[0][1]
    family, xport = struct.unpack(">xBH", xor[:4])
    ip = bytes(b ^ k for b, k in zip(xor[4:8], struct.pack(">I", COOKIE)))
    host, port = sock.getsockname()
    if family != 1 or xport ^ (COOKIE >> 16) != port or socket.inet_ntoa(ip) != host:
        return False
    fp_at = attrs[1][2]
    crc = (zlib.crc32(data[:fp_at]) ^ 0x5354554E) & 0xFFFFFFFF
    return attrs[1][1] == struct.pack(">I", crc)


def stun(port, port2):
    server = ("127.0.0.1", port)
    binding = message(0x0001)
    padded = message(0x0001, attribute(0x8022, b"x" * (576 - 24)))
    cases = [
        ("19 bytes", binding[:19], False),
        ("20 bytes", message(0x0001), True),
        ("576 bytes", padded, True),
        ("577 bytes", padded + b"\0", False),
        ("a trailing byte", message(0x0001) + b"\0", False),
        ("a good FINGERPRINT", with_fingerprint(message(0x0001)), True),
        ("a bad FINGERPRINT", with_fingerprint(message(0x0001), corrupt=True), False),
        ("USERNAME", message(0x0001, attribute(0x0006, b"user:pass")), False),
        ("MESSAGE-INTEGRITY", message(0x0001, attribute(0x0008, b"\0" * 20)), False),
        ("an indication", message(0x0011), False),
        ("an Allocate", message(0x0003, attribute(0x0019, b"\x11\0\0\0")), False),
    ]
    sock = udp("127.0.0.20")
    for name, datagram, answered in cases:
        sock.sendto(datagram, server)
        got = answers(sock)
        if answered:
            check(len(got) == 1 and valid_answer(got[0], datagram, sock), "%s: want one answer, got %r" % (name, got))
        else:
            check(got == [], "%s: want no answer, got %r" % (name, got))

    # 33 at once from a fresh address: 32 answers, another address still answered.
    burst, other = udp("127.0.0.21"), udp("127.0.0.22")
    for _ in range(33):
        burst.sendto(message(0x0001), server)
    other.sendto(message(0x0001), server)
    started = time.monotonic()
    n = len(answers(burst))
    check(n == 32, "burst of 33: %d answers" % n)
    check(len(answers(other)) == 1, "another address during the burst")
    time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    for _ in range(25):
        burst.sendto(message(0x0001), server)
    n = len(answers(burst))
    check(16 <= n <= 18, "a second later: %d answers, want about 16" % n)

    # The second listener rations apart.
    twice = udp("127.0.0.23")
    for target in (server, ("127.0.0.1", port2)):
        for _ in range(32):
            twice.sendto(message(0x0001), target)
        n = len(answers(twice))
        check(n == 32, "32 to port %d: %d answers" % (target[1], n))


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "prepare":
        prepare(*args)
    elif what == "heartbeat":
        heartbeat(int(args[0]), args[1], args[2])
    elif what == "migrated":
        migrated(*args)
    elif what == "lease":
        lease(int(args[0]), args[1])
    elif what == "delete":
        delete(int(args[0]), args[1])
    elif what == "stun":
        stun(int(args[0]), int(args[1]))
    else:
        sys.exit("unknown step %r" % what)
    if checks.failed:
        print("%s: %d passed, %d failed" % (what, checks.passed, checks.failed), flush=True)
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
