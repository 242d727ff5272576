#!/usr/bin/python3
"""Writes the frozen test vectors of the rendezvous's signed payloads.

Written apart from the C++ code: it builds a service proof and a host
registration with python3-cryptography's Ed25519 and its own payload and JSON
writers, and stores them in relay/registration/testdata/. The C++ tests only
read the file, so Python is needed only to regenerate it:

    /usr/bin/python3 relay/registration/tools/make_fixtures.py

Keys come from fixed seeds and Ed25519 signatures are deterministic, so a rerun
writes the same bytes.
"""

import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
OUT = os.path.join(ROOT, "relay", "registration", "testdata", "rendezvous_payloads.json")
NOW = 1767225600000  # 2026-01-01T00:00:00Z


def b64(data):
    return base64.b64encode(data).decode("ascii")


def key(label):
    seed = hashlib.sha256(label.encode()).digest()
    private = Ed25519PrivateKey.from_private_bytes(seed)
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return seed, private, public


def compact(pairs):
    return "{" + ",".join(json.dumps(k) + ":" + v for k, v in pairs) + "}"


def main():
    service_seed, service_key, service_public = key("rendezvous fixture service")
    service_id = hashlib.sha256(service_public).hexdigest()
    epoch = hashlib.sha256(b"epoch").digest()
    nonce = hashlib.sha256(b"nonce").digest()
    challenge = hashlib.sha256(b"challenge").digest()

    claims = [
        ("version", 1), ("serviceID", service_id), ("serviceEpoch", b64(epoch)), ("role", "host"),
        ("clientNonce", b64(nonce)), ("challenge", b64(challenge)),
        ("applicationProtocol", "veltharrow-v2-pairing"), ("invitationLifetimeMilliseconds", 120000),
        ("sessionLifetimeMilliseconds", 60000), ("maximumBytes", 262144), ("issuedAtMilliseconds", NOW),
        ("expiresAtMilliseconds", NOW + 5000),
    ]
    proof_payload = "\n".join(["VeltHarrowPairingRendezvousServiceChallenge/v1"] + [str(v) for _, v in claims])
    proof_signature = service_key.sign(proof_payload.encode())
    claims_json = compact([(k, json.dumps(v)) for k, v in claims])
    proof_json = compact([("claims", claims_json), ("signingPublicKey", json.dumps(b64(service_public))),
                          ("signature", json.dumps(b64(proof_signature)))])

    host_seed, host_key, host_public = key("rendezvous fixture host")
    token = hashlib.sha256(b"controller token").digest()
    binding = [
        ("version", 1), ("serviceID", service_id), ("serviceEpoch", b64(epoch)),
        ("requestID", "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"), ("hostDeviceID", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"),
        ("hostSigningPublicKey", b64(host_public)), ("descriptorDigest", b64(hashlib.sha256(b"descriptor").digest())),
        ("tlsCertificateFingerprint", b64(hashlib.sha256(b"certificate").digest())),
        ("controllerTokenHash", b64(hashlib.sha256(token).digest())), ("issuedAtMilliseconds", NOW),
        ("expiresAtMilliseconds", NOW + 120000),
    ]
    registration_payload = "\n".join(["VeltHarrowPairingRendezvousRegistration/v1"] + [str(v) for _, v in binding]
                                     + [b64(challenge)])
    registration_signature = host_key.sign(registration_payload.encode())
    binding_json = compact([(k, json.dumps(v)) for k, v in binding])
    registration_json = compact([("binding", binding_json), ("signature", json.dumps(b64(registration_signature)))])

    out = {
        "serviceSeed": b64(service_seed),
        "servicePublicKey": b64(service_public),
        "serviceID": service_id,
        "challenge": b64(challenge),
        "controllerToken": b64(token),
        "proof": proof_json,
        "proofPayload": proof_payload,
        "registration": registration_json,
        "registrationPayload": registration_payload,
    }
    with open(OUT, "w") as f:
        json.dump(out, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
