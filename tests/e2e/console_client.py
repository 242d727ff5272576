#!/usr/bin/python3
"""The management console's customer and admin APIs against a running
registration service, signed by a client written apart from the server:
it builds accounts, certificates and the seven signed lines itself.

Usage: console_client.py PORT CA_FILE SERVICE_ID CREDENTIAL_FILE SECRETS_OUT
Writes every secret it saw (tokens, IDs, nonces, signatures, e-mail
addresses) one per line to SECRETS_OUT, for the log check that follows.
Prints one line per failed check and exits 1 when any check failed.
"""
import base64
import hashlib
import http.client
import json
import os
import ssl
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control_client import Account, b64, now_ms  # noqa: E402

HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
}

port, ca_file, service_id, credential_file, secrets_out = sys.argv[1:6]
credential = open(credential_file).read().strip()
context = ssl.create_default_context(cafile=ca_file)
secrets = {credential}
failures = []
peer_count = [0]


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def exchange(method, path, body=b"", headers=None):
    conn = http.client.HTTPSConnection("localhost", int(port), context=context, timeout=30)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    try:
        parsed = json.loads(data)
    except ValueError:
        parsed = data
    for name, value in HEADERS.items():
        check(resp.getheader(name) == value, f"{method} {path} {resp.status}: header {name}")
    return resp.status, resp, parsed


def envelope(device, payload, issued=None, nonce=None):
    issued = now_ms() if issued is None else issued
    nonce = os.urandom(32) if nonce is None else nonce
    payload_bytes = json.dumps(payload).encode() if isinstance(payload, dict) else payload
    lines = [
        "ZellQuarry Customer v1",
        service_id,
        device.account.id,
        device.id.lower(),
        str(issued),
        b64(nonce),
        b64(payload_bytes),
    ]
    signature = device.key.sign("\n".join(lines).encode())
    secrets.update({device.account.id, device.id, device.id.lower(), b64(nonce), b64(signature)})
    return {
        "version": 1,
        "audience": service_id,
        "account": device.account.profile,
        "deviceCertificate": device.certificate,
        "issuedAt": issued,
        "nonce": b64(nonce),
        "payload": b64(payload_bytes),
        "signature": b64(signature),
    }


def customer(device, payload, **kw):
    body = envelope(device, payload, **kw)
    return exchange("POST", "/v1/customer", json.dumps(body).encode(), {"Content-Type": "application/json"})


def op(operation, **fields):
    p = {"operation": operation, "requestID": str(uuid.uuid4())}
    p.update(fields)
    return p


def register_payload(email="ada@example.com", **extra):
    secrets.add(email)
    p = op("register", name="Ada", email=email, consentRevision="2026-10-20", platform="macOS",
           osVersion="15.1", appVersion="2.0")
    p.update(extra)
    return p


def expect(got, status, code, what):
    s, _, body = got
    ok = s == status and (code is None or (isinstance(body, dict) and body.get("error") == code))
    check(ok, f"{what}: got {s} {body!r:.200}")


def new_device(account=None, name="Studio Mac"):
    return (account or Account()).device(["controllable"], name)


# ---- customer API
host = new_device()
expect(exchange("GET", "/v1/customer"), 405, "method-not-allowed", "GET")
expect(customer(host, op("profile")), 404, "not-found", "profile before register")
s, _, user = customer(host, register_payload())
check(s == 200 and list(user) == ["accountID", "name", "email", "country", "countrySource", "paymentState",
                                 "createdAt", "updatedAt"], f"register: {s} {user}")

for offset, status in ((-119000, 200), (-121000, 401), (119000, 200), (121000, 401)):
    expect(customer(host, op("profile"), issued=now_ms() + offset), status,
           None if status == 200 else "invalid-identity", f"issuedAt offset {offset}")

nonce = os.urandom(32)
issued = now_ms()
payload = json.dumps(op("profile")).encode()
body = json.dumps(envelope(host, payload, issued=issued, nonce=nonce)).encode()
expect(exchange("POST", "/v1/customer", body), 200, None, "first send")
expect(exchange("POST", "/v1/customer", body), 409, "replayed-request", "replay")

raw = envelope(host, op("profile"))
raw["extra"] = 1
expect(exchange("POST", "/v1/customer", json.dumps(raw).encode()), 400, "invalid-request", "envelope key")
raw = envelope(host, op("profile"))
raw["account"] = dict(raw["account"], colour="blue")
expect(exchange("POST", "/v1/customer", json.dumps(raw).encode()), 400, "invalid-request", "account key")
expect(customer(host, op("profile", colour="blue")), 400, "invalid-payload", "payload key")
expect(customer(host, op("dance")), 400, "unknown-operation", "unknown operation")
expect(exchange("POST", "/v1/customer", b" " * 65537), 400, "invalid-request", "65537-byte body")
for email in ("Ada <ada@example.com>", "ada@example.com ", "\"ada\"@example.com", "ada..x@example.com"):
    expect(customer(host, register_payload(email=email)), 400, "invalid-profile", f"e-mail {email!r}")
expect(customer(host, register_payload(platform="Windows")), 400, "invalid-profile", "platform")

# A refused write never answers 200.
twin = host.account.device(["controllable"], "Studio Mac")
twin.claims["deviceID"] = host.id
from control_client import canonical_claims  # noqa: E402
twin.certificate["accountSignature"] = b64(host.account.key.sign(canonical_claims(twin.claims)))
expect(customer(twin, register_payload()), 409, "conflict", "re-registration with another device key")

ticket_id, request_id = str(uuid.uuid4()), str(uuid.uuid4())
create = {"operation": "createTicket", "requestID": request_id, "ticketID": ticket_id, "subject": "Drops",
          "category": "connection", "body": "It drops"}
s, _, ticket = customer(host, create)
check(s == 200 and len(ticket.get("messages", [])) == 1, f"createTicket: {s} {ticket}")
expect(customer(host, dict(create, body="It drops often")), 409, "conflict", "reused request ID, other body")
s, _, tickets = customer(host, op("tickets"))
check(s == 200 and len(tickets) == 1 and "messages" not in tickets[0], f"tickets: {tickets}")

stranger = new_device()
customer(stranger, register_payload(email="eve@example.com"))
expect(customer(stranger, op("ticket", ticketID=ticket_id)), 404, "not-found", "another account's ticket")
s, _, pairings = customer(host, op("pairings"))
check(s == 200 and pairings == [], f"pairings: {pairings}")

# ---- admin API
origin = {"Host": f"localhost:{port}", "Origin": f"https://localhost:{port}", "Content-Type": "application/json"}


def login(password):
    return exchange("POST", "/admin/api/login", json.dumps({"password": password}).encode(), origin)


expect(login(credential + "\n"), 401, "invalid-credentials", "credential with its newline")
s, resp, answer = login(credential)
check(s == 200, f"login: {s} {answer}")
cookie = resp.getheader("Set-Cookie").split(";")[0]
csrf = answer["csrf"]
secrets.update({cookie.split("=", 1)[1], csrf})
signed_in = {"Cookie": cookie}
post_headers = dict(origin, Cookie=cookie, **{"X-CSRF-Token": csrf})

s, _, summary = exchange("GET", "/admin/api/summary", headers=signed_in)
check(s == 200 and list(summary) == ["devices", "pendingTickets", "users"] and summary["users"] == 2
      and summary["pendingTickets"] == 1, f"summary: {summary}")
s, _, listed = exchange("GET", "/admin/api/tickets?accountID=" + host.account.id + "&status=&offset=0",
                        headers=signed_in)
check(s == 200 and len(listed) == 1, f"admin tickets: {listed}")
reply = {"id": ticket_id, "requestID": str(uuid.uuid4()), "body": "Try again", "status": "inProgress"}
expect(exchange("POST", "/admin/api/reply", json.dumps(reply).encode(), post_headers), 200, None, "staff reply")
s, _, read = customer(host, op("ticket", ticketID=ticket_id))
check(s == 200 and read.get("unread") is True, f"first read: {read}")
s, _, read = customer(host, op("ticket", ticketID=ticket_id))
check(s == 200 and read.get("unread") is False, f"second read: {read}")

expect(exchange("POST", "/admin/api/reply", json.dumps(reply).encode(), dict(post_headers, Origin="https://evil.example")),
       403, "invalid-origin", "foreign origin")
expect(exchange("POST", "/admin/api/reply", json.dumps(reply).encode(), dict(post_headers, **{"X-CSRF-Token": "x"})),
       403, "invalid-csrf", "wrong CSRF token")
expect(exchange("HEAD", "/admin/app.js"), 405, None, "HEAD on a page path")
s, _, edges = exchange("GET", "/admin/api/edges", headers=signed_in)
check(edges == {"configured": False, "intervalSeconds": 60, "edges": []}, f"edges: {edges}")
release = {"requestID": str(uuid.uuid4()).upper(), "platform": "mac", "version": "9.9.9 (999)",
           "channel": "production", "revision": "abcdef1", "releasedAt": now_ms() - 1000, "notes": ["Faster"]}
for _ in range(2):
    expect(exchange("POST", "/admin/api/release", json.dumps(release).encode(), post_headers), 200, None, "release")
s, _, releases = exchange("GET", "/admin/api/releases?platform=mac&offset=0", headers=signed_in)
mine = [r for r in releases if r["id"] == release["requestID"].lower()]
check(len(mine) == 1 and mine[0]["source"] == "admin", f"release stored once: {mine}")
expect(exchange("POST", "/admin/api/logout", b"", post_headers), 200, None, "logout")
expect(exchange("GET", "/admin/api/session", headers=signed_in), 401, "sign-in-required", "cookie after logout")

with open(secrets_out, "w") as f:
    for s in sorted(secrets):
        f.write(s + "\n")
print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
