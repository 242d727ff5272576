#!/usr/bin/python3
"""Writes the frozen usage record vectors: line bytes and receipts.

Written apart from the C++ code with the standard library only (hashlib,
json): each record is built from the same inputs the C++ test uses (a
reported session's path segments, a relay window's per-path counters), its
line is the compact JSON in the record's key order with zero, false, empty
text and empty lists left out, and its receipt the hex SHA-256 of the prefix
and the line without its newline. Rerun to regenerate:

    /usr/bin/python3 relay/usage/testdata/make_usage_fixtures.py
"""

import hashlib
import json
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "usage_records.json")
PREFIX = b"VeltHarrow durable relay usage/v1:"

KEYS = [
    "version", "eventID", "source", "accountKey", "endedAtMilliseconds", "result",
    "experienceMeasured", "firstFrameMilliseconds", "recoveryAttemptCount",
    "recoveryDurationsMilliseconds", "rolloutCohort", "localDirectMilliseconds",
    "internetDirectMilliseconds", "legacyDirectMilliseconds", "udpRelayMilliseconds",
    "tcpRelayMilliseconds", "authoritativeRelayMilliseconds", "clientReportedRelayBytes",
    "authoritativeUDPRelayBytes", "authoritativeTCPRelayBytes", "authoritativeOtherRelayBytes",
]
ALWAYS = 5
U64 = 2**64


def key(label):
    return hashlib.sha256(label.encode()).hexdigest()


def line(record):
    out = {}
    for i, k in enumerate(KEYS):
        v = record.get(k)
        if i >= ALWAYS and (v is None or v == 0 or v is False or v == "" or v == []):
            continue
        out[k] = v
    return json.dumps(out, separators=(",", ":"))


def client_record(session):
    r = {k: session[k] for k in ("eventID", "accountKey", "endedAtMilliseconds", "result",
                                  "experienceMeasured", "firstFrameMilliseconds",
                                  "recoveryAttemptCount", "recoveryDurationsMilliseconds",
                                  "rolloutCohort")}
    r["version"] = 1
    r["source"] = "clientSessionReport"
    time_key = {"localDirect": "localDirectMilliseconds", "internetDirect": "internetDirectMilliseconds",
                "legacyTailscale": "legacyDirectMilliseconds", "veltHarrowRelay": "udpRelayMilliseconds",
                "tcp443Relay": "tcpRelayMilliseconds"}
    for seg in session["segments"]:
        k = time_key.get(seg["path"])
        if k is None:
            continue
        r[k] = (r.get(k, 0) + seg["durationMilliseconds"]) % U64
        if seg["path"] in ("veltHarrowRelay", "tcp443Relay"):
            r["clientReportedRelayBytes"] = (r.get("clientReportedRelayBytes", 0) + seg["bytesSent"]
                                             + seg["bytesReceived"]) % U64
    return r


def relay_record(window):
    r = {"version": 1, "source": "relayDataPlane", "eventID": window["eventID"],
         "accountKey": window["accountKey"], "endedAtMilliseconds": window["endedAtMilliseconds"]}
    r["authoritativeRelayMilliseconds"] = max(window["sessionSeconds"], 0) * 1000
    field = {"tcp443Relay": "authoritativeTCPRelayBytes", "veltHarrowRelay": "authoritativeUDPRelayBytes"}
    if not window["paths"]:
        r["authoritativeOtherRelayBytes"] = (window["bytesFromPeers"] + window["bytesToPeers"]) % U64
    for p in window["paths"]:
        k = field.get(p["path"], "authoritativeOtherRelayBytes")
        r[k] = (r.get(k, 0) + p["bytesFromPeers"] + p["bytesToPeers"]) % U64
    return r


SESSION_FULL = {
    "eventID": key("event full"), "accountKey": key("account one"), "endedAtMilliseconds": 1767225600123,
    "result": "completed", "experienceMeasured": True, "firstFrameMilliseconds": 850,
    "recoveryAttemptCount": 3, "recoveryDurationsMilliseconds": [1200, 40], "rolloutCohort": "included",
    "segments": [
        {"path": "localDirect", "durationMilliseconds": 1000, "bytesSent": 5, "bytesReceived": 6},
        {"path": "internetDirect", "durationMilliseconds": 2000, "bytesSent": 7, "bytesReceived": 8},
        {"path": "legacyTailscale", "durationMilliseconds": 3000, "bytesSent": 9, "bytesReceived": 10},
        {"path": "veltHarrowRelay", "durationMilliseconds": 4000, "bytesSent": 100, "bytesReceived": 200},
        {"path": "tcp443Relay", "durationMilliseconds": 5000, "bytesSent": 300, "bytesReceived": 400},
        {"path": "veltHarrowRelay", "durationMilliseconds": 6, "bytesSent": 1, "bytesReceived": 2},
        {"path": "somethingElse", "durationMilliseconds": 99999, "bytesSent": 1, "bytesReceived": 1},
    ],
}
SESSION_MINIMAL = {
    "eventID": key("event minimal"), "accountKey": key("account two"), "endedAtMilliseconds": 1,
    "result": "failed", "experienceMeasured": False, "firstFrameMilliseconds": 0,
    "recoveryAttemptCount": 0, "recoveryDurationsMilliseconds": [], "rolloutCohort": "",
    "segments": [],
}
WINDOW_PATHS = {
    "eventID": key("window paths"), "accountKey": key("account one"), "endedAtMilliseconds": 9223372036854775807,
    "sessionSeconds": 61, "bytesFromPeers": 1, "bytesToPeers": 1,
    "paths": [
        {"path": "mystery", "bytesFromPeers": 11, "bytesToPeers": 12},
        {"path": "tcp443Relay", "bytesFromPeers": 1000, "bytesToPeers": 2000},
        {"path": "veltHarrowRelay", "bytesFromPeers": 18446744073709551615, "bytesToPeers": 1},
    ],
}
WINDOW_TOTALS = {
    "eventID": key("window totals"), "accountKey": key("account three"), "endedAtMilliseconds": 1767225600000,
    "sessionSeconds": -3, "bytesFromPeers": 70, "bytesToPeers": 30, "paths": [],
}


def main():
    records = [
        ("client every key", client_record(SESSION_FULL)),
        ("client optional keys zero", client_record(SESSION_MINIMAL)),
        ("relay per-path sums", relay_record(WINDOW_PATHS)),
        ("relay window totals", relay_record(WINDOW_TOTALS)),
    ]
    out = []
    for name, r in records:
        text = line(r)
        out.append({"name": name, "line": text + "\n",
                    "receipt": hashlib.sha256(PREFIX + text.encode()).hexdigest()})
    with open(OUT, "w") as f:
        json.dump(out, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
