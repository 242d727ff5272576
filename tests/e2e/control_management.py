"""Scenarios of control_client.py for the customer database of a registration
service. The accounts and devices come from fixed seeds, so that a database
seeded while the service is stopped names the same accounts the requests sign.

management_seed FILE: writes the SQL that seeds the database (a user row of the
owner and a pairing whose controller device is later revoked) to FILE.
management_record: a lease and a heartbeat of the host; the test reads the
database after the service has stopped.
"""
import hashlib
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


def scenario_management_record(client, c, log_file):
    # A registration service takes no undelegated offers and no membership
    # revocations (its role refuses them), so the lease is what it records here.
    owner, host, ctl = _cast()
    s, _, body = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "leaseUpsert: %d %r" % (s, body))
    s, _, body = client.post(cc.request(host, "leaseHeartbeat", host.id, life_ms=45000))
    c.check(s == 200, "leaseHeartbeat: %d %r" % (s, body))


def scenario_management_delete(client, c, log_file):
    owner, host, ctl = _cast()
    s, _, body = client.post(cc.request(host, "deleteAccount", host.id))
    c.check(s == 200 and body.get("message") == "account deleted", "deleteAccount: %d %r" % (s, body))
