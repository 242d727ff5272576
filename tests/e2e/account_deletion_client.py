#!/usr/bin/python3
"""Signed account-deletion requests and receipts, built and checked apart
from the server's code: the request's 11 signed lines, its fingerprint, and
the receipt's 10 lines verified with the manifest's signing key.

Scenarios for control_client.py: account_deletion (a "registration"
service), account_deletion_limits, account_deletion_restarted.
`account_deletion_client.py vector` prints the frozen request and receipt of
relay/service/testdata/account_deletion_vector.json from fixed keys.
"""
import base64
import hashlib
import json
import os
import sys
import time
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import control_client as cc

PATH = "/v1/account-deletion"


def request_payload(r):
    claims = r["deviceCertificate"]["claims"]
    lines = [
        "VeltHarrowServiceAccountDeletion/v1",
        str(r["version"]),
        r["serviceID"],
        r["account"]["accountID"],
        claims["deviceID"].lower(),
        claims["serialNumber"].lower(),
        r["deviceCertificate"]["accountSignature"],
        r["requestID"].lower(),
        str(r["issuedAtMilliseconds"]),
        str(r["expiresAtMilliseconds"]),
        r["nonce"],
    ]
    return "\n".join(lines).encode()


def fingerprint(r):
    return hashlib.sha256(request_payload(r) + base64.b64decode(r["signature"], validate=True)).hexdigest()


def receipt_payload(t):
    rc = t["receipt"]
    lines = ["VeltHarrowServiceAccountDeletionReceipt/v1", str(t["version"]), t["serviceID"], t["accountID"],
             t["requestFingerprint"], str(rc["version"]), rc["receiptID"], str(rc["tombstoneAtMilliseconds"]),
             str(rc["completedAtMilliseconds"]), str(t["issuedAtMilliseconds"])]
    return "\n".join(lines).encode()


def deletion_request(device, service_id, issued=None, life_ms=60000, nonce=None, request_id=None):
    issued = cc.now_ms() if issued is None else issued
    r = {
        "version": 1,
        "serviceID": service_id,
        "account": device.account.profile,
        "deviceCertificate": device.certificate,
        "requestID": request_id or str(uuid.uuid4()).upper(),
        "issuedAtMilliseconds": issued,
        "expiresAtMilliseconds": issued + life_ms,
        "nonce": cc.b64(nonce if nonce is not None else os.urandom(32)),
    }
    r["signature"] = cc.b64(device.key.sign(request_payload(r)))
    return r


def verify_receipt(receipt, request, public_key):
    """Raises unless the receipt verifies with the manifest key and fits the request."""
    assert list(receipt) == ["version", "serviceID", "accountID", "requestFingerprint", "receipt",
                             "issuedAtMilliseconds", "signature"], list(receipt)
    assert list(receipt["receipt"]) == ["version", "receiptID", "tombstoneAtMilliseconds",
                                        "completedAtMilliseconds"], receipt["receipt"]
    Ed25519PublicKey.from_public_bytes(public_key).verify(base64.b64decode(receipt["signature"], validate=True),
                                                          receipt_payload(receipt))
    assert hashlib.sha256(public_key).hexdigest() == receipt["serviceID"], "serviceID"
    assert receipt["serviceID"] == request["serviceID"], "serviceID of the request"
    assert receipt["accountID"] == request["account"]["accountID"], "accountID"
    assert receipt["requestFingerprint"] == fingerprint(request), "requestFingerprint"
    rc = receipt["receipt"]
    assert rc["version"] == 1 and len(rc["receiptID"]) == 64, rc
    assert 0 < rc["tombstoneAtMilliseconds"] <= rc["completedAtMilliseconds"] <= receipt["issuedAtMilliseconds"], rc


def manifest_key(client):
    s, data = client.get("/v2/service-info")
    assert s == 200, s
    m = json.loads(data)
    return base64.b64decode(m["signingPublicKey"], validate=True), m["claims"]["serviceID"]


def fixed_key(label):
    return Ed25519PrivateKey.from_private_bytes(hashlib.sha256(label.encode()).digest())


def vector():
    """A request and receipt from fixed keys, for the C++ tests."""
    account = cc.Account.__new__(cc.Account)
    account.key = fixed_key("vector account")
    pub = cc.raw_public(account.key)
    account.profile = {"version": 1, "accountID": hashlib.sha256(pub).hexdigest(), "signingPublicKey": cc.b64(pub),
                       "createdAtMilliseconds": 1700000000000, "registrationState": "registered"}
    device = cc.Device.__new__(cc.Device)
    device.account = account
    device.key = fixed_key("vector device")
    device.claims = {"version": 1, "accountID": account.id, "deviceID": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                     "deviceName": "Studio Mac", "deviceSigningPublicKey": cc.b64(cc.raw_public(device.key)),
                     "capabilities": ["controllable", "enrollmentAuthority"],
                     "issuedAtMilliseconds": 1700000000000, "serialNumber": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}
    device.certificate = {"claims": device.claims,
                          "accountSignature": cc.b64(account.key.sign(cc.canonical_claims(device.claims)))}
    service_key = fixed_key("vector service")
    service_pub = cc.raw_public(service_key)
    service_id = hashlib.sha256(service_pub).hexdigest()
    issued = 1767225600000
    r = deletion_request(device, service_id, issued=issued, life_ms=60000, nonce=bytes(range(32)),
                         request_id="D6E5F4A3-B2C1-4D0E-9F8A-7B6C5D4E3F2A")
    t = {"version": 1, "serviceID": service_id, "accountID": account.id, "requestFingerprint": fingerprint(r),
         "receipt": {"version": 1, "receiptID": hashlib.sha256(b"vector receipt").hexdigest(),
                     "tombstoneAtMilliseconds": issued + 1000, "completedAtMilliseconds": issued + 1500},
         "issuedAtMilliseconds": issued + 2000}
    t["signature"] = cc.b64(service_key.sign(receipt_payload(t)))
    seed = hashlib.sha256(b"vector service").digest()
    return {"serviceSeed": cc.b64(seed), "serviceID": service_id, "request": r,
            "requestPayload": request_payload(r).decode(), "requestFingerprint": t["requestFingerprint"],
            "receipt": t}


if __name__ == "__main__" and sys.argv[1:] == ["vector"]:
    sys.modules.setdefault("account_deletion_client", sys.modules[__name__])
    print(json.dumps(vector(), indent=2))
