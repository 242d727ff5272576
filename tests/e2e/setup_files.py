"""Independent checks of the files `setup` writes and of the manifest `relay`
serves from them, with Python's json and the cryptography package.

Subcommands (each exits 1 with a message on the first failed check):
  encoding FILE...                  bytes equal Python's own sorted, indented encoding
  identity DIR URL NAME ROLE        the identity file alone, without STUN entries
  registration DIR URL NAME [STUN]  a registration run (STUN "h:p,h:p" or absent)
  relay DIR URL NAME HOST PORT      the four files of a relay run
  distinct DIR DIR                  two directories share no secret
  manifest JSON DIR ROLE            a served manifest: claims from DIR's identity, signature valid
"""
import base64
import hashlib
import json
import os
import re
import stat
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def fail(message):
    print("setup_files: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def expected_encoding(obj):
    text = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


def load(path):
    with open(path, "rb") as f:
        raw = f.read()
    obj = json.loads(raw)
    want = expected_encoding(obj)
    at = next((i for i, (a, b) in enumerate(zip(raw, want)) if a != b), min(len(raw), len(want)))
    check(raw == want, f"{path}: bytes differ from the sorted, indented encoding at offset {at}")
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    check(mode == 0o600, f"{path}: mode {mode:o}, want 600")
    return obj


def std_b64(text, size, what):
    check(isinstance(text, str) and len(text) == 44, f"{what}: not 44 characters")
    raw = base64.b64decode(text, validate=True)
    check(len(raw) == size and base64.b64encode(raw).decode() == text, f"{what}: not padded base64 of {size} bytes")
    return raw


def service_id(seed):
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return hashlib.sha256(public).hexdigest()


def identity(d, url, name, role, stun):
    info = load(os.path.join(d, "service-info.json"))
    check(sorted(info) == ["controlURL", "providerName", "role", "signingPrivateKeyBase64", "stunServers",
                           "version"], f"identity keys {sorted(info)}")
    check(info["controlURL"] == url, f"controlURL {info['controlURL']!r}, want {url!r}")
    check(info["providerName"] == name, f"providerName {info['providerName']!r}, want {name!r}")
    check(info["role"] == role and info["version"] == 1, "role or version")
    check(info["stunServers"] == stun, f"stunServers {info['stunServers']!r}, want {stun!r}")
    std_b64(info["signingPrivateKeyBase64"], 32, "identity seed")
    return info


def parse_stun(text):
    out = []
    for entry in text.split(",") if text else []:
        host, port = entry.rsplit(":", 1)
        out.append({"host": host, "port": int(port)})
    return out


def registration(d, url, name, stun=""):
    identity(d, url, name, "registration", parse_stun(stun))
    others = sorted(set(os.listdir(d)) - {"service-info.json"})
    check(others == [], f"a registration run wrote {others}")


def relay(d, url, name, host, port):
    identity(d, url, name, "relay", [])
    control = load(os.path.join(d, "relay-control.json"))
    check(control["endpoints"] == [{"host": host, "port": int(port), "region": "self-hosted", "transport": "tcp-tls"}],
          f"endpoints {control['endpoints']!r}")
    check(control["limits"] == {"maximumBitrateBitsPerSecond": 32000000, "maximumPacketsPerSecond": 8000,
                                "maximumSessionSeconds": 28800}, f"limits {control['limits']!r}")
    std_b64(control["turnSharedSecretBase64"], 32, "TURN secret")
    check(sorted(control) == ["endpoints", "limits", "turnSharedSecretBase64"], "relay control keys")

    client = load(os.path.join(d, "client-connection.json"))
    check(sorted(client) == ["key", "url"] and client["url"] == url, f"client connection {sorted(client)}")
    key = client["key"]
    check(re.fullmatch(r"[A-Za-z0-9_-]{43}", key) is not None, "bearer key: not 43 URL-safe characters")
    check(len(base64.urlsafe_b64decode(key + "=")) == 32, "bearer key: not 32 bytes")

    access = load(os.path.join(d, "relay-access-keys.json"))
    check(access == {"keys": [{"enabled": True, "id": "initial-client",
                               "sha256": hashlib.sha256(key.encode()).hexdigest()}], "version": 1},
          "access key file does not hold the bearer key's SHA-256")


def secrets(d):
    found = []
    with open(os.path.join(d, "service-info.json")) as f:
        found.append(json.load(f)["signingPrivateKeyBase64"])
    if os.path.exists(os.path.join(d, "relay-control.json")):
        with open(os.path.join(d, "relay-control.json")) as f:
            found.append(json.load(f)["turnSharedSecretBase64"])
        with open(os.path.join(d, "client-connection.json")) as f:
            found.append(json.load(f)["key"])
    return found


def distinct(a, b):
    first, second = secrets(a), secrets(b)
    check(len(set(first + second)) == len(first) + len(second), "two runs share a secret")


def manifest(body_path, d, role):
    with open(body_path, "rb") as f:
        body = f.read()
    doc = json.loads(body)
    with open(os.path.join(d, "service-info.json")) as f:
        info = json.load(f)
    seed = base64.b64decode(info["signingPrivateKeyBase64"])
    claims = doc["claims"]
    check(claims["role"] == role, f"manifest role {claims.get('role')!r}, want {role!r}")
    check(claims["providerName"] == info["providerName"].strip(), "manifest provider name")
    check(claims["controlURL"] == info["controlURL"], f"manifest control URL {claims['controlURL']!r}")
    check(claims["serviceID"] == service_id(seed), "manifest service ID is not the seed's")
    public = base64.b64decode(doc["signingPublicKey"])
    check(hashlib.sha256(public).hexdigest() == claims["serviceID"], "signing key does not hash to the service ID")
    stun = ",".join(f"{s['host'].lower()}:{s['port']}" for s in claims["stunServers"]) or "none"
    lines = ["VeltHarrowServiceManifest/v1", str(claims["version"]), claims["providerName"], claims["serviceID"],
             claims["controlURL"], claims.get("migrationRelayURL") or "none", stun,
             str(claims["issuedAtMilliseconds"]), str(claims["expiresAtMilliseconds"]), role]
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(base64.b64decode(doc["signature"]),
                                                          "\n".join(lines).encode())
    except Exception:
        fail("manifest signature does not verify")


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "encoding":
        for path in args:
            load(path)
    elif command == "identity":
        identity(*args, [])
    elif command == "registration":
        registration(*args)
    elif command == "relay":
        relay(*args)
    elif command == "distinct":
        distinct(*args)
    elif command == "manifest":
        manifest(*args)
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
