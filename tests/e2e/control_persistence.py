"""Revocation and account deletion kept across a restart of the relay: the
scenarios of control_client.py that run against a relay started with a
revocation store and a deletion journal.

"persisted" revokes a device and deletes an account, checks both, and writes
the accounts' keys to the file named by CONTROL_E2E_STATE. The relay is then
restarted on the same two files, and "restarted" checks that both still hold.
The two files are named by CONTROL_E2E_REVOCATION_STORE and
CONTROL_E2E_DELETION_JOURNAL.
"""
import base64
import json
import os
import stat

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import control_client as cc


def seed_of(key):
    return cc.b64(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption()))


def key_of(seed):
    return Ed25519PrivateKey.from_private_bytes(base64.b64decode(seed))


def dump_account(account, devices):
    return {"key": seed_of(account.key), "profile": account.profile,
            "devices": {name: {"key": seed_of(d.key), "certificate": d.certificate} for name, d in devices.items()}}


def load_account(saved):
    account = cc.Account.__new__(cc.Account)
    account.key, account.profile = key_of(saved["key"]), saved["profile"]
    devices = {}
    for name, d in saved["devices"].items():
        device = cc.Device.__new__(cc.Device)
        device.account, device.key = account, key_of(d["key"])
        device.certificate, device.claims = d["certificate"], d["certificate"]["claims"]
        devices[name] = device
    return account, devices


def owner_only(c, path, want_directory):
    try:
        mode = os.lstat(path).st_mode
    except OSError as e:
        c.check(False, "%s: %r" % (path, e))
        return False
    ok = (stat.S_ISDIR(mode) if want_directory else stat.S_ISREG(mode)) and mode & 0o077 == 0
    c.check(ok, "%s is not owner-only: %o" % (path, mode))
    return ok


def check_files(c, owner, victim, deleted):
    """The files and their directory are owner-only; the revocation store
    lists the revoked device and the deletion; the journal holds the
    deletion's begin and completion lines."""
    store_path = os.environ["CONTROL_E2E_REVOCATION_STORE"]
    journal_path = os.environ["CONTROL_E2E_DELETION_JOURNAL"]
    found = [owner_only(c, os.path.dirname(journal_path), True), owner_only(c, store_path, False),
             owner_only(c, journal_path, False)]
    if not all(found):
        return
    with open(store_path, encoding="utf-8") as f:
        store = json.load(f)
    revoked = ((store.get("accounts") or {}).get(owner.id) or {}).get("deviceIDs") or []
    c.check(victim.id.lower() in revoked, "revocation store lacks the revoked device: %r" % store)
    c.check(deleted.id in (store.get("accountDeletions") or {}), "revocation store lacks the deletion: %r" % store)
    with open(journal_path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f.read().splitlines()]
    mine = [line for line in lines if line.get("accountID") == deleted.id]
    c.check(len(mine) == 2 and "completedAtMilliseconds" not in mine[0] and
            mine[1].get("completedAtMilliseconds", 0) >= mine[0]["tombstoneAtMilliseconds"],
            "journal lines of the deletion: %r" % mine)


def check_refusals(client, c, devices, gone, receipt, when):
    host, ctl, victim = devices["host"], devices["ctl"], devices["victim"]
    s, _, body = client.post(cc.request(ctl, "queryPresence", host.id))
    c.check(s == 200 and body["accepted"], "%s: a device kept answers: %d %r" % (when, s, body))
    c.refusal(client.post(cc.request(victim, "queryPresence", host.id)), 401, "authentication rejected",
              "%s: revoked device" % when)
    c.refusal(client.post(cc.request(gone["ctl"], "queryPresence", gone["admin"].id)), 410, "account deleted",
              "%s: device of the deleted account" % when)
    s, _, again = client.post(cc.request(gone["admin"], "deleteAccount", gone["admin"].id))
    c.check(s == 200 and again.get("accountDeletion") == receipt,
            "%s: repeated deletion keeps the receipt %r: %d %r" % (when, receipt, s, again))


def scenario_persisted(client, c, log_file):
    owner = cc.Account()
    devices = {"admin": owner.device(["enrollmentAuthority", "controller"], "Admin Mac"),
               "host": owner.device(["controllable"], "Studio Mac"),
               "ctl": owner.device(["controller"], "Travel iPad"),
               "victim": owner.device(["controller"], "Lost Phone")}
    host, victim = devices["host"], devices["victim"]
    s, _, body = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "lease: %d %r" % (s, body))
    s, _, body = client.post(cc.request(victim, "queryPresence", host.id))
    c.check(s == 200, "device before its revocation: %d %r" % (s, body))
    s, _, body = client.post(cc.request(devices["admin"], "revokeMembership", host.id, targetDeviceID=victim.id))
    c.check(s == 200 and body["accepted"] and body["message"] == "membership revoked",
            "revokeMembership: %d %r" % (s, body))

    doomed = cc.Account()
    gone = {"admin": doomed.device(["enrollmentAuthority", "controllable"], "Old Mac"),
            "ctl": doomed.device(["controller"], "Old iPad")}
    s, _, body = client.post(cc.request(gone["ctl"], "queryPresence", gone["admin"].id))
    c.check(s == 200, "account before its deletion: %d %r" % (s, body))
    s, _, body = client.post(cc.request(gone["admin"], "deleteAccount", gone["admin"].id))
    receipt = body.get("accountDeletion") if isinstance(body, dict) else None
    c.check(s == 200 and body["message"] == "account deleted" and receipt, "deleteAccount: %d %r" % (s, body))

    with open(os.environ["CONTROL_E2E_STATE"], "w", encoding="utf-8") as f:
        json.dump({"owner": dump_account(owner, devices), "deleted": dump_account(doomed, gone),
                   "receipt": receipt}, f)
    check_refusals(client, c, devices, gone, receipt, "before the restart")
    check_files(c, owner, victim, doomed)


def scenario_restarted(client, c, log_file):
    with open(os.environ["CONTROL_E2E_STATE"], encoding="utf-8") as f:
        saved = json.load(f)
    owner, devices = load_account(saved["owner"])
    doomed, gone = load_account(saved["deleted"])
    check_refusals(client, c, devices, gone, saved["receipt"], "after the restart")
    check_files(c, owner, devices["victim"], doomed)
