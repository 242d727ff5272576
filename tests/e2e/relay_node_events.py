"""A signer of node-to-node relay events, written apart from the server's
code: the three headers over "POST", the path, the timestamp, the nonce and
the body's SHA-256, keyed with the shared secret."""
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import ssl
import time

PATH = "/internal/v1/relay-events"


def now_ms():
    return int(time.time() * 1000)


def timestamp(t=None):
    t = datetime.datetime.now(datetime.timezone.utc) if t is None else t
    return t.strftime("%Y%m%d%H%M%S") + ".%03d" % (t.microsecond // 1000)


def signed_headers(secret, body, ts=None, nonce=None):
    ts = ts or timestamp()
    nonce = nonce or os.urandom(16).hex()
    text = "\n".join(["POST", PATH, ts, nonce, hashlib.sha256(body).hexdigest()])
    mac = hmac.new(secret, text.encode(), hashlib.sha256).hexdigest()
    return {"Content-Type": "application/json", "Accept": "application/json",
            "X-VeltHarrow-Timestamp": ts, "X-VeltHarrow-Nonce": nonce, "X-VeltHarrow-Signature": mac}


def health_event(node_id, health, observed=None):
    return {"version": 1, "kind": "healthUpdate", "nodeID": node_id,
            "observedAtMilliseconds": observed or now_ms(), "health": health}


def post_event(port, ca_file, secret, event, tamper=False):
    """Returns (status, parsed answer)."""
    body = json.dumps(event, separators=(",", ":")).encode()
    headers = signed_headers(secret, body)
    if tamper:
        body = body.replace(b'"version":1', b'"version":1 ')
    ctx = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=30)
    conn.request("POST", PATH, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    try:
        return resp.status, json.loads(data)
    except ValueError:
        return resp.status, data


def secret_from_base64(text):
    return base64.b64decode(text)
