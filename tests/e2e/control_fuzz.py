"""The randomized scenario of control_client.py: mutated copies of signed
requests, each judged against what the server may answer for it.

A mutation of a signed body can only be refused, or fall to the per-peer
limiter (429). The scenario decodes each mutated body as the server does
(member names without regard to case, the last repeat winning, every repeat
well-typed, canonical base64, exact unsigned numbers) and expects:

- 400 "invalid request" for a body that does not decode;
- 401 "authentication rejected" for one that decodes to another request;
- the unmutated request's first answer for one that decodes to the same
  signed request: white space, the letter case of member names, earlier
  repeats of a member, the letter case of identifiers the signing payload
  lower-cases, and the account's creation time and registration state, which
  nothing signs or examines.
"""
import base64
import http.client
import json
import os
import random
import time
import uuid

import control_client as cc

U16, U64, TEXT, BYTES, TEXTS, UNMODELLED = "uint16", "uint64", "text", "bytes", "texts", "unmodelled"
# Member types of the request as the server decodes it, by folded name.
ACCOUNT = {"version": U16, "accountid": TEXT, "signingpublickey": BYTES, "createdatmilliseconds": U64,
           "registrationstate": TEXT}
CLAIMS = {"version": U16, "accountid": TEXT, "deviceid": TEXT, "devicename": TEXT,
          "devicesigningpublickey": BYTES, "capabilities": TEXTS, "issuedatmilliseconds": U64,
          "serialnumber": TEXT}
CERTIFICATE = {"claims": CLAIMS, "accountsignature": BYTES}
ENVELOPE = {"version": U16, "operation": TEXT, "account": ACCOUNT, "devicecertificate": CERTIFICATE,
            "delegatedauthorization": UNMODELLED, "hostdeviceid": TEXT, "exchangeid": TEXT,
            "messageid": TEXT, "messageids": TEXTS, "recipientdeviceid": TEXT,
            "expiresatmilliseconds": U64, "payload": BYTES, "targetdeviceid": TEXT,
            "targetmembershipserialnumber": TEXT, "directprobeelapsedmilliseconds": U64,
            "directprobecount": U16, "issuedatmilliseconds": U64, "nonce": BYTES, "signature": BYTES}
# Identifiers the signing payload carries lower-cased.
LOWERED_IDENTIFIERS = {"hostdeviceid", "exchangeid", "messageid", "messageids", "recipientdeviceid",
                       "targetdeviceid", "targetmembershipserialnumber"}
# Account members carried but neither signed nor examined.
UNEXAMINED_ACCOUNT = {"createdatmilliseconds", "registrationstate"}


class Malformed(Exception):
    """The server cannot decode it: 400."""


class Unmodelled(Exception):
    """Outside what this model follows: 400 or 401."""


class Members(list):
    """A JSON object's members in document order, repeats kept."""


def fold(name):
    """Member names match without regard to ASCII case, plus the two
    non-ASCII letters that fold onto ASCII ones (KELVIN SIGN, LONG S)."""
    return "".join(c.lower() if "A" <= c <= "Z" else "k" if c == "\u212a" else "s" if c == "\u017f" else c
                   for c in name)


def refuse_constant(text):
    raise Malformed(text)


def typed(value, kind):
    """The value as decoded into `kind`, in a comparable form. Every repeat of
    a member is decoded, so an earlier repeat must be well-typed too. JSON
    null leaves a member at its default."""
    if isinstance(kind, dict):
        if value is None:
            return {}
        if not isinstance(value, Members):
            raise Malformed()
        out = {}
        for name, member in value:
            key = fold(name)
            if key not in kind:
                raise Malformed()
            out[key] = typed(member, kind[key])  # the last repeat wins
        # A member at its default reads as an absent one.
        return {k: v for k, v in out.items() if v not in (0, "", b"", [], {})}
    if kind == UNMODELLED:
        raise Unmodelled()
    if value is None:
        return {U16: 0, U64: 0, TEXT: "", BYTES: b"", TEXTS: []}[kind]
    if kind in (U16, U64):
        if not (isinstance(value, tuple) and value[0] == "int") or value[1].startswith("-") or \
                int(value[1]) >= 2 ** (16 if kind == U16 else 64):
            raise Malformed()
        return int(value[1])
    if kind == TEXT:
        if not isinstance(value, str):
            raise Malformed()
        return value
    if kind == BYTES:
        if not isinstance(value, str):
            raise Malformed()
        try:
            raw = base64.b64decode(value, validate=True)
        except ValueError:
            raise Malformed()
        if base64.b64encode(raw).decode() != value:
            raise Malformed()  # only the canonical padded form decodes
        return raw
    if not isinstance(value, list):
        raise Malformed()
    if any(v is None for v in value):
        raise Unmodelled()
    return [typed(v, TEXT) for v in value]


def server_view(body):
    """The request as the server decodes it, with what the signature and the
    rules do not distinguish made equal."""
    try:
        doc = json.loads(body.decode("utf-8"), object_pairs_hook=Members,
                         parse_int=lambda s: ("int", s), parse_float=lambda s: ("float", s),
                         parse_constant=refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Malformed()
    view = typed(doc, ENVELOPE)
    for name in LOWERED_IDENTIFIERS & view.keys():
        value = view[name]
        view[name] = [v.lower() for v in value] if isinstance(value, list) else \
            value.lower() if isinstance(value, str) else value
    for name in UNEXAMINED_ACCOUNT & view.get("account", {}).keys():
        del view["account"][name]
    return view


def classify(body, seed_body):
    """'same' (the seed's first answer), 'refused' (401), 'malformed' (400)
    or 'unmodelled' (400 or 401)."""
    if body == seed_body:
        return "same"
    try:
        view = server_view(body)
    except Malformed:
        return "malformed"
    except Unmodelled:
        return "unmodelled"
    return "same" if view == server_view(seed_body) else "refused"


# Well-typed earlier repeats of members; the later, original value wins.
EARLIER_REPEATS = ['"signature": "AAAA", ', '"operation": "leaseRelease", ', '"nonce": null, ',
                   '"HOSTDEVICEID": "x", ', '"account": {"version": 7}, ', '"expiresAtMilliseconds": 0, ']


def flip_case(rnd, text):
    return "".join(ch.swapcase() if rnd.random() < 0.5 else ch for ch in text)


def equivalent(rnd, data):
    """A rewrite the server reads as the same signed request."""
    doc = json.loads(data)
    way = rnd.randrange(5)
    if way == 0:
        # Member names in any letter case, at any depth.
        def recase(obj):
            return {flip_case(rnd, k): recase(v) if isinstance(v, dict) else v for k, v in obj.items()}
        return json.dumps(recase(doc)).encode()
    if way == 1:
        return json.dumps(doc, indent=rnd.choice([0, 1, "\t", "\r\n"])).encode()
    if way == 2:
        return ("{" + rnd.choice(EARLIER_REPEATS) + json.dumps(doc)[1:]).encode()
    if way == 3:
        for name in ("hostDeviceID", "recipientDeviceID", "exchangeID", "messageID"):
            if name in doc:
                doc[name] = flip_case(rnd, doc[name])
        return json.dumps(doc).encode()
    doc["account"]["createdAtMilliseconds"] = rnd.randrange(2 ** 64)
    doc["account"]["registrationState"] = rnd.choice(["", "pending", "x" * 300, None])
    return json.dumps(doc).encode()


def mutate(rnd, data):
    data = bytearray(data)
    kind = rnd.randrange(9)
    if kind == 8:
        return equivalent(rnd, bytes(data))
    if kind == 0:
        return bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 300)))
    if kind == 1:
        return bytes(data[:rnd.randrange(len(data))])
    if kind == 2:
        for _ in range(rnd.randrange(1, 8)):
            data[rnd.randrange(len(data))] = rnd.getrandbits(8)
        return bytes(data)
    if kind == 3:
        return b"[" * rnd.randrange(1, 5000) + b"]" * rnd.randrange(0, 5000)
    if kind == 4:
        i = rnd.randrange(len(data))
        return bytes(data[:i] + data[i:i + rnd.randrange(1, 200)] * rnd.randrange(2, 50) + data[i:])
    if kind == 5:
        doc = json.loads(bytes(data))
        key = rnd.choice(list(doc.keys()))
        doc[key] = rnd.choice([None, -1, 1.5, 1e300, "", "x" * 1000, [], {}, True, 2 ** 64])
        return json.dumps(doc).encode()
    if kind == 6:
        return data.replace(b'"', b"'", rnd.randrange(1, 5))
    return bytes(data) + rnd.choice([b"x", b"{}", b"\x00", b"\xff\xfe"])


class Seeds:
    """Three signed requests and their first answers, renewed before they
    leave their lifetime or the clock window."""

    def __init__(self, client, c, owner):
        self.client, self.c = client, c
        self.host = owner.device(["controllable"], "Studio Mac")
        self.ctl = owner.device(["controller"], "Travel iPad")
        self.renew()

    def renew(self):
        host, ctl = self.host, self.ctl
        self.made = time.monotonic()
        self.bodies = [json.dumps(cc.request(ctl, "queryPresence", host.id)).encode(),
                       json.dumps(cc.request(host, "leaseUpsert", host.id)).encode(),
                       json.dumps(cc.request(ctl, "publishDescription", host.id, exchangeID=str(uuid.uuid4()),
                                             messageID=str(uuid.uuid4()), recipientDeviceID=host.id,
                                             payload=b"x")).encode()]
        self.answers = []
        for body in self.bodies:
            while True:
                s, _, parsed = self.client.post(body)
                if s != 429:
                    break
                time.sleep(0.5)
            self.c.check(s == 200, "unmutated seed: %d %r" % (s, parsed))
            self.answers.append((s, parsed))

    def fresh(self):
        # Seeds live 60 s; the window of the issue time is 120 s.
        if time.monotonic() - self.made > 40:
            self.renew()
        return self


def changed(body, seed_body):
    """The mutated bytes around the first change, for failure messages."""
    at = next((i for i, (a, b) in enumerate(zip(body, seed_body)) if a != b), min(len(body), len(seed_body)))
    return "%r at %d (seed %r)" % (body[max(0, at - 30):at + 50], at, seed_body[max(0, at - 30):at + 50])


def judge(c, cls, got, seed_answer, body, seed_body):
    s, resp, parsed = got
    if s == 429:
        c.check(isinstance(parsed, dict) and parsed.get("message") == "rate limited" and
                resp.getheader("Retry-After") == "1", "fuzz 429 without its refusal: %r" % (parsed,))
        return
    if cls == "same":
        c.check((s, parsed) == seed_answer, "fuzz %s mutation %s: want the seed's %d %r, got %d %r" % (
            cls, changed(body, seed_body), seed_answer[0], seed_answer[1], s, parsed))
        return
    want = {"malformed": {400: "invalid request"},
            "refused": {401: "authentication rejected"},
            "unmodelled": {400: "invalid request", 401: "authentication rejected"}}[cls]
    ok = s in want and isinstance(parsed, dict) and parsed.get("message") == want[s] and \
        parsed.get("accepted") is False
    c.check(ok, "fuzz %s mutation %s: want one of %r, got %d %r" % (
        cls, changed(body, seed_body), sorted(want), s, parsed))


def scenario_fuzz(client, c, log_file):
    rnd = random.Random(int(os.environ.get("CONTROL_FUZZ_SEED", "8")))
    count = int(os.environ.get("CONTROL_FUZZ_COUNT", "400"))
    seeds = Seeds(client, c, cc.Account())
    outcomes = {}
    for i in range(count):
        current = seeds.fresh()
        k = rnd.randrange(len(current.bodies))
        body = mutate(rnd, current.bodies[k])
        cls = classify(body, current.bodies[k])
        try:
            got = client.post(body)
        except (OSError, http.client.HTTPException) as e:
            c.check(False, "request %d failed: %r" % (i, e))
            continue
        judge(c, cls, got, current.answers[k], body, current.bodies[k])
        outcomes[(cls, got[0])] = outcomes.get((cls, got[0]), 0) + 1
        if got[0] == 429:
            time.sleep(0.2)
    print("fuzz outcomes (class, status):", dict(sorted(outcomes.items())), flush=True)
    s, data = client.get("/healthz")
    c.check(s == 200 and b'"ok":true' in data, "healthy after fuzz: %d %r" % (s, data))
    cc.fresh_peer_budget()
    s, _, body = client.post(cc.request(seeds.ctl, "queryPresence", seeds.host.id))
    c.check(s == 200, "valid request after fuzz: %d %r" % (s, body))
