"""Scenarios of control_client.py for invitations, grants across accounts and
reverse control, signed by the client's own code.

invitations: on a "registration" service with a revocation store: a
    controller invites, a host of another account redeems with a grant it
    signed, offers and answers cross the accounts under it, the host asks
    for the controller's presence and offers reverse control, then revokes
    the grant. Writes what the restart needs to $INVITATION_STATE.
invitations_restarted: after a restart the revoked grant stays refused.
invitations_owner: on a "combined" service: owner-issued grants redeemed by
    an enrolling device, revoked by it, listed in lease answers in order.
invitation_limits: code guessing meets the invitation limits.
The service's identity file is named by $INVITATION_SERVICE_INFO.
"""
import base64
import json
import os
import threading
import time
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import control_client as cc


def _service_id():
    return cc.service_id_of(os.environ["INVITATION_SERVICE_INFO"])


def _ok(c, got, what, message=None):
    s, _, body = got
    good = s == 200 and isinstance(body, dict) and body.get("accepted") is True
    if message is not None:
        good = good and body.get("message") == message
    c.check(good, "%s: %d %r" % (what, s, body))
    return body if isinstance(body, dict) else {}


def _dashed(code):
    return "%s-%s %s" % (code[:4].lower(), code[4:8], code[8:].lower())


def _save(path, devices, extra):
    def key_bytes(k):
        return cc.b64(k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                      serialization.NoEncryption()))

    doc = {"devices": {}, "extra": extra}
    for name, d in devices.items():
        doc["devices"][name] = {"accountKey": key_bytes(d.account.key), "profile": d.account.profile,
                                "key": key_bytes(d.key), "claims": d.claims, "certificate": d.certificate}
    with open(path, "w") as f:
        json.dump(doc, f)


def _load(path):
    doc = json.load(open(path))
    devices = {}
    for name, e in doc["devices"].items():
        account = cc.Account.__new__(cc.Account)
        account.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(e["accountKey"]))
        account.profile = e["profile"]
        d = cc.Device.__new__(cc.Device)
        d.account = account
        d.key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(e["key"]))
        d.claims = e["claims"]
        d.certificate = e["certificate"]
        devices[name] = d
    return devices, doc["extra"]


def scenario_invitations(client, c, log_file):
    service = _service_id()
    controllers, owners = cc.Account(), cc.Account()
    # The controller is itself controllable and keeps a lease.
    ctl = controllers.device(["controller", "controllable"], "Travel Mac")
    host = owners.device(["controller", "controllable"], "Studio Mac")
    for d in (ctl, host):
        _ok(c, client.post(cc.request(d, "leaseUpsert", d.id)), "lease of %s" % d.claims["deviceName"])

    created = _ok(c, client.post(cc.self_request(ctl, "createInvitation")), "createInvitation")
    invitation = created.get("invitation") or {}
    code = invitation.get("code", "")
    c.check(len(code) == 12 and invitation.get("status") == "pending" and
            invitation.get("serviceID") == service, "invitation answer: %r" % invitation)

    inspected = _ok(c, client.post(cc.self_request(host, "inspectInvitation", {"code": _dashed(code)})),
                    "inspect with a typed code")
    c.check("code" not in (inspected.get("invitation") or {"code": 1}), "inspect shows no code: %r" % inspected)

    g = cc.grant(service, host, ctl)
    grant_id = g["grant"]["claims"]["grantID"]
    redeemed = _ok(c, client.post(cc.self_request(host, "redeemInvitation", {"code": code, "authorizations": [g]})),
                   "redeem with a host-signed grant")
    c.check("invitation" not in redeemed, "redemption answers no invitation: %r" % redeemed)

    fetch_first = cc.self_request(ctl, "fetchInvitation", {"invitationID": invitation.get("invitationID", "")})
    fetched = _ok(c, client.post(fetch_first), "controller fetches the redeemed invitation")
    got = fetched.get("invitation") or {}
    c.check(got.get("status") == "redeemed" and got.get("authorizations") == [g] and "code" not in got,
            "fetched invitation carries the grant: %r" % got)

    presence = _ok(c, client.post(cc.delegated(ctl, "queryPresence", host.id, g)), "delegated queryPresence")
    c.check((presence.get("presence") or {}).get("online") is True, "host online under the grant: %r" % presence)

    # The host long-polls; the controller's delegated offer wakes it.
    exchange = str(uuid.uuid4())
    result = {}

    def poll():
        conn = client.connect()
        try:
            result["answer"] = client.post(cc.request(host, "fetchDescriptions", host.id, recipientDeviceID=host.id),
                                           headers={cc.WAIT_HEADER: "5000"}, conn=conn)
        finally:
            result["at"] = time.monotonic()
            conn.close()

    poller = threading.Thread(target=poll)
    poller.start()
    time.sleep(0.5)
    offer_id = str(uuid.uuid4())
    _ok(c, client.post(cc.delegated(ctl, "publishDescription", host.id, g, exchangeID=exchange, messageID=offer_id,
                                    recipientDeviceID=host.id, payload=b"offer-sdp")), "delegated offer")
    published = time.monotonic()
    poller.join(10)
    s, _, body = result.get("answer", (0, None, {}))
    c.check(s == 200 and [d["messageID"] for d in body.get("descriptions") or []] == [offer_id],
            "host's long poll: %d %r" % (s, body))
    c.check(result.get("at", 0) - published < 2, "the offer woke the long poll")

    answer_id = str(uuid.uuid4())
    _ok(c, client.post(cc.request(host, "publishDescription", host.id, exchangeID=exchange, messageID=answer_id,
                                  recipientDeviceID=ctl.id, payload=b"answer-sdp")), "host's answer")
    mail = _ok(c, client.post(cc.request(ctl, "fetchDescriptions", ctl.id, recipientDeviceID=ctl.id,
                                         exchangeID=exchange)), "controller fetches the answer")
    c.check([d["messageID"] for d in mail.get("descriptions") or []] == [answer_id],
            "the answer reached the controller's account: %r" % mail)
    _ok(c, client.post(cc.request(host, "acknowledgeMessages", host.id, recipientDeviceID=host.id,
                                  messageIDs=[offer_id])), "host acknowledges")
    _ok(c, client.post(cc.request(ctl, "acknowledgeMessages", ctl.id, recipientDeviceID=ctl.id,
                                  messageIDs=[answer_id])), "controller acknowledges")

    # Reverse control: the host asks for its former controller, then offers it an invitation.
    asked = _ok(c, client.post(cc.self_request(host, "queryControllerPresence", {"authorization": g})),
                "queryControllerPresence")
    p = asked.get("presence") or {}
    c.check(p.get("online") is True and p.get("hostDeviceID") == ctl.id.lower() and asked.get("message") == "ok",
            "controller presence: %r" % asked)
    mine = (_ok(c, client.post(cc.self_request(host, "createInvitation")), "host creates an invitation")
            .get("invitation") or {})
    offered = cc.self_request(host, "requestReverseControl", {"invitation": mine, "previousAuthorization": g})
    _ok(c, client.post(offered), "requestReverseControl")
    mail = _ok(c, client.post(cc.request(ctl, "fetchDescriptions", ctl.id, recipientDeviceID=ctl.id)),
               "former controller fetches the offer")
    messages = [d for d in mail.get("descriptions") or [] if d["messageID"] == mine.get("invitationID")]
    c.check(len(messages) == 1, "reverse-control message: %r" % mail)
    carried = json.loads(base64.b64decode(messages[0]["payload"])) if messages else {}
    c.check(carried == offered, "the message is the whole signed request")
    reverse = json.loads(base64.b64decode(carried.get("payload", ""))) if carried else {}
    back = cc.grant(service, ctl, host)
    _ok(c, client.post(cc.self_request(ctl, "redeemInvitation",
                                       {"code": (reverse.get("invitation") or {}).get("code", ""),
                                        "authorizations": [back]})),
        "former controller redeems the code from the message")

    # The host revokes its grant; everything under it is refused.
    revoked = _ok(c, client.post(cc.self_request(host, "revokeControlGrant", {"grantID": grant_id, "authorization": g})),
                  "host revokes its grant", "control grant revoked")
    c.check(revoked.get("revokedControlGrantIDs") == [grant_id.lower()], "revoked IDs: %r" % revoked)
    c.refusal(client.post(cc.delegated(ctl, "publishDescription", host.id, g, exchangeID=str(uuid.uuid4()),
                                       messageID=str(uuid.uuid4()), recipientDeviceID=host.id, payload=b"offer")),
              401, "authentication rejected", "delegated publish after the revocation")
    c.refusal(client.post(cc.self_request(ctl, "fetchInvitation", {"invitationID": invitation.get("invitationID", "")})),
              401, "authentication rejected", "fetch of the invitation after the revocation")
    c.refusal(client.post(cc.self_request(host, "queryControllerPresence", {"authorization": g})),
              401, "authentication rejected", "controller presence after the revocation")
    _save(os.environ["INVITATION_STATE"], {"ctl": ctl, "host": host}, {"grant": g})


def scenario_invitations_restarted(client, c, log_file):
    devices, extra = _load(os.environ["INVITATION_STATE"])
    ctl, host, g = devices["ctl"], devices["host"], extra["grant"]
    _ok(c, client.post(cc.request(host, "leaseUpsert", host.id)), "host lease after the restart")
    c.refusal(client.post(cc.delegated(ctl, "queryPresence", host.id, g)), 401, "authentication rejected",
              "revoked grant after the restart")
    c.refusal(client.post(cc.self_request(host, "queryControllerPresence", {"authorization": g})),
              401, "authentication rejected", "controller presence after the restart")


def scenario_invitations_owner(client, c, log_file):
    service = _service_id()
    controllers, owners = cc.Account(), cc.Account()
    ctl = controllers.device(["controller"], "Travel iPad")
    authority = owners.device(["controller", "enrollmentAuthority"], "Owner Mac")
    hosts = [owners.device(["controllable"], "Host %d" % i) for i in range(3)]
    code = (_ok(c, client.post(cc.self_request(ctl, "createInvitation")), "createInvitation")
            .get("invitation") or {}).get("code", "")
    grants = [cc.grant(service, h, ctl, issuer="accountOwner") for h in hosts]
    _ok(c, client.post(cc.self_request(authority, "redeemInvitation", {"code": code, "authorizations": grants})),
        "enrolling device redeems owner-issued grants")
    ids = [g["grant"]["claims"]["grantID"] for g in grants]
    for grant_id in ids:
        _ok(c, client.post(cc.self_request(authority, "revokeControlGrant", {"grantID": grant_id})),
            "owner revokes without an authorization", "control grant revoked")
    lease = _ok(c, client.post(cc.request(hosts[0], "leaseUpsert", hosts[0].id)), "lease lists revoked grants")
    c.check(lease.get("revokedControlGrantIDs") == sorted(i.lower() for i in ids),
            "revoked grants in ascending order: %r" % lease.get("revokedControlGrantIDs"))


def scenario_invitation_limits(client, c, log_file):
    # One account guessing codes: six answers, then the account limit.
    guesser = cc.Account().device(["controller"], "Guesser")
    alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"
    own = cc.Client(client.port, None, source="127.0.0.2")
    own.context = client.context

    def guess(device, conn_client):
        code = "".join(alphabet[b & 0x1F] for b in os.urandom(12))
        return conn_client.post(cc.self_request(device, "inspectInvitation", {"code": code}))

    for i in range(6):
        c.refusal(guess(guesser, own), 404, "device unavailable", "guess %d" % (i + 1))
    c.refusal(guess(guesser, own), 429, "rate limited", "seventh guess", retry_after="12")
    # Fetching is never limited that way.
    for i in range(3):
        c.refusal(own.post(cc.self_request(guesser, "fetchInvitation", {"invitationID": str(uuid.uuid4())})),
                  404, "device unavailable", "fetch %d of a limited account" % (i + 1))

    # Many accounts behind one address: the address's limit stops the 21st.
    other = cc.Client(client.port, None, source="127.0.0.3")
    other.context = client.context
    for i in range(20):
        c.refusal(guess(cc.Account().device(["controller"], "Guesser %d" % i), other), 404, "device unavailable",
                  "guess from account %d" % (i + 1))
    c.refusal(guess(cc.Account().device(["controller"], "Guesser 21"), other), 429, "rate limited",
              "guess from the 21st account", retry_after="12")
