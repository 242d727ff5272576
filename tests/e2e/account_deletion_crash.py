#!/usr/bin/python3
"""Crash safety of account deletion: in bounded rounds a "registration"
service gets concurrent signed deletions for fresh accounts from several
loopback addresses and is killed with SIGKILL after a random delay, then
started again. Every start must serve "/readyz"; every deletion answered 200
must still hold (410 for the account, the same receipt on a new request);
an account whose request got no answer is live or deleted, and a retry
completes with one receipt that later retries repeat; bystander accounts
are never touched.

Usage: account_deletion_crash.py RELAY STATE_DIR PORT ROUNDS
Prints one line per failed check and a closing "N passed, N failed".
"""
import json
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.request
import ssl

import control_client as cc
import account_deletion_client as ad


def start(relay, state, port, log):
    reg = state + "/registration"
    proc = subprocess.Popen([relay, "-service-role", "registration", "-control-listen", "127.0.0.1:%d" % port,
                             "-control-tls-certificate", state + "/control-cert.pem",
                             "-control-tls-key", state + "/control-key.pem",
                             "-service-info-config", reg + "/service-info.json",
                             "-control-revocation-store", reg + "/revocations.json",
                             "-account-deletion-journal", reg + "/deletions.jsonl"],
                            stdout=subprocess.DEVNULL, stderr=log)
    context = ssl.create_default_context(cafile=state + "/control-cert.pem")
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            return proc, False
        try:
            with urllib.request.urlopen("https://localhost:%d/readyz" % port, context=context, timeout=1) as r:
                if r.status == 200:
                    return proc, True
        except OSError:
            time.sleep(0.05)
    return proc, False


def main():
    relay, state, port, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    log = open(state + "/relay.err", "ab")
    client = cc.Client(port, state + "/control-cert.pem")
    d = ad.DeletionClient(port, client.ca_file)
    c = cc.Checks()
    rng = random.Random(int(time.time()))
    answered = {}    # account ID -> (device, receipt)
    interrupted = 0  # deletions that got no answer before a kill
    unanswered = []  # devices whose deletion got no answer
    bystanders = [ad.owner_devices()[1] for _ in range(3)]
    source = [0]

    def next_source():
        source[0] += 1
        return "127.0.%d.%d" % (1 + source[0] // 250, 1 + source[0] % 250)

    proc, ready = start(relay, state, port, log)
    c.check(ready, "first start serves /readyz")
    key, service_id = ad.manifest_key(client)
    for b in bystanders:
        s, _, _ = client.post(cc.request(b, "leaseUpsert", b.id))
        c.check(s == 200, "bystander lease: %d" % s)

    for round_no in range(rounds):
        # The previous round's outcomes, after the restart.
        for account_id, (device, receipt) in list(answered.items()):
            if receipt.get("checked"):
                continue
            r = ad.deletion_request(device, service_id)
            got = ad.check_receipt(c, d.delete(r, source=next_source()), r, key, "answered deletion holds")
            c.check(got is not None and got["receipt"] == receipt["receipt"], "same receipt after a crash: %r %r" % (
                got and got["receipt"], receipt["receipt"]))
            c.refusal(client.post(cc.request(device, "leaseUpsert", device.id)), 410, "account deleted",
                      "control request of an answered deletion")
            receipt["checked"] = True
        for device in unanswered:
            r = ad.deletion_request(device, service_id)
            got = ad.check_receipt(c, d.delete(r, source=next_source()), r, key, "retry of an unanswered deletion")
            if got:
                answered[device.account.id] = (device, {"receipt": got["receipt"]})
        unanswered = []
        for b in bystanders:
            s, _, body = client.post(cc.request(b, "leaseUpsert", b.id))
            c.check(s == 200, "bystander untouched in round %d: %d %r" % (round_no, s, body))

        # Concurrent deletions, then a kill at a random moment.
        devices = [ad.owner_devices()[1] for _ in range(8)]
        results = [None] * len(devices)

        def send(i):
            try:
                r = ad.deletion_request(devices[i], service_id)
                results[i] = (r, d.delete(r, source=next_source()))
            except OSError:
                results[i] = None

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(devices))]
        for t in threads:
            t.start()
        # Deletions take a few milliseconds each: a short delay lands inside them.
        time.sleep(rng.uniform(0.02, 0.25))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for t in threads:
            t.join(30)
        for i, device in enumerate(devices):
            got = results[i]
            if got and got[1][0] == 200:
                request, answer = got
                ad.verify_receipt(answer[2], request, key)
                answered[device.account.id] = (device, {"receipt": answer[2]["receipt"]})
            else:
                unanswered.append(device)
                interrupted += 1
        if client.conn:  # its connection died with the process
            client.conn.close()
            client.conn = None
        proc, ready = start(relay, state, port, log)
        c.check(ready, "start after a kill in round %d serves /readyz" % round_no)
        if not ready:
            break

    # The last round's unanswered deletions, then every deletion once more:
    # later retries repeat the one receipt.
    for device in unanswered:
        r = ad.deletion_request(device, service_id)
        got = ad.check_receipt(c, d.delete(r, source=next_source()), r, key, "retry of an unanswered deletion")
        if got:
            answered[device.account.id] = (device, {"receipt": got["receipt"]})
    for account_id, (device, receipt) in answered.items():
        r = ad.deletion_request(device, service_id)
        got = ad.check_receipt(c, d.delete(r, source=next_source()), r, key, "final retry")
        c.check(got is not None and got["receipt"] == receipt["receipt"], "final retry keeps the receipt")
    proc.send_signal(signal.SIGTERM)
    c.check(proc.wait(30) == 0, "orderly stop")
    print("crash rounds: %d deletions, %d interrupted by a kill" % (len(answered), interrupted))
    print("crash rounds: %d passed, %d failed" % (c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    sys.modules.setdefault("account_deletion_crash", sys.modules[__name__])
    main()
