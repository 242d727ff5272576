#!/usr/bin/python3
"""Mints TURN credentials from a running "combined" relay for the TURN
plane benchmark: ACCOUNTS accounts, each with a leased host and two
controller devices that allocate twice, so 4 allocations an account. Each
account talks from a loopback source address of its own, so the control
API's per-peer limit stays out of the way. Writes one "username password"
line per allocation.

Usage: turn_plane_mint.py CONTROL_PORT CA_FILE OUT_FILE [ACCOUNTS]
"""
import os
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from control_client import Account, Client, request  # noqa: E402


def main():
    port, ca_file, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    accounts = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    lines = []
    for n in range(accounts):
        client = Client(port, ca_file, source="127.0.1.%d" % (n + 1))
        owner = Account()
        host = owner.device(["controllable"], "Bench host")
        s, _, body = client.post(request(host, "leaseUpsert", host.id, life_ms=90000))
        if s != 200:
            sys.exit("lease: %d %r" % (s, body))
        for d in range(2):
            ctl = owner.device(["controller"], "Bench controller %d" % d)
            for _ in range(2):
                s, _, body = client.post(request(ctl, "allocateRelay", host.id, life_ms=600000,
                                                 exchangeID=str(uuid.uuid4()), directProbeElapsedMilliseconds=2000,
                                                 directProbeCount=1))
                a = body.get("relayAllocation") if isinstance(body, dict) else None
                if s != 200 or not a:
                    sys.exit("allocateRelay: %d %r" % (s, body))
                lines.append("%s %s\n" % (a["username"], a["credential"]))
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
