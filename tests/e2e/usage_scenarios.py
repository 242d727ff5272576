"""Usage ledger scenarios of the control API end-to-end test.

Session reports must land in the ledger file as the line this module builds
on its own (event ID and account key hashed here), a repeated request must
leave the file unchanged, a different report of the same exchange must be
refused, and an account deletion must leave no line of the account. The
ledger path comes from USAGE_E2E_LEDGER.
"""

import hashlib
import json
import os
import time
import uuid

import control_client as cc

LEDGER = os.environ.get("USAGE_E2E_LEDGER", "")


def usage_key(text):
    return hashlib.sha256(text.lower().encode()).hexdigest()


def ledger_lines():
    try:
        with open(LEDGER, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def expected_line(account, controller, host, exchange, report):
    """The ledger's compact line: keys in the record's order, zero, false,
    empty text and empty lists left out."""
    times = {"localDirect": "localDirectMilliseconds", "internetDirect": "internetDirectMilliseconds",
             "legacyTailscale": "legacyDirectMilliseconds", "veltHarrowRelay": "udpRelayMilliseconds",
             "tcp443Relay": "tcpRelayMilliseconds"}
    sums = {}
    relay_bytes = 0
    for seg in report["segments"]:
        k = times[seg["path"]]
        sums[k] = sums.get(k, 0) + seg["durationMilliseconds"]
        if seg["path"] in ("veltHarrowRelay", "tcp443Relay"):
            relay_bytes += seg["bytesSent"] + seg["bytesReceived"]
    measured = report["version"] == 2
    record = [
        ("version", 1),
        ("eventID", usage_key("\n".join([account.id, controller.id, host.id, exchange]))),
        ("source", "clientSessionReport"),
        ("accountKey", usage_key(account.id)),
        ("endedAtMilliseconds", report["endedAtMilliseconds"]),
        ("result", report["result"]),
        ("experienceMeasured", measured),
        ("firstFrameMilliseconds", report.get("firstFrameMilliseconds", 0) if measured else 0),
        ("recoveryAttemptCount", report.get("recoveryAttemptCount", 0) if measured else 0),
        ("recoveryDurationsMilliseconds", report.get("recoveryDurationsMilliseconds", []) if measured else []),
        ("rolloutCohort", ""),
    ]
    for k in ("localDirectMilliseconds", "internetDirectMilliseconds", "legacyDirectMilliseconds",
              "udpRelayMilliseconds", "tcpRelayMilliseconds"):
        record.append((k, sums.get(k, 0)))
    record.append(("clientReportedRelayBytes", relay_bytes))
    out = {}
    for i, (k, v) in enumerate(record):
        if i >= 5 and v in (0, False, "", []):
            continue
        out[k] = v
    return json.dumps(out, separators=(",", ":"))


def segment(path, ms, sent=0, received=0, region=""):
    s = {"path": path, "durationMilliseconds": ms, "bytesSent": sent, "bytesReceived": received,
         "averageBitrateBitsPerSecond": 0, "p95BitrateBitsPerSecond": 0}
    if region:
        s["relayRegion"] = region
    return s


def report_v1(ended, local_ms=20000):
    return {"version": 1, "startedAtMilliseconds": ended - 60000, "endedAtMilliseconds": ended,
            "result": "completed", "pathSwitchCount": 1,
            "segments": [segment("localDirect", local_ms, 5, 6), segment("veltHarrowRelay", 30000, 100, 200, "local")]}


def report_v2(ended):
    return {"version": 2, "startedAtMilliseconds": ended - 90000, "endedAtMilliseconds": ended,
            "result": "userEnded", "pathSwitchCount": 1,
            "segments": [segment("internetDirect", 40000, 1, 2), segment("tcp443Relay", 10000, 1000, 24, "local")],
            "firstFrameMilliseconds": 850, "recoveryAttemptCount": 2, "recoveryDurationsMilliseconds": [1200]}


def audits(log_file):
    time.sleep(0.2)
    log = open(log_file, encoding="utf-8", errors="replace").read()
    return [json.loads(l.split(" ", 2)[2]) for l in log.splitlines() if '"event":"control_request"' in l], log


def post_report(client, ctl, host, exchange, report):
    return client.post(cc.request(ctl, "reportSession", host.id, exchangeID=exchange,
                                  payload=json.dumps(report).encode()))


def scenario_usage(client, c, log_file):
    owner = cc.Account()
    host = owner.device(["controllable", "enrollmentAuthority"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")
    other = cc.Account()
    other_host = other.device(["controllable"], "Other Mac")
    other_ctl = other.device(["controller"], "Other iPad")
    for h in (host, other_host):
        s, _, _ = client.post(cc.request(h, "leaseUpsert", h.id))
        c.check(s == 200, "lease: %d" % s)

    before = ledger_lines()
    exchange = str(uuid.uuid4())
    report = report_v1(cc.now_ms() - 1000)
    body = cc.request(ctl, "reportSession", host.id, exchangeID=exchange, payload=json.dumps(report).encode())
    s, _, answer = client.post(body)
    c.check(s == 200 and answer.get("message") == "session usage recorded", "version 1 report: %d %r" % (s, answer))
    lines = ledger_lines()
    want = expected_line(owner, ctl, host, exchange, report)
    c.check(lines[len(before):] == [want], "ledger line of the version 1 report:\n got %r\nwant %r" %
            (lines[len(before):], want))
    # The same request again: its stored answer, and the file unchanged.
    s, _, answer = client.post(body)
    c.check(s == 200 and answer.get("message") == "session usage recorded", "repeated report: %d %r" % (s, answer))
    c.check(ledger_lines() == lines, "a repeated report leaves the ledger unchanged")
    # Another report of the same exchange has the same event ID and other content.
    c.refusal(post_report(client, ctl, host, exchange, report_v1(report["endedAtMilliseconds"], local_ms=20001)),
              503, "temporarily unavailable", "another report of the same exchange")
    c.check(ledger_lines() == lines, "a conflicting report leaves the ledger unchanged")

    exchange2 = str(uuid.uuid4())
    report2 = report_v2(cc.now_ms() - 500)
    s, _, answer = post_report(client, ctl, host, exchange2, report2)
    c.check(s == 200 and answer.get("message") == "session usage recorded", "version 2 report: %d %r" % (s, answer))
    want2 = expected_line(owner, ctl, host, exchange2, report2)
    c.check(ledger_lines()[-1] == want2, "ledger line of the version 2 report:\n got %r\nwant %r" %
            (ledger_lines()[-1], want2))

    exchange3 = str(uuid.uuid4())
    report3 = report_v1(cc.now_ms() - 700)
    s, _, _ = post_report(client, other_ctl, other_host, exchange3, report3)
    c.check(s == 200, "other account's report: %d" % s)
    other_line = expected_line(other, other_ctl, other_host, exchange3, report3)

    if log_file:
        found, _ = audits(log_file)
        reports = [a for a in found if a["operation"] == "reportSession"]
        c.check(sum(1 for a in reports if a["result"] == "ok") >= 4, "report audits ok: %r" % reports)
        c.check(any(a["result"] == "usage-store" and not a["accepted"] for a in reports),
                "conflicting report audited usage-store: %r" % reports)

    # Account deletion removes every line of the account and only those.
    s, _, answer = client.post(cc.request(host, "deleteAccount", host.id))
    c.check(s == 200 and answer.get("message") == "account deleted", "deleteAccount: %d %r" % (s, answer))
    key = usage_key(owner.id)
    after = ledger_lines()
    c.check(not any(key in l for l in after), "no line of the deleted account is left")
    c.check(other_line in after, "the other account's line stays")


def scenario_usage_full(client, c, log_file):
    """The ledger path turned into a link to /dev/full: reports fail and say
    so; with the file back they are recorded again."""
    owner = cc.Account()
    host = owner.device(["controllable"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")
    s, _, _ = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "lease: %d" % s)
    saved = LEDGER + ".saved"
    os.rename(LEDGER, saved)
    os.symlink("/dev/full", LEDGER)
    try:
        c.refusal(post_report(client, ctl, host, str(uuid.uuid4()), report_v1(cc.now_ms() - 1000)),
                  503, "temporarily unavailable", "report while the ledger is /dev/full")
    finally:
        os.unlink(LEDGER)
        os.rename(saved, LEDGER)
    if log_file:
        _, log = audits(log_file)
        c.check("session usage persistence failed" in log, "persistence failure logged")
    exchange = str(uuid.uuid4())
    report = report_v1(cc.now_ms() - 1000)
    s, _, answer = post_report(client, ctl, host, exchange, report)
    c.check(s == 200, "report with the ledger back: %d %r" % (s, answer))
    c.check(ledger_lines()[-1] == expected_line(owner, ctl, host, exchange, report), "recorded after the fault")
