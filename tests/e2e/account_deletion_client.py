#!/usr/bin/python3
"""Signed account-deletion requests and receipts, built and checked apart
from the server's code: the request's 11 signed lines, its fingerprint, and
the receipt's 10 lines verified with the manifest's signing key.

Scenarios for control_client.py: account_deletion (a "registration"
service), account_deletion_limits, account_deletion_restarted.
`account_deletion_client.py vector` prints the frozen request and receipt of
relay/service/testdata/account_deletion_vector.json from fixed keys;
`account_deletion_client.py plain PORT SERVICE_ID KEY` drives an endpoint on
plain HTTP.
"""
import base64
import hashlib
import http.client
import json
import os
import ssl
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


class DeletionClient:
    """POST "/v1/account-deletion" over HTTPS (or plain HTTP without a CA
    file), from a chosen loopback source address."""

    def __init__(self, port, ca_file=None):
        self.port = port
        self.context = None
        if ca_file:
            self.context = ssl.create_default_context(cafile=ca_file)
            self.context.minimum_version = ssl.TLSVersion.TLSv1_3

    def delete(self, body, source="127.0.0.1", content_type="application/json", method="POST"):
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        if self.context:
            conn = http.client.HTTPSConnection("localhost", self.port, context=self.context, timeout=30,
                                               source_address=(source, 0))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=(source, 0))
        headers = {"Content-Type": content_type} if content_type else {}
        try:
            conn.request(method, PATH, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        try:
            parsed = json.loads(data, object_pairs_hook=dict)
        except ValueError:
            parsed = data
        return resp.status, resp, parsed


def status_body(code):
    return {"code": code, "status": "incomplete", "version": 1}


def owner_devices():
    owner = cc.Account()
    return owner, owner.device(["controllable", "enrollmentAuthority"], "Studio Mac"), \
        owner.device(["controller"], "Travel iPad")


def check_receipt(c, got, request, key, what):
    s, resp, body = got
    try:
        assert s == 200, s
        assert resp.getheader("Content-Type") == "application/json"
        verify_receipt(body, request, key)
    except Exception as e:  # any failure is the check's
        c.check(False, "%s: %r (%d %r)" % (what, e, s, body))
        return None
    c.check(True, what)
    return body


def key_bytes(key):
    from cryptography.hazmat.primitives import serialization
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def save_device(device):
    return {"account": cc.b64(key_bytes(device.account.key)), "device": cc.b64(key_bytes(device.key)),
            "profile": device.account.profile, "claims": device.claims, "certificate": device.certificate}


def load_device(saved):
    account = cc.Account.__new__(cc.Account)
    account.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(saved["account"]))
    account.profile = saved["profile"]
    device = cc.Device.__new__(cc.Device)
    device.account = account
    device.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(saved["device"]))
    device.claims = saved["claims"]
    device.certificate = saved["certificate"]
    return device


def scenario_account_deletion(client, c, log_file):
    key, service_id = manifest_key(client)
    d = DeletionClient(client.port, client.ca_file)
    owner, host, ctl = owner_devices()
    s, _, _ = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "lease before deletion: %d" % s)

    got = d.delete(deletion_request(ctl, service_id))
    c.check(got[0] == 401 and got[2] == status_body("authentication-rejected"),
            "deletion by a device without enrollmentAuthority: %d %r" % (got[0], got[2]))
    got = d.delete(b"", method="GET", content_type=None)
    c.check(got[0] == 405 and got[1].getheader("Allow") == "POST" and got[2] == status_body("method-not-allowed"),
            "GET: %d %r" % (got[0], got[2]))

    first_request = deletion_request(host, service_id)
    first = check_receipt(c, d.delete(first_request), first_request, key, "deletion receipt verifies")
    c.refusal(client.post(cc.request(host, "leaseHeartbeat", host.id, life_ms=45000)), 410, "account deleted",
              "lease after deletion")
    c.refusal(client.post(cc.request(host, "leaseUpsert", host.id)), 410, "account deleted",
              "new lease after deletion")
    time.sleep(0.01)
    again_request = deletion_request(host, service_id)
    again = check_receipt(c, d.delete(again_request), again_request, key, "repeated deletion receipt verifies")
    if first and again:
        c.check(again["receipt"] == first["receipt"], "same receipt ID, tombstone and completion: %r %r" % (
            first["receipt"], again["receipt"]))
        c.check(again["requestFingerprint"] != first["requestFingerprint"], "new fingerprint")
        c.check(again["issuedAtMilliseconds"] >= first["issuedAtMilliseconds"], "new issue time")
    state = os.environ.get("DELETION_E2E_STATE")
    if state and first:
        with open(state, "w") as f:
            json.dump({"device": save_device(host), "receipt": first["receipt"]}, f)


def scenario_account_deletion_restarted(client, c, log_file):
    key, service_id = manifest_key(client)
    d = DeletionClient(client.port, client.ca_file)
    saved = json.load(open(os.environ["DELETION_E2E_STATE"]))
    host = load_device(saved["device"])
    c.refusal(client.post(cc.request(host, "leaseUpsert", host.id)), 410, "account deleted",
              "lease after a restart")
    r = deletion_request(host, service_id)
    got = check_receipt(c, d.delete(r), r, key, "receipt after a restart verifies")
    c.check(got is not None and got["receipt"] == saved["receipt"], "the deletion held across the restart: %r" % (
        got and got["receipt"],))


def scenario_account_deletion_limits(client, c, log_file):
    _, service_id = manifest_key(client)
    d = DeletionClient(client.port, client.ca_file)
    statuses = [d.delete(b"{}", source="127.0.0.50")[0] for _ in range(12)]
    c.check(statuses == [401] * 12, "a peer's first 12: %r" % statuses)
    s, resp, body = d.delete(b"{}", source="127.0.0.50")
    c.check(s == 429 and resp.getheader("Retry-After") == "5" and body == status_body("rate-limited"),
            "the 13th of one peer: %d %r %r" % (s, resp.getheader("Retry-After"), body))
    _, host, _ = owner_devices()
    statuses = [d.delete(deletion_request(host, service_id), source="127.0.0.%d" % (60 + i))[0] for i in range(6)]
    c.check(statuses == [200] * 6, "an account's first 6: %r" % statuses)
    s, resp, body = d.delete(deletion_request(host, service_id), source="127.0.0.70")
    c.check(s == 429 and resp.getheader("Retry-After") == "5" and body == status_body("rate-limited"),
            "the 7th of one account: %d %r %r" % (s, resp.getheader("Retry-After"), body))


def main_plain():
    """account_deletion_client.py plain PORT SERVICE_ID PUBLIC_KEY_BASE64: drives an endpoint on plain
    HTTP (the in-process tests of the role "relay"); prints one line per check."""
    port, service_id, key = int(sys.argv[2]), sys.argv[3], base64.b64decode(sys.argv[4])
    c = cc.Checks()
    d = DeletionClient(port)
    _, host, ctl = owner_devices()
    r = deletion_request(host, service_id)
    first = check_receipt(c, d.delete(r), r, key, "relay deletion receipt verifies")
    got = d.delete(deletion_request(ctl, service_id))
    c.check(got[0] == 401, "relay deletion by a controller: %d" % got[0])
    r = deletion_request(host, service_id)
    again = check_receipt(c, d.delete(r), r, key, "relay repeated deletion verifies")
    c.check(bool(first and again and first["receipt"] == again["receipt"]), "relay repeat keeps the receipt")
    print("account deletion plain: %d passed, %d failed" % (c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    sys.modules.setdefault("account_deletion_client", sys.modules[__name__])
    if sys.argv[1:] == ["vector"]:
        print(json.dumps(vector(), indent=2))
    elif sys.argv[1:2] == ["plain"]:
        main_plain()
    else:
        sys.exit(__doc__)
