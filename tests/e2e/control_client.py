#!/usr/bin/python3
"""A control API client written apart from the server's code: it builds
accounts, membership certificates and signed control requests itself and
talks to a running relay over HTTPS.

Usage: control_client.py PORT CA_FILE SCENARIO [LOG_FILE]
Scenarios: flow, admission, deletion here; fuzz in control_fuzz.py;
requests to an independent relay (host-issued grant and bearer access key)
are built by relay_node_request and bearer, and driven in turn_relay.py;
invitations, grants across accounts and reverse control in
invitation_scenarios.py;
revocation and deletion across a restart in control_persistence.py; the
customer database's recording in control_management.py; the account-deletion
endpoint in account_deletion_client.py. Prints
one line per check and exits 1 when any check failed.
"""
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import sys
import threading
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

WAIT_HEADER = "X-VeltHarrow-Control-Wait-Milliseconds"


def b64(data):
    return base64.b64encode(data).decode()


def now_ms():
    return int(time.time() * 1000)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def canonical_claims(claims):
    """Sorted keys, compact, no HTML escaping, sorted capabilities (null when
    empty), U+2028/U+2029 escaped and every "/" written as "\\/"."""
    c = dict(claims)
    c["capabilities"] = sorted(c["capabilities"]) or None
    text = json.dumps(c, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return text.replace("/", "\\/").encode()


class Account:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        pub = raw_public(self.key)
        self.profile = {
            "version": 1,
            "accountID": hashlib.sha256(pub).hexdigest(),
            "signingPublicKey": b64(pub),
            "createdAtMilliseconds": 1700000000000,
            "registrationState": "registered",
        }

    @property
    def id(self):
        return self.profile["accountID"]

    def device(self, capabilities, name):
        return Device(self, capabilities, name)


class Device:
    def __init__(self, account, capabilities, name):
        self.account = account
        self.key = Ed25519PrivateKey.generate()
        self.claims = {
            "version": 1,
            "accountID": account.id,
            "deviceID": str(uuid.uuid4()).upper(),  # identifiers compare without case
            "deviceName": name,
            "deviceSigningPublicKey": b64(raw_public(self.key)),
            "capabilities": capabilities,
            "issuedAtMilliseconds": 1700000000000,
            "serialNumber": str(uuid.uuid4()),
        }
        self.certificate = {
            "claims": self.claims,
            "accountSignature": b64(account.key.sign(canonical_claims(self.claims))),
        }

    @property
    def id(self):
        return self.claims["deviceID"]


def signing_payload(r):
    def low(name):
        return (r.get(name) or "").lower() or "none"

    ids = ",".join(sorted(i.lower() for i in r.get("messageIDs") or [])) or "none"
    payload = base64.b64decode(r["payload"]) if r.get("payload") else b""
    lines = [
        "VeltHarrowControl/v2",
        r["operation"],
        r["account"]["accountID"],
        r["deviceCertificate"]["claims"]["deviceID"].lower(),
        r["hostDeviceID"].lower(),
        low("exchangeID"),
        low("messageID"),
        ids,
        low("recipientDeviceID"),
        str(r["expiresAtMilliseconds"]),
        hashlib.sha256(payload).hexdigest(),
        low("targetDeviceID"),
        low("targetMembershipSerialNumber"),
        str(r.get("directProbeElapsedMilliseconds", 0)),
        str(r.get("directProbeCount", 0)),
        str(r["issuedAtMilliseconds"]),
        r["nonce"],
    ]
    return "\n".join(lines).encode()


def request(device, operation, host_id, life_ms=60000, issued=None, **fields):
    issued = now_ms() if issued is None else issued
    r = {
        "version": 2,
        "operation": operation,
        "account": device.account.profile,
        "deviceCertificate": device.certificate,
        "hostDeviceID": host_id,
    }
    for name in ("exchangeID", "messageID", "messageIDs", "recipientDeviceID"):
        if name in fields:
            r[name] = fields.pop(name)
    r["expiresAtMilliseconds"] = issued + life_ms
    if "payload" in fields:
        r["payload"] = b64(fields.pop("payload"))
    for name in ("targetDeviceID", "targetMembershipSerialNumber", "directProbeElapsedMilliseconds",
                 "directProbeCount"):
        if name in fields:
            r[name] = fields.pop(name)
    assert not fields, fields
    r["issuedAtMilliseconds"] = issued
    r["nonce"] = b64(os.urandom(32))
    r["signature"] = b64(device.key.sign(signing_payload(r)))
    return r


def grant_signing_payload(claims):
    """The 13 lines (14 for a host-issued grant) a control grant's signature covers."""
    lines = ["VeltHarrowControlGrant/v1", str(claims["version"]), claims["grantID"].lower(), claims["serviceID"],
             claims["ownerAccountID"], claims["controllerAccountID"], claims["controllerDeviceID"].lower(),
             claims["controllerMembershipSerialNumber"].lower(), claims["targetHostDeviceID"].lower(),
             claims["targetHostMembershipSerialNumber"].lower(), claims["lifetime"],
             str(claims["issuedAtMilliseconds"]), str(claims.get("expiresAtMilliseconds") or 0)]
    if claims.get("issuer") == "targetHost":
        lines.append("targetHost")
    return "\n".join(lines).encode()


def grant(service_id, host, ctl, issuer="targetHost", lifetime="untilRevoked", issued=None, expires=None):
    """A delegated authorization for `ctl` on `host`: signed by the host's
    device key (issuer "targetHost") or by the host's account key (issuer
    "accountOwner")."""
    claims = {
        "version": 1, "issuer": issuer, "grantID": str(uuid.uuid4()).upper(), "serviceID": service_id,
        "ownerAccountID": host.account.id, "controllerAccountID": ctl.account.id,
        "controllerDeviceID": ctl.id, "controllerMembershipSerialNumber": ctl.claims["serialNumber"],
        "targetHostDeviceID": host.id, "targetHostMembershipSerialNumber": host.claims["serialNumber"],
        "lifetime": lifetime, "issuedAtMilliseconds": now_ms() if issued is None else issued,
    }
    if expires is not None:
        claims["expiresAtMilliseconds"] = expires
    signer = host.key if issuer == "targetHost" else host.account.key
    return {
        "ownerAccount": host.account.profile, "controllerAccount": ctl.account.profile,
        "controllerCertificate": ctl.certificate, "targetHostCertificate": host.certificate,
        "grant": {"claims": claims, "ownerSignature": b64(signer.sign(grant_signing_payload(claims)))},
    }


def authorization_digest(proof):
    """Hex SHA-256 naming a whole proof: the 18th line of a delegated request's signing payload."""
    def signature_digest(certificate):
        return b64(hashlib.sha256(base64.b64decode(certificate["accountSignature"])).digest())

    g = proof["grant"]
    binding = hashlib.sha256(b"VeltHarrowControlGrantBinding/v1\n" + grant_signing_payload(g["claims"]) + b"\n" +
                             g["ownerSignature"].encode()).digest()
    controller, host = proof["controllerCertificate"], proof["targetHostCertificate"]
    lines = ["VeltHarrowDelegatedAuthorization/v1", proof["ownerAccount"]["accountID"],
             proof["controllerAccount"]["accountID"], controller["claims"]["deviceID"].lower(),
             controller["claims"]["serialNumber"].lower(), signature_digest(controller),
             host["claims"]["deviceID"].lower(), host["claims"]["serialNumber"].lower(), signature_digest(host),
             b64(binding)]
    return hashlib.sha256("\n".join(lines).encode()).hexdigest()


def delegated(device, operation, host_id, proof, **fields):
    """A request of `device` under the grant `proof`, signed with its 18th line."""
    r = request(device, operation, host_id, **fields)
    r["delegatedAuthorization"] = proof
    r["signature"] = b64(device.key.sign(signing_payload(r) + b"\n" + authorization_digest(proof).encode()))
    return r


def relay_node_request(ctl, host, operation, service_id, **fields):
    """A request to an independent relay ("relay" role): `ctl` acts on
    `host` under the host's own grant (issuer "targetHost") for the service
    `service_id`, signed over the proof's digest."""
    return delegated(ctl, operation, host.id, grant(service_id, host, ctl, issuer="targetHost"), **fields)


def bearer(access_key):
    """The Authorization header that presents a relay access key."""
    return {"Authorization": "Bearer " + access_key}


def write_access_keys(path, access_keys):
    """An owner-only relay access key file naming each key by its SHA-256."""
    doc = {"version": 1, "keys": [{"id": "e2e-%d" % i, "sha256": hashlib.sha256(k.encode()).hexdigest(),
                                   "enabled": True} for i, k in enumerate(access_keys)]}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(doc, f)


def self_request(device, operation, record=None):
    """An invitation or reverse-control request: the device names itself as
    host and carries the operation's record as its JSON payload."""
    fields = {} if record is None else {"payload": json.dumps(record).encode()}
    return request(device, operation, device.id, **fields)


def service_id_of(service_info_path):
    """The service ID: hex SHA-256 of the public key of the service's signing seed."""
    seed = base64.b64decode(json.load(open(service_info_path))["signingPrivateKeyBase64"])[:32]
    return hashlib.sha256(raw_public(Ed25519PrivateKey.from_private_bytes(seed))).hexdigest()


class Client:
    def __init__(self, port, ca_file, source=None):
        self.port = port
        self.source = source  # a loopback address of its own, for the per-address limits
        self.ca_file = ca_file
        self.context = ssl.create_default_context(cafile=ca_file)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_3
        self.conn = None

    def connect(self):
        return http.client.HTTPSConnection("localhost", self.port, context=self.context, timeout=30,
                                           source_address=(self.source, 0) if self.source else None)

    def post(self, body, headers=None, conn=None):
        """Returns (status, headers, parsed JSON or raw text)."""
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        own = conn is None
        if own:
            if self.conn is None:
                self.conn = self.connect()
            conn = self.conn
        try:
            conn.request("POST", "/v2/control", body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
        except (http.client.HTTPException, OSError):
            if own:
                self.conn.close()
                self.conn = None
            raise
        if own and resp.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = data
        return resp.status, resp, parsed

    def get(self, path):
        conn = self.connect()
        conn.request("GET", path)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL:", what, flush=True)

    def refusal(self, got, status, message, what, retry_after=None):
        s, resp, body = got
        ok = s == status and isinstance(body, dict) and body.get("message") == message and \
            body.get("accepted") is False and body.get("version") == 2 and "clientPolicy" not in body
        ok = ok and resp.getheader("Retry-After") == retry_after
        self.check(ok, "%s: want %d %r Retry-After %r, got %d %r Retry-After %r" % (
            what, status, message, retry_after, s, body, resp.getheader("Retry-After")))


def fresh_peer_budget():
    # The per-peer bucket holds 60 and refills 20 a second.
    time.sleep(3.2)


def scenario_flow(client, c, log_file):
    owner = Account()
    host = owner.device(["controllable"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")

    s, _, body = client.post(request(host, "leaseUpsert", host.id, life_ms=60000))
    c.check(s == 200 and body["accepted"] and body["presence"]["online"], "leaseUpsert: %d %r" % (s, body))
    s, _, body = client.post(request(host, "leaseHeartbeat", host.id, life_ms=45000))
    c.check(s == 200 and body["presence"]["online"], "leaseHeartbeat: %d %r" % (s, body))

    s, _, body = client.post(request(ctl, "queryPresence", host.id))
    c.check(s == 200 and body["presence"]["online"] and body["presence"]["deviceName"] == "Studio Mac" and
            body["presence"]["hostDeviceID"] == host.id.lower(), "queryPresence: %d %r" % (s, body))

    # The host long-polls on its own connection; the controller's offer wakes it.
    exchange = str(uuid.uuid4())
    result = {}

    def poll():
        conn = client.connect()
        try:
            result["answer"] = client.post(request(host, "fetchDescriptions", host.id,
                                                   recipientDeviceID=host.id),
                                           headers={WAIT_HEADER: " 5000 "}, conn=conn)
        finally:
            result["at"] = time.monotonic()
            conn.close()

    poller = threading.Thread(target=poll)
    poller.start()
    time.sleep(0.5)  # the poll is waiting by now
    offer_id = str(uuid.uuid4())
    offer = request(ctl, "publishDescription", host.id, exchangeID=exchange, messageID=offer_id,
                    recipientDeviceID=host.id, payload=b"offer-sdp")
    s, _, offer_answer = client.post(offer)
    published = time.monotonic()
    c.check(s == 200 and offer_answer["accepted"], "publish offer: %d %r" % (s, offer_answer))
    poller.join(10)
    s, _, body = result.get("answer", (0, None, None))
    wake_ms = (result.get("at", 0) - published) * 1000
    c.check(s == 200 and body.get("message") == "mailbox" and len(body.get("descriptions") or []) == 1 and
            body["descriptions"][0]["messageID"] == offer_id and
            base64.b64decode(body["descriptions"][0]["payload"]) == b"offer-sdp",
            "long-polled fetch: %d %r" % (s, body))
    # Woken by the publish, far from the 5 s time-out.
    c.check(wake_ms < 2000, "long poll woke %.1f ms after the publish" % wake_ms)
    print("long-poll wake after publish: %.1f ms" % wake_ms, flush=True)

    # The host answers; the controller fetches and both acknowledge.
    answer_id = str(uuid.uuid4())
    s, _, body = client.post(request(host, "publishDescription", host.id, exchangeID=exchange, messageID=answer_id,
                                     recipientDeviceID=ctl.id, payload=b"answer-sdp"))
    c.check(s == 200, "publish answer: %d %r" % (s, body))
    s, _, body = client.post(request(ctl, "fetchDescriptions", host.id, recipientDeviceID=ctl.id, exchangeID=exchange))
    c.check(s == 200 and [d["messageID"] for d in body.get("descriptions") or []] == [answer_id],
            "controller fetch: %d %r" % (s, body))
    for dev, mid in ((host, offer_id), (ctl, answer_id)):
        s, _, body = client.post(request(dev, "acknowledgeMessages", host.id, recipientDeviceID=dev.id,
                                         messageIDs=[mid.upper()]))
        c.check(s == 200 and body["accepted"], "acknowledge: %d %r" % (s, body))
        s, _, body = client.post(request(dev, "fetchDescriptions", host.id, recipientDeviceID=dev.id))
        c.check(s == 200 and not body.get("descriptions"), "mailbox empty after acknowledge: %r" % body)

    # A long poll on an empty mailbox ends with the time-out: 200, "mailbox", no descriptions.
    started = time.monotonic()
    s, _, body = client.post(request(host, "fetchDescriptions", host.id, recipientDeviceID=host.id),
                             headers={WAIT_HEADER: "1000"})
    waited = time.monotonic() - started
    c.check(s == 200 and body.get("message") == "mailbox" and "descriptions" not in body and waited >= 0.9 and
            body["serverTimeMilliseconds"] >= now_ms() - 2000, "timed-out long poll: %d %r after %.2fs" % (s, body, waited))

    # A client that leaves during a long poll gets nothing and harms nothing.
    raw = socket.create_connection(("127.0.0.1", client.port))
    tls = client.context.wrap_socket(raw, server_hostname="localhost")
    body_bytes = json.dumps(request(host, "fetchDescriptions", host.id, recipientDeviceID=host.id)).encode()
    tls.sendall(b"POST /v2/control HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                (WAIT_HEADER + ": 20000\r\nContent-Length: %d\r\n\r\n" % len(body_bytes)).encode() + body_bytes)
    time.sleep(0.3)
    tls.close()

    # A replayed request gets its first answer; a reused nonce with other content is refused.
    first = request(ctl, "queryPresence", host.id)
    s1, _, b1 = client.post(first)
    time.sleep(0.05)
    s2, _, b2 = client.post(first)
    c.check(s1 == 200 and s2 == 200 and b1 == b2, "replay gets the first answer: %r / %r" % (b1, b2))
    s, _, body = client.post(offer)
    c.check(s == 200 and body == offer_answer, "replayed publish gets the first answer: %d %r" % (s, body))
    other = request(ctl, "queryPresence", host.id, life_ms=30000)
    other["nonce"] = first["nonce"]
    other["signature"] = b64(ctl.key.sign(signing_payload(other)))
    c.refusal(client.post(other), 409, "request conflict", "reused nonce")

    # A relay allocation for the leased host (checked in depth by relay_allocation.py).
    s, _, body = client.post(request(ctl, "allocateRelay", host.id, exchangeID=str(uuid.uuid4()),
                                     directProbeElapsedMilliseconds=2000, directProbeCount=2))
    c.check(s == 200 and body.get("message") == "relay allocated" and body.get("relayAllocation"),
            "allocateRelay: %d %r" % (s, body))

    # Long-poll header rules.
    for value in ("0", "20001", "5s", "-1", "+5", "1e3", "007000000"):
        c.refusal(client.post(request(host, "fetchDescriptions", host.id, recipientDeviceID=host.id),
                              headers={WAIT_HEADER: value}), 400, "invalid mailbox wait", "wait %r" % value)
    c.refusal(client.post(request(host, "leaseHeartbeat", host.id, life_ms=45000), headers={WAIT_HEADER: "100"}),
              400, "invalid mailbox wait", "wait on leaseHeartbeat")
    s, _, body = client.post(request(host, "leaseHeartbeat", host.id, life_ms=45000), headers={WAIT_HEADER: "   "})
    c.check(s == 200, "blank wait header ignored: %d %r" % (s, body))

    # Envelope refusals.
    tampered = request(ctl, "queryPresence", host.id)
    sig = bytearray(base64.b64decode(tampered["signature"]))
    sig[5] ^= 0x40
    tampered["signature"] = b64(bytes(sig))
    c.refusal(client.post(tampered), 401, "authentication rejected", "tampered signature")
    c.refusal(client.post(request(ctl, "queryPresence", host.id, issued=now_ms() - 121000, life_ms=60000 + 121000)),
              401, "authentication rejected", "stale clock")
    c.refusal(client.post(request(ctl, "noSuchOperation", host.id)), 401, "authentication rejected",
              "unknown operation")
    # Times past the server clock's range are outside the window, never converted into the clock.
    for issued in (11767225600000, 2 ** 64 - 1 - 60000):
        c.refusal(client.post(request(ctl, "queryPresence", host.id, issued=issued)), 401,
                  "authentication rejected", "issued at %d" % issued)
    report = {"version": 1, "startedAtMilliseconds": 2 ** 64 - 1001, "endedAtMilliseconds": 2 ** 64 - 1,
              "result": "completed", "pathSwitchCount": 0,
              "segments": [{"path": "localDirect", "durationMilliseconds": 1000, "bytesSent": 0, "bytesReceived": 0,
                            "averageBitrateBitsPerSecond": 0, "p95BitrateBitsPerSecond": 0}]}
    c.refusal(client.post(request(ctl, "reportSession", host.id, exchangeID=str(uuid.uuid4()),
                                  payload=json.dumps(report).encode())),
              401, "authentication rejected", "session report ending at 2^64-1")
    c.refusal(client.post(request(ctl, "leaseUpsert", host.id)), 401, "authentication rejected",
              "lease from a controller for another host")

    # Role: deleteAccount needs a "combined" service, which this is; a
    # registration-only operation set is tested by the unit tests.

    # Audit lines carry hashes, never identifiers.
    if log_file:
        time.sleep(0.2)
        log = open(log_file, encoding="utf-8", errors="replace").read()
        audits = [json.loads(l.split(" ", 2)[2]) for l in log.splitlines() if '"event":"control_request"' in l]
        c.check(len(audits) > 10, "audit lines written: %d" % len(audits))
        want = hashlib.sha256(owner.id.encode()).hexdigest()[:12]
        c.check(any(a["accountHash"] == want and a["result"] == "ok" for a in audits), "audit hash of the account")
        c.check(any(a["result"] == "authentication" and not a["accepted"] for a in audits), "authentication audit")
        c.check(any(a["result"] == "mailbox-wait" for a in audits), "mailbox-wait audit")
        c.check(any(a["result"] == "replay-conflict" for a in audits), "replay-conflict audit")
        c.check(all(list(a.keys()) == ["event", "operation", "accountHash", "deviceHash", "accepted", "result",
                                       "latencyMs"] for a in audits), "audit member order")
        for secret in (owner.id, host.id, host.id.lower(), ctl.id.lower()):
            c.check(secret not in log, "identifier in the log: %s" % secret)


def scenario_admission(client, c, log_file):
    owner = Account()
    host = owner.device(["controllable"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")
    good = json.dumps(request(ctl, "queryPresence", host.id)).encode()

    c.refusal(client.post(good, headers={"Content-Type": "text/plain"}), 415, "JSON required", "text/plain")
    c.refusal(client.post(good, headers={"Content-Type": None}), 415, "JSON required", "no Content-Type")
    s, _, body = client.post(json.dumps(request(ctl, "queryPresence", host.id)).encode(),
                             headers={"Content-Type": " Application/JSON ; charset=utf-8"})
    c.check(s == 200, "media type with parameters and capitals: %d %r" % (s, body))

    over = good[:-1] + b" " * (98305 - len(good)) + b"}"
    c.check(len(over) == 98305, "oversized body length")
    c.refusal(client.post(over), 400, "invalid request", "body one byte over the bound")
    fresh = json.dumps(request(ctl, "queryPresence", host.id)).encode()
    at_bound = fresh[:-1] + b" " * (98304 - len(fresh)) + b"}"
    s, _, body = client.post(at_bound)
    c.check(s == 200 and len(at_bound) == 98304, "body of exactly the bound: %d %r" % (s, body))
    c.refusal(client.post(good + b" " + good), 400, "invalid request", "two JSON values")
    doc = request(ctl, "queryPresence", host.id)
    doc["extra"] = 1
    c.refusal(client.post(doc), 400, "invalid request", "unknown member")
    c.refusal(client.post(b"[]"), 400, "invalid request", "array body")
    # Member names without regard to case, and the last repeat wins.
    doc = request(ctl, "queryPresence", host.id)
    text = json.dumps(doc).replace('"operation"', '"OPERATION"', 1)
    text = text[:-1] + ', "Version": 2}'
    s, _, body = client.post(text.encode())
    c.check(s == 200, "case-insensitive member names: %d %r" % (s, body))

    # Per-device limit: capacity 20, 4 a second.
    statuses = []
    for _ in range(26):
        got = client.post(request(ctl, "queryPresence", host.id))
        statuses.append(got[0])
        if got[0] == 429:
            c.refusal(got, 429, "rate limited", "device limit", retry_after="1")
            break
    c.check(statuses[-1] == 429 and statuses.count(200) >= 15, "device limit reached: %r" % statuses)
    fresh_peer_budget()

    # Per-peer limit: capacity 60, 20 a second; refused before the body is read.
    # Six connections at once drain the bucket faster than it refills, however
    # slowly one request runs on a loaded machine.
    statuses, limited, lock = [], [], threading.Lock()

    def drain():
        own = Client(client.port, None)
        own.context = client.context
        for _ in range(60):
            with lock:
                if limited:
                    return
            got = own.post(b"x", headers={"Content-Type": "text/plain"})
            with lock:
                statuses.append(got[0])
                if got[0] == 429:
                    limited.append(got)

    drainers = [threading.Thread(target=drain) for _ in range(6)]
    for t in drainers:
        t.start()
    for t in drainers:
        t.join(60)
    if limited:
        c.refusal(limited[0], 429, "rate limited", "peer limit", retry_after="1")
    c.check(limited and statuses.count(415) >= 55 and set(statuses) <= {415, 429},
            "peer limit reached after %d: %r" % (len(statuses), statuses))
    fresh_peer_budget()


def scenario_deletion(client, c, log_file):
    owner = Account()
    host = owner.device(["controllable", "enrollmentAuthority"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")
    s, _, body = client.post(request(host, "leaseUpsert", host.id))
    c.check(s == 200, "lease before deletion: %d" % s)
    # Only an enrollment authority deletes.
    c.refusal(client.post(request(ctl, "deleteAccount", ctl.id)), 401, "authentication rejected",
              "deletion by a controller")
    s, _, body = client.post(request(host, "deleteAccount", host.id))
    receipt = body.get("accountDeletion") if isinstance(body, dict) else None
    c.check(s == 200 and body["message"] == "account deleted" and receipt and receipt["version"] == 1 and
            len(receipt["receiptID"]) == 64 and receipt["completedAtMilliseconds"] >= receipt["tombstoneAtMilliseconds"]
            and body["serverTimeMilliseconds"] >= receipt["completedAtMilliseconds"], "deleteAccount: %d %r" % (s, body))
    c.refusal(client.post(request(ctl, "queryPresence", host.id)), 410, "account deleted", "after deletion")
    c.refusal(client.post(request(host, "leaseHeartbeat", host.id, life_ms=45000)), 410, "account deleted",
              "lease after deletion")
    s, _, again = client.post(request(host, "deleteAccount", host.id))
    c.check(s == 200 and again.get("accountDeletion") == receipt, "repeated deletion keeps the receipt: %r" % again)


def main():
    port, ca_file, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    log_file = sys.argv[4] if len(sys.argv) > 4 else None
    client = Client(port, ca_file)
    c = Checks()
    # The scenario modules import this one by name; share this instance.
    sys.modules.setdefault("control_client", sys.modules[__name__])
    import account_deletion_client
    import control_fuzz
    import control_management
    import control_persistence
    import invitation_scenarios
    import usage_scenarios
    for module in (sys.modules[__name__], control_fuzz, control_persistence, control_management, usage_scenarios,
                   account_deletion_client, invitation_scenarios):
        if hasattr(module, "scenario_" + scenario):
            getattr(module, "scenario_" + scenario)(client, c, log_file)
            break
    else:
        sys.exit("unknown scenario %r" % scenario)
    print("%s: %d passed, %d failed" % (scenario, c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
