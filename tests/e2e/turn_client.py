#!/usr/bin/python3
"""A small TURN client over UDP written apart from the server's code: STUN
messages, long-term credentials (MD5 key, MESSAGE-INTEGRITY, FINGERPRINT),
Allocate with any REQUESTED-TRANSPORT, Refresh, CreatePermission,
ChannelBind, Send indications and ChannelData. It sends what
turnutils_uclient cannot: a TCP transport, a Refresh with a stale username,
and allocations from sources of its own choosing.
"""
import binascii
import hashlib
import hmac
import os
import socket
import struct

COOKIE = 0x2112A442

BINDING, ALLOCATE, REFRESH, SEND, DATA, CREATE_PERMISSION, CHANNEL_BIND = 1, 3, 4, 6, 7, 8, 9
REQUEST, INDICATION, SUCCESS, ERROR = 0, 1, 2, 3

USERNAME, MESSAGE_INTEGRITY, ERROR_CODE = 0x0006, 0x0008, 0x0009
CHANNEL_NUMBER, LIFETIME, XOR_PEER_ADDRESS, DATA_ATTR = 0x000C, 0x000D, 0x0012, 0x0013
REALM, NONCE, XOR_RELAYED_ADDRESS, REQUESTED_TRANSPORT = 0x0014, 0x0015, 0x0016, 0x0019
XOR_MAPPED_ADDRESS, FINGERPRINT = 0x0020, 0x8028

UDP, TCP = 17, 6


def message_type(method, cls):
    return (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | \
        ((cls & 1) << 4) | ((cls & 2) << 7)


def split_type(t):
    method = (t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80)
    cls = ((t >> 4) & 1) | ((t >> 7) & 2)
    return method, cls


def xor_address(ip, port):
    packed = socket.inet_aton(ip)
    x = bytes(a ^ b for a, b in zip(packed, struct.pack("!I", COOKIE)))
    return struct.pack("!BBH", 0, 1, port ^ (COOKIE >> 16)) + x


def parse_xor_address(value):
    _, family, xport = struct.unpack("!BBH", value[:4])
    if family != 1:
        return None
    ip = bytes(a ^ b for a, b in zip(value[4:8], struct.pack("!I", COOKIE)))
    return socket.inet_ntoa(ip), xport ^ (COOKIE >> 16)


def long_term_key(username, realm, password):
    return hashlib.md5(("%s:%s:%s" % (username, realm, password)).encode()).digest()


class Message:
    def __init__(self, method, cls, txid, attrs):
        self.method, self.cls, self.txid, self.attrs = method, cls, txid, attrs

    def get(self, kind):
        for k, v in self.attrs:
            if k == kind:
                return v
        return None

    def error(self):
        """(code, reason) of an error answer, else (0, "")."""
        v = self.get(ERROR_CODE)
        if v is None or len(v) < 4:
            return 0, ""
        return v[2] * 100 + v[3], v[4:].decode("utf-8", "replace")


def encode(method, cls, txid, attrs, key=None):
    body = b""
    for kind, value in attrs:
        body += struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)

    def header(length):
        return struct.pack("!HHI", message_type(method, cls), length, COOKIE) + txid

    if key is not None:
        mac = hmac.new(key, header(len(body) + 24) + body, hashlib.sha1).digest()
        body += struct.pack("!HH", MESSAGE_INTEGRITY, 20) + mac
    crc = (binascii.crc32(header(len(body) + 8) + body) ^ 0x5354554E) & 0xFFFFFFFF
    body += struct.pack("!HHI", FINGERPRINT, 4, crc)
    return header(len(body)) + body


def decode(data):
    if len(data) < 20:
        return None
    t, length, cookie = struct.unpack("!HHI", data[:8])
    if cookie != COOKIE or t & 0xC000 or len(data) < 20 + length:
        return None
    attrs, at = [], 20
    while at + 4 <= 20 + length:
        kind, size = struct.unpack("!HH", data[at:at + 4])
        attrs.append((kind, data[at + 4:at + 4 + size]))
        at += 4 + size + (-size % 4)
    method, cls = split_type(t)
    return Message(method, cls, data[8:20], attrs)


class TurnClient:
    """One client 5-tuple: a UDP socket bound to `source` (an address of
    127.0.0.0/8, port 0 unless given), or another client's socket (`share`,
    with its nonce), talking to the server at `server`."""

    def __init__(self, server, username, password, source=("127.0.0.1", 0), timeout=2.0, share=None):
        self.server = server
        self.username, self.password = username, password
        if share is None:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(source)
            self.sock.settimeout(timeout)
        else:
            self.sock = share.sock
        self.realm = share.realm if share else None
        self.nonce = share.nonce if share else None
        self.relayed = None
        self.pending = []  # datagrams that came in while waiting for an answer

    def close(self):
        self.sock.close()

    @property
    def source(self):
        return self.sock.getsockname()

    def exchange(self, raw, txid):
        for _ in range(3):
            self.sock.sendto(raw, self.server)
            try:
                while True:
                    data, _ = self.sock.recvfrom(65536)
                    m = decode(data)
                    if m is not None and m.txid == txid:
                        return m
                    self.pending.append(data)
            except socket.timeout:
                continue
        return None

    def request(self, method, attrs, authenticate=True):
        """Sends the request, answering a 401 or 438 with the realm and nonce
        it gives once. Returns the answer (None after three silent tries)."""
        for _ in range(2):
            txid = os.urandom(12)
            full = list(attrs)
            key = None
            if authenticate and self.nonce is not None:
                full += [(USERNAME, self.username.encode()), (REALM, self.realm), (NONCE, self.nonce)]
                key = long_term_key(self.username, self.realm.decode(), self.password)
            m = self.exchange(encode(method, REQUEST, txid, full, key), txid)
            if m is None or m.cls != ERROR or not authenticate:
                return m
            code, _ = m.error()
            fresh = m.get(NONCE)
            if code in (401, 438) and fresh is not None and (fresh != self.nonce or key is None):
                self.nonce = fresh
                self.realm = m.get(REALM) or self.realm
                continue
            return m
        return m

    def fetch_nonce(self):
        """An unauthenticated Allocate, for the realm and nonce of its 401:
        the next authenticated request then takes one round trip."""
        txid = os.urandom(12)
        m = self.exchange(encode(ALLOCATE, REQUEST, txid, [(REQUESTED_TRANSPORT, struct.pack("!B3x", UDP))]), txid)
        if m is not None and m.get(NONCE) is not None:
            self.nonce, self.realm = m.get(NONCE), m.get(REALM)
        return m

    def allocate(self, transport=UDP, lifetime=None):
        attrs = [(REQUESTED_TRANSPORT, struct.pack("!B3x", transport))]
        if lifetime is not None:
            attrs.append((LIFETIME, struct.pack("!I", lifetime)))
        m = self.request(ALLOCATE, attrs)
        if m is not None and m.cls == SUCCESS and m.get(XOR_RELAYED_ADDRESS):
            self.relayed = parse_xor_address(m.get(XOR_RELAYED_ADDRESS))
        return m

    def refresh(self, lifetime):
        return self.request(REFRESH, [(LIFETIME, struct.pack("!I", lifetime))])

    def permit(self, peer):
        return self.request(CREATE_PERMISSION, [(XOR_PEER_ADDRESS, xor_address(peer[0], peer[1]))])

    def bind_channel(self, channel, peer):
        return self.request(CHANNEL_BIND, [(CHANNEL_NUMBER, struct.pack("!H2x", channel)),
                                           (XOR_PEER_ADDRESS, xor_address(peer[0], peer[1]))])

    def send_indication(self, peer, data):
        attrs = [(XOR_PEER_ADDRESS, xor_address(peer[0], peer[1])), (DATA_ATTR, data)]
        self.sock.sendto(encode(SEND, INDICATION, os.urandom(12), attrs), self.server)

    def send_channel(self, channel, data):
        self.sock.sendto(struct.pack("!HH", channel, len(data)) + data + b"\0" * (-len(data) % 4), self.server)

    def receive(self):
        """The next relayed datagram: (peer or channel, payload), or None on a time-out."""
        try:
            data = self.pending.pop(0) if self.pending else self.sock.recvfrom(65536)[0]
        except socket.timeout:
            return None
        if len(data) >= 4 and 0x40 <= data[0] <= 0x7F:
            channel, size = struct.unpack("!HH", data[:4])
            return channel, data[4:4 + size]
        m = decode(data)
        if m is not None and m.method == DATA and m.cls == INDICATION:
            return parse_xor_address(m.get(XOR_PEER_ADDRESS)), m.get(DATA_ATTR)
        return None, data


def describe(m):
    """A short text of an answer, for failure messages."""
    if m is None:
        return "no answer"
    if m.cls == SUCCESS:
        return "success"
    code, reason = m.error()
    return "error %d %r" % (code, reason)
