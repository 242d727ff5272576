"""Scenarios of control_client.py for the customer database of a registration
service. The accounts and devices come from fixed seeds, so that a database
seeded while the service is stopped names the same accounts the requests sign.

management_seed FILE: writes the SQL that seeds the database (a user row of the
owner and a pairing whose controller device is later revoked) to FILE.
management_record SERVICE_INFO: a lease, an offer under a host-signed grant
and two answers; the test reads the database after the service has stopped.
"""
import base64
import hashlib
import json
import os
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import control_client as cc


def _digest(label):
    return hashlib.sha256(("management e2e " + label).encode()).digest()


def seeded_account(label):
    a = cc.Account()
    a.key = Ed25519PrivateKey.from_private_bytes(_digest(label))
    pub = cc.raw_public(a.key)
    a.profile = dict(a.profile, accountID=hashlib.sha256(pub).hexdigest(), signingPublicKey=cc.b64(pub))
    return a


def seeded_device(account, label, capabilities, name):
    d = account.device(capabilities, name)
    d.key = Ed25519PrivateKey.from_private_bytes(_digest(label))
    d.claims = dict(d.claims,
                    deviceID=str(uuid.UUID(bytes=_digest(label + " id")[:16], version=4)).upper(),
                    deviceSigningPublicKey=cc.b64(cc.raw_public(d.key)),
                    serialNumber=str(uuid.UUID(bytes=_digest(label + " serial")[:16], version=4)))
    d.certificate = {"claims": d.claims, "accountSignature": cc.b64(account.key.sign(cc.canonical_claims(d.claims)))}
    return d


def _cast():
    owner = seeded_account("owner")
    host = seeded_device(owner, "host", ["controllable", "enrollmentAuthority"], "Studio Mac")
    ctl = seeded_device(owner, "controller", ["controller"], "Travel iPad")
    return owner, host, ctl


def scenario_management_seed(client, c, path):
    owner, host, ctl = _cast()
    with open(path, "w") as f:
        f.write("INSERT INTO users (account_id, name, email, consent_revision, created_at, updated_at) "
                "VALUES ('%s', 'Seeded Owner', 'owner@example.com', '2026-01', 1, 1);\n" % owner.id)
        f.write("INSERT INTO pairings VALUES ('seeded-grant', 'someone-else', '%s', 'h', '%s', 1, 0, 'authorized');\n"
                % (owner.id, ctl.id))
        f.write("-- owner=%s host=%s controller=%s\n" % (owner.id, host.id.lower(), ctl.id.lower()))
    c.check(True, "seed written")


def grant_payload(claims):
    """The text a control grant's signature covers, written apart from the server's code."""
    lines = ["VeltHarrowControlGrant/v1", str(claims["version"]), claims["grantID"].lower(), claims["serviceID"],
             claims["ownerAccountID"], claims["controllerAccountID"], claims["controllerDeviceID"].lower(),
             claims["controllerMembershipSerialNumber"].lower(), claims["targetHostDeviceID"].lower(),
             claims["targetHostMembershipSerialNumber"].lower(), claims["lifetime"],
             str(claims["issuedAtMilliseconds"]), str(claims.get("expiresAtMilliseconds", 0))]
    if claims.get("issuer") == "targetHost":
        lines.append("targetHost")
    return "\n".join(lines).encode()


def authorization_digest(proof):
    """The digest a delegated request's signature covers after its own lines."""
    def signature_digest(certificate):
        return cc.b64(hashlib.sha256(base64.b64decode(certificate["accountSignature"])).digest())

    grant = proof["grant"]
    binding = hashlib.sha256(b"VeltHarrowControlGrantBinding/v1\n" + grant_payload(grant["claims"]) + b"\n" +
                             grant["ownerSignature"].encode()).digest()
    controller, host = proof["controllerCertificate"], proof["targetHostCertificate"]
    lines = ["VeltHarrowDelegatedAuthorization/v1", proof["ownerAccount"]["accountID"],
             proof["controllerAccount"]["accountID"], controller["claims"]["deviceID"].lower(),
             controller["claims"]["serialNumber"].lower(), signature_digest(controller),
             host["claims"]["deviceID"].lower(), host["claims"]["serialNumber"].lower(), signature_digest(host),
             cc.b64(binding)]
    return hashlib.sha256("\n".join(lines).encode()).hexdigest()


def host_signed_grant(service_id, owner, host, ctl):
    """An until-revoked grant the host signs for a controller of its own account."""
    claims = {
        "version": 1, "issuer": "targetHost", "grantID": str(uuid.uuid4()), "serviceID": service_id,
        "ownerAccountID": owner.id, "controllerAccountID": owner.id,
        "controllerDeviceID": ctl.id, "controllerMembershipSerialNumber": ctl.claims["serialNumber"],
        "targetHostDeviceID": host.id, "targetHostMembershipSerialNumber": host.claims["serialNumber"],
        "lifetime": "untilRevoked", "issuedAtMilliseconds": cc.now_ms(),
    }
    return {
        "ownerAccount": owner.profile, "controllerAccount": owner.profile,
        "controllerCertificate": ctl.certificate, "targetHostCertificate": host.certificate,
        "grant": {"claims": claims, "ownerSignature": cc.b64(host.key.sign(grant_payload(claims)))},
    }


def scenario_management_record(client, c, service_info):
    # A registration service takes an offer only under a host-signed grant,
    # and no membership revocation at all (its role refuses it).
    owner, host, ctl = _cast()
    seed = base64.b64decode(json.load(open(service_info))["signingPrivateKeyBase64"])[:32]
    service_id = hashlib.sha256(cc.raw_public(Ed25519PrivateKey.from_private_bytes(seed))).hexdigest()
    s, _, body = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "leaseUpsert: %d %r" % (s, body))
    exchange = str(uuid.uuid4()).upper()
    offer = cc.request(ctl, "publishDescription", host.id, exchangeID=exchange, messageID=str(uuid.uuid4()),
                       recipientDeviceID=host.id, payload=b"offer")
    offer["delegatedAuthorization"] = host_signed_grant(service_id, owner, host, ctl)
    offer["nonce"] = cc.b64(os.urandom(32))
    signed = cc.signing_payload(offer) + b"\n" + authorization_digest(offer["delegatedAuthorization"]).encode()
    offer["signature"] = cc.b64(ctl.key.sign(signed))
    s, _, body = client.post(offer)
    c.check(s == 200, "offer under a host-signed grant: %d %r" % (s, body))
    for _ in range(2):  # only the first answer counts
        s, _, body = client.post(cc.request(host, "publishDescription", host.id, exchangeID=exchange,
                                            messageID=str(uuid.uuid4()), recipientDeviceID=ctl.id, payload=b"answer"))
        c.check(s == 200, "answer: %d %r" % (s, body))
    s, _, body = client.post(cc.request(host, "revokeMembership", host.id, targetDeviceID=ctl.id))
    c.check(s == 403, "revokeMembership refused on a registration service: %d %r" % (s, body))
    print("exchange=%s grant=%s" % (exchange.lower(), offer["delegatedAuthorization"]["grant"]["claims"]["grantID"]),
          flush=True)


def scenario_management_delete(client, c, log_file):
    owner, host, ctl = _cast()
    s, _, body = client.post(cc.request(host, "deleteAccount", host.id))
    c.check(s == 200 and body.get("message") == "account deleted", "deleteAccount: %d %r" % (s, body))
