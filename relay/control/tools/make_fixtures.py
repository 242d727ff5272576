#!/usr/bin/python3
"""Writes the frozen test vectors of the signed control protocol.

A second implementation, written apart from the C++ code: it builds
membership certificates, control grants and signed control requests with
python3-cryptography's Ed25519 and its own canonical and payload writers, and
stores them in relay/control/testdata/ as JSON. The C++ tests only read the
files, so Python is needed only to regenerate them:

    /usr/bin/python3 relay/control/tools/make_fixtures.py

Keys come from fixed seeds and Ed25519 signatures are deterministic, so a rerun
writes the same bytes.
"""

import base64
import hashlib
import json
import os

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
OUT = os.path.join(ROOT, "relay", "control", "testdata")
SEEDS = os.path.join(ROOT, "fuzz", "corpus", "fuzz_control_request")
NOW = 1767225600000  # 2026-01-01T00:00:00Z
SERVICE_ID = hashlib.sha256(b"fixture service identity").hexdigest()
# Order of the Ed25519 group: S + L verifies under a lax verifier only.
GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493


def b64(data):
    return base64.b64encode(data).decode("ascii")


class Key:
    def __init__(self, label):
        self.private = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(label.encode()).digest())
        self.public = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    def sign(self, message):
        return self.private.sign(message)


def key_with_slash(prefix):
    """A key whose base64 form holds "/", so the canonical form must escape it."""
    n = 0
    while True:
        key = Key(f"{prefix}-{n}")
        if "/" in b64(key.public):
            return key
        n += 1


def account(key):
    return {
        "version": 1,
        "accountID": hashlib.sha256(key.public).hexdigest(),
        "signingPublicKey": b64(key.public),
        "createdAtMilliseconds": NOW - 86400000 * 30,
        "registrationState": "registered",
    }


def canonical_claims(claims):
    """Sorted keys, compact, raw non-ASCII and "<>&", U+2028/9 escaped, "/" as "\\/"."""
    caps = claims.get("capabilities")
    value = dict(claims)
    value["capabilities"] = sorted(caps, key=lambda s: s.encode("utf-8")) if caps else None
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029").replace("/", "\\/")
    return text


def certificate(account_key, account_profile, device_key, device_id, name, capabilities, serial,
                issued=NOW - 3600000):
    claims = {
        "version": 1,
        "accountID": account_profile["accountID"],
        "deviceID": device_id,
        "deviceName": name,
        "deviceSigningPublicKey": b64(device_key.public),
        "capabilities": capabilities,
        "issuedAtMilliseconds": issued,
        "serialNumber": serial,
    }
    canonical = canonical_claims(claims)
    signature = account_key.sign(canonical.encode("utf-8"))
    return {"claims": claims, "accountSignature": b64(signature)}, canonical


def grant_payload(claims):
    lines = [
        "VeltHarrowControlGrant/v1",
        str(claims["version"]),
        claims["grantID"].lower(),
        claims["serviceID"],
        claims["ownerAccountID"],
        claims["controllerAccountID"],
        claims["controllerDeviceID"].lower(),
        claims["controllerMembershipSerialNumber"].lower(),
        claims["targetHostDeviceID"].lower(),
        claims["targetHostMembershipSerialNumber"].lower(),
        claims["lifetime"],
        str(claims["issuedAtMilliseconds"]),
        str(claims.get("expiresAtMilliseconds", 0)),
    ]
    if claims.get("issuer") == "targetHost":
        lines.append("targetHost")
    return "\n".join(lines)


def binding_digest(grant):
    text = ("VeltHarrowControlGrantBinding/v1\n" + grant_payload(grant["claims"]) + "\n" +
            grant["ownerSignature"])
    return hashlib.sha256(text.encode("utf-8")).digest()


def authorization_digest(proof):
    def sig_digest(cert):
        return b64(hashlib.sha256(base64.b64decode(cert["accountSignature"])).digest())

    controller = proof["controllerCertificate"]
    host = proof["targetHostCertificate"]
    lines = [
        "VeltHarrowDelegatedAuthorization/v1",
        proof["ownerAccount"]["accountID"],
        proof["controllerAccount"]["accountID"],
        controller["claims"]["deviceID"].lower(),
        controller["claims"]["serialNumber"].lower(),
        sig_digest(controller),
        host["claims"]["deviceID"].lower(),
        host["claims"]["serialNumber"].lower(),
        sig_digest(host),
        b64(binding_digest(proof["grant"])),
    ]
    return hashlib.sha256("\n".join(lines).encode("utf-8")).digest()


def make_grant(signer, claims):
    return {"claims": claims, "ownerSignature": b64(signer.sign(grant_payload(claims).encode()))}


def request_payload(req):
    def ident(value):
        return value.lower() if value else "none"

    ids = sorted(i.lower() for i in req.get("messageIDs", []))
    payload = base64.b64decode(req.get("payload", ""))
    lines = [
        "VeltHarrowControl/v2",
        req["operation"],
        req["account"]["accountID"],
        req["deviceCertificate"]["claims"]["deviceID"].lower(),
        req["hostDeviceID"].lower(),
        ident(req.get("exchangeID")),
        ident(req.get("messageID")),
        ",".join(ids) if ids else "none",
        ident(req.get("recipientDeviceID")),
        str(req["expiresAtMilliseconds"]),
        hashlib.sha256(payload).hexdigest(),
        ident(req.get("targetDeviceID")),
        ident(req.get("targetMembershipSerialNumber")),
        str(req.get("directProbeElapsedMilliseconds", 0)),
        str(req.get("directProbeCount", 0)),
        str(req["issuedAtMilliseconds"]),
        req["nonce"],
    ]
    if req.get("delegatedAuthorization"):
        lines.append(authorization_digest(req["delegatedAuthorization"]).hex())
    return "\n".join(lines)


def signed_request(device_key, nonce_label, fields):
    req = dict(fields)
    req["version"] = 2
    req["nonce"] = b64(hashlib.sha256(nonce_label.encode()).digest())
    payload = request_payload(req)
    req["signature"] = b64(device_key.sign(payload.encode("utf-8")))
    return req, payload


def non_canonical(signature_b64):
    raw = base64.b64decode(signature_b64)
    s = int.from_bytes(raw[32:], "little") + GROUP_ORDER
    return b64(raw[:32] + s.to_bytes(32, "little"))


def main():
    owner_key = Key("owner account")
    controller_account_key = Key("controller account")
    owner = account(owner_key)
    controller_account = account(controller_account_key)

    host_key = Key("owner host device")
    host_id = "3f6d2a10-8c4b-4e7a-9d21-5b0c7e9a1f42"
    host_serial = "b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e"
    host_cert, _ = certificate(owner_key, owner, host_key, host_id, "Studio Mac",
                               ["controllable", "controller", "enrollmentAuthority"], host_serial)

    laptop_key = Key("owner laptop device")
    laptop_id = "7a1e5c33-2b9d-4f60-a8c4-19e2d7b05c6f"
    laptop_serial = "c0ffee00-1234-4abc-9def-00112233aabb"
    laptop_cert, _ = certificate(owner_key, owner, laptop_key, laptop_id, "Laptop",
                                 ["controller", "controllable"], laptop_serial)

    ctl_key = key_with_slash("controller device")
    ctl_id = "9E4B7C21-0D3A-4F5E-8B6C-7A1D2E3F4A5B"  # upper case: compared without case
    ctl_serial = "e8d7c6b5-a493-4821-9f0e-d1c2b3a4f5e6"
    ctl_name = "B\u00fcro/Mac <Studio> & Co"
    ctl_caps = ["enrollmentAuthority", "controller", "controllable"]  # out of order
    ctl_cert, ctl_canonical = certificate(controller_account_key, controller_account, ctl_key,
                                          ctl_id, ctl_name, ctl_caps, ctl_serial)

    # ------------------------------------------------------------ certificates
    certs = []

    def add_cert(name, profile, cert, canonical, expect, now=NOW):
        certs.append({"name": name, "account": profile, "certificate": cert,
                      "nowMilliseconds": now, "canonicalClaims": canonical, "expect": expect})

    add_cert("slash, angle bracket and non-ASCII name, capabilities out of order",
             controller_account, ctl_cert, ctl_canonical, "")
    assert "\\/" in ctl_canonical and "<Studio>" in ctl_canonical and "\u00fc" in ctl_canonical

    bare_key = Key("bare device")
    for label, caps in (("absent capabilities", None), ("empty capabilities", [])):
        cert, canonical = certificate(owner_key, owner, bare_key,
                                      "11111111-2222-4333-8444-555555555555", "Bare", caps,
                                      "66666666-7777-4888-9999-aaaaaaaaaaaa")
        assert '"capabilities":null' in canonical
        add_cert(label + " sign null", owner, cert, canonical, "")

    escapes_name = 'Q"uote\\back\ttab\nnl\r\b\f\x01\x1f\u2028\u2029\x7f/end \u00e9\U0001F600'
    cert, canonical = certificate(owner_key, owner, Key("escapes device"),
                                  "22222222-3333-4444-8555-666666666666", escapes_name,
                                  ["controller", "controller", "a/b"],
                                  "aBcDeF00-0000-4000-8000-000000000000")
    add_cert("escapes, duplicate capabilities, serial kept as sent", owner, cert, canonical, "")

    cert, canonical = certificate(owner_key, owner, Key("eighty byte device"),
                                  "33333333-4444-4555-8666-777777777777", "\u00e9" * 40,
                                  ["controller"], "88888888-9999-4aaa-8bbb-cccccccccccc")
    add_cert("device name of exactly 80 bytes", owner, cert, canonical, "")

    cert, canonical = certificate(owner_key, owner, Key("future device"),
                                  "44444444-5555-4666-8777-888888888888", "Future",
                                  ["controller"], "99999999-aaaa-4bbb-8ccc-dddddddddddd",
                                  issued=NOW + 300000)
    add_cert("issued exactly 300 s ahead", owner, cert, canonical, "")
    add_cert("issued 300001 ms ahead", owner, cert, canonical, "invalid membership", now=NOW - 1)

    tampered = json.loads(json.dumps(ctl_cert))
    tampered["claims"]["deviceName"] = "B\u00fcro\\Mac <Studio> & Co"
    add_cert("device name changed after signing", controller_account, tampered,
             canonical_claims(tampered["claims"]), "invalid membership signature")

    tampered = json.loads(json.dumps(ctl_cert))
    tampered["claims"]["capabilities"] = ["controller", "controllable"]
    add_cert("capability dropped after signing", controller_account, tampered,
             canonical_claims(tampered["claims"]), "invalid membership signature")

    lax = json.loads(json.dumps(ctl_cert))
    lax["accountSignature"] = non_canonical(ctl_cert["accountSignature"])
    try:
        Key("controller account").private.public_key().verify(
            base64.b64decode(lax["accountSignature"]), ctl_canonical.encode())
        raise SystemExit("non-canonical S unexpectedly verified")
    except InvalidSignature:
        pass
    add_cert("signature with S + L", controller_account, lax, ctl_canonical,
             "invalid membership signature")

    upper = dict(controller_account)
    upper["accountID"] = controller_account["accountID"].upper()
    add_cert("upper-case account ID", upper, ctl_cert, ctl_canonical, "invalid account identifier")

    # ------------------------------------------------------------ grants
    grants = []
    cross_claims = {
        "version": 1,
        "grantID": "5D0C1B2A-3E4F-4A5B-8C6D-7E8F9A0B1C2D",
        "serviceID": SERVICE_ID,
        "ownerAccountID": owner["accountID"],
        "controllerAccountID": controller_account["accountID"],
        "controllerDeviceID": ctl_id,
        "controllerMembershipSerialNumber": ctl_serial.upper(),
        "targetHostDeviceID": host_id,
        "targetHostMembershipSerialNumber": host_serial,
        "lifetime": "once",
        "issuedAtMilliseconds": NOW - 60000,
        "expiresAtMilliseconds": NOW - 60000 + 1800000,
    }
    cross_grant = make_grant(owner_key, cross_claims)
    cross_proof = {"ownerAccount": owner, "controllerAccount": controller_account,
                   "controllerCertificate": ctl_cert, "targetHostCertificate": host_cert,
                   "grant": cross_grant}

    def add_grant(name, proof, expect, now=NOW):
        grants.append({
            "name": name,
            "serviceID": SERVICE_ID,
            "nowMilliseconds": now,
            "authorization": proof,
            "signingPayload": grant_payload(proof["grant"]["claims"]),
            "bindingDigest": binding_digest(proof["grant"]).hex(),
            "authorizationDigest": authorization_digest(proof).hex(),
            "expect": expect,
        })

    add_grant("owner-signed once grant across accounts, empty issuer", cross_proof, "")
    as_owner = json.loads(json.dumps(cross_proof))
    as_owner["grant"]["claims"]["issuer"] = "accountOwner"
    assert grant_payload(as_owner["grant"]["claims"]) == grant_payload(cross_claims)
    add_grant("issuer accountOwner signs the same bytes", as_owner, "")
    as_host = json.loads(json.dumps(cross_proof))
    as_host["grant"]["claims"]["issuer"] = "targetHost"
    add_grant("owner-signed grant relabelled targetHost", as_host, "invalid delegated authorization")
    add_grant("once grant at its expiry", cross_proof, "invalid delegated authorization",
              now=cross_claims["expiresAtMilliseconds"])

    today_claims = dict(cross_claims, grantID="0a0b0c0d-1e1f-4a2b-9c3d-4e5f6a7b8c9d",
                        lifetime="today", expiresAtMilliseconds=NOW - 60000 + 97200000)
    add_grant("today grant of exactly 27 hours",
              dict(cross_proof, grant=make_grant(owner_key, today_claims)), "")

    # Inside one account only a grant the host signed means anything.
    same_claims = {
        "version": 1,
        "issuer": "targetHost",
        "grantID": "f1e2d3c4-b5a6-4978-8695-a4b3c2d1e0f9",
        "serviceID": SERVICE_ID,
        "ownerAccountID": owner["accountID"],
        "controllerAccountID": owner["accountID"],
        "controllerDeviceID": laptop_id,
        "controllerMembershipSerialNumber": laptop_serial,
        "targetHostDeviceID": host_id.upper(),
        "targetHostMembershipSerialNumber": host_serial,
        "lifetime": "untilRevoked",
        "issuedAtMilliseconds": NOW - 7200000,
    }
    same_proof = {"ownerAccount": owner, "controllerAccount": owner,
                  "controllerCertificate": laptop_cert, "targetHostCertificate": host_cert,
                  "grant": make_grant(host_key, same_claims)}
    add_grant("host-signed untilRevoked grant inside one account", same_proof, "")
    owner_same = dict(same_claims)
    del owner_same["issuer"]
    add_grant("owner-signed grant inside one account",
              dict(same_proof, grant=make_grant(owner_key, owner_same)),
              "invalid delegated authorization")

    # ------------------------------------------------------------ requests
    requests = []

    def add_request(name, req, payload, expect, now=NOW, body=None):
        requests.append({"name": name, "nowMilliseconds": now,
                         "body": body if body is not None else json.dumps(req),
                         "signingPayload": payload, "expect": expect})

    offer = b'{"sdp":"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1","kind":"offer"}'
    publish, publish_payload = signed_request(ctl_key, "nonce publish", {
        "operation": "publishDescription",
        "account": controller_account,
        "deviceCertificate": ctl_cert,
        "delegatedAuthorization": cross_proof,
        "hostDeviceID": host_id.upper(),
        "exchangeID": "0E1D2C3B-4A59-4867-9564-738291A0B1C2",
        "messageID": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
        "recipientDeviceID": host_id,
        "expiresAtMilliseconds": NOW + 60000,
        "payload": b64(offer),
        "issuedAtMilliseconds": NOW - 1000,
    })
    add_request("delegated controller offer with payload and upper-case identifiers", publish,
                publish_payload, "")

    # The same document spelled another way: keys in other letter cases, "\/" and
    # \u escapes, white space. Decoding must give the same record.
    respelled = json.dumps(publish, indent=1, ensure_ascii=True).replace("/", "\\/")
    respelled = respelled.replace('"operation"', '"OPERATION"').replace('"nonce"', '"Nonce"')
    add_request("the same offer respelled", publish, publish_payload, "", body=respelled)

    tampered = dict(publish, payload=b64(offer.replace(b"offer", b"answr")))
    add_request("offer payload changed after signing", tampered, request_payload(tampered),
                "invalid device signature")

    ack, ack_payload = signed_request(host_key, "nonce ack", {
        "operation": "acknowledgeMessages",
        "account": owner,
        "deviceCertificate": host_cert,
        "hostDeviceID": host_id,
        "messageIDs": ["F0000000-0000-4000-8000-000000000002", "0b000000-0000-4000-8000-000000000001",
                       "a0000000-0000-4000-8000-000000000003"],
        "recipientDeviceID": host_id.upper(),
        "expiresAtMilliseconds": NOW + 119000 + 120000,
        "issuedAtMilliseconds": NOW + 119000,
    })
    add_request("acknowledgement with unsorted mixed-case message IDs", ack, ack_payload, "")

    lease, lease_payload = signed_request(host_key, "nonce lease", {
        "operation": "leaseUpsert",
        "account": owner,
        "deviceCertificate": host_cert,
        "hostDeviceID": host_id,
        "expiresAtMilliseconds": NOW + 45000,
        "directProbeElapsedMilliseconds": 7,
        "directProbeCount": 3,
        "issuedAtMilliseconds": NOW,
    })
    add_request("lease without payload, probe figures ignored", lease, lease_payload, "")

    report = {
        "version": 2,
        "startedAtMilliseconds": NOW - 600000,
        "endedAtMilliseconds": NOW - 5000,
        "result": "completed",
        "pathSwitchCount": 1,
        "segments": [
            {"path": "internetDirect", "durationMilliseconds": 200000, "bytesSent": 1000,
             "bytesReceived": 5000000, "averageBitrateBitsPerSecond": 800000,
             "p95BitrateBitsPerSecond": 1200000},
            {"path": "veltHarrowRelay", "relayRegion": "eu-west.1_a",
             "durationMilliseconds": 390000, "bytesSent": 2000, "bytesReceived": 9000000,
             "averageBitrateBitsPerSecond": 900000, "p95BitrateBitsPerSecond": 1500000},
        ],
        "firstFrameMilliseconds": 850,
        "recoveryAttemptCount": 1,
        "recoveryDurationsMilliseconds": [1200],
    }
    session, session_payload = signed_request(laptop_key, "nonce report", {
        "operation": "reportSession",
        "account": owner,
        "deviceCertificate": laptop_cert,
        "delegatedAuthorization": same_proof,
        "hostDeviceID": host_id,
        "exchangeID": "12345678-9abc-4def-8123-456789abcdef",
        "expiresAtMilliseconds": NOW + 120000,
        "payload": b64(json.dumps(report).encode()),
        "issuedAtMilliseconds": NOW,
    })
    add_request("delegated session report under a host-signed grant", session, session_payload, "")

    relay, relay_payload = signed_request(ctl_key, "nonce relay", {
        "operation": "allocateRelay",
        "account": controller_account,
        "deviceCertificate": ctl_cert,
        "hostDeviceID": host_id,
        "exchangeID": "0e1d2c3b-4a59-4867-9564-738291a0b1c2",
        "expiresAtMilliseconds": NOW - 120000 + 900000,
        "directProbeElapsedMilliseconds": 1500,
        "directProbeCount": 2,
        "issuedAtMilliseconds": NOW - 120000,
    })
    add_request("relay allocation issued 120 s ago with the longest lifetime", relay, relay_payload,
                "")
    add_request("the same allocation one millisecond later", relay, relay_payload,
                "expired request", now=NOW + 1)

    revoke, revoke_payload = signed_request(host_key, "nonce revoke", {
        "operation": "revokeMembership",
        "account": owner,
        "deviceCertificate": host_cert,
        "hostDeviceID": host_id,
        "targetDeviceID": laptop_id.upper(),
        "targetMembershipSerialNumber": laptop_serial,
        "expiresAtMilliseconds": NOW + 100000,
        "issuedAtMilliseconds": NOW,
    })
    add_request("membership revocation with upper-case target", revoke, revoke_payload, "")

    # ------------------------------------------------------------ invitation codes
    codes = []
    alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
    for label in ("first", "second"):
        raw = hashlib.sha256(("code " + label).encode()).digest()[:12]
        code = "".join(alphabet[b & 0x1F] for b in raw)
        digest = hashlib.sha256(("VeltHarrowInvitationCode/v1\n" + SERVICE_ID + "\n" + code).encode())
        codes.append({"random": b64(raw), "serviceID": SERVICE_ID, "code": code,
                      "digest": digest.hexdigest()})

    os.makedirs(OUT, exist_ok=True)
    for file_name, cases in (("membership_certificates.json", certs), ("control_grants.json", grants),
                             ("control_requests.json", requests), ("invitation_codes.json", codes)):
        with open(os.path.join(OUT, file_name), "w", encoding="ascii") as f:
            json.dump(cases, f, indent=2, ensure_ascii=True)
            f.write("\n")
    # The request bodies also seed the fuzz target of the request decoder.
    os.makedirs(SEEDS, exist_ok=True)
    for n, case in enumerate(requests):
        with open(os.path.join(SEEDS, f"request_{n:02d}.json"), "w", encoding="ascii") as f:
            f.write(case["body"])


if __name__ == "__main__":
    main()
