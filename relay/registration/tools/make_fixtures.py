#!/usr/bin/python3
"""Writes the frozen test vectors of the rendezvous's signed payloads.

Written apart from the C++ code: it builds a service proof, a host
registration, a pairing code publication and an alias publication with
python3-cryptography's Ed25519 and its own payload and JSON writers, and
stores them in relay/registration/testdata/. The C++ tests only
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
CODES_OUT = os.path.join(ROOT, "relay", "registration", "testdata", "pairing_code_payloads.json")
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
    write_codes(service_id, epoch, challenge, host_key, host_public, dict(binding))


def write_codes(service_id, epoch, challenge, host_key, host_public, binding):
    lookup = hashlib.sha256(b"lookup hash of the code").digest()
    sealed = (hashlib.sha256(b"sealed invitation").digest() * 2)[:28]
    publication = [
        ("version", 1), ("serviceID", service_id), ("serviceEpoch", b64(epoch)),
        ("requestID", binding["requestID"]), ("lookupHash", b64(lookup)), ("sealedInvitation", b64(sealed)),
        ("expiresAtMilliseconds", binding["expiresAtMilliseconds"]), ("challenge", b64(challenge)),
    ]
    code_lines = ["VeltHarrowPairingCodePublication/v1"]
    for k, v in publication:
        # The signed line of the sealed bytes is their digest.
        code_lines.append(b64(hashlib.sha256(sealed).digest()) if k == "sealedInvitation" else str(v))
    code_payload = "\n".join(code_lines)
    code_signature = host_key.sign(code_payload.encode())
    code_json = compact([(k, json.dumps(v)) for k, v in publication] + [("signature", json.dumps(b64(code_signature)))])

    locator = "7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJ4"
    alias = [
        ("version", 1), ("serviceID", service_id), ("serviceEpoch", b64(epoch)),
        ("requestID", binding["requestID"]), ("lookupHash", b64(lookup)), ("invitationCode", locator),
        ("expiresAtMilliseconds", binding["expiresAtMilliseconds"]), ("challenge", b64(challenge)),
    ]
    alias_payload = "\n".join(["VeltHarrowPairingCodeAliasPublication/v1"] + [str(v) for _, v in alias])
    alias_signature = host_key.sign(alias_payload.encode())
    alias_json = compact([(k, json.dumps(v)) for k, v in alias] + [("signature", json.dumps(b64(alias_signature)))])

    out = {
        "hostPublicKey": b64(host_public),
        "codePublication": code_json,
        "codePayload": code_payload,
        "aliasPublication": alias_json,
        "aliasPayload": alias_payload,
    }
    with open(CODES_OUT, "w") as f:
        json.dump(out, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
