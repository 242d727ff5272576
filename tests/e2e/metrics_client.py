#!/usr/bin/python3
"""The loopback metrics listener seen from outside while the control API is
used: control HTTP cells for the routes just called, a long poll's wait in
the control duration, and a session report in the ledger's retained count.

Usage: metrics_client.py CONTROL_PORT CA_FILE METRICS_PORT WITH_LEDGER(0|1)
Prints one line per check and exits 1 when any check failed.
"""
import json
import os
import re
import sys
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control_client as cc  # noqa: E402
import usage_scenarios  # noqa: E402


def scrape(metrics_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics/prometheus" % metrics_port, timeout=10) as r:
        return r.read().decode()


def sample(text, name, labels=""):
    """The value of one sample line, or None when the text has none."""
    m = re.search(r"^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), text, re.M)
    return float(m.group(1)) if m else None


def main():
    port, ca_file, metrics_port, with_ledger = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
    client = cc.Client(port, ca_file)
    c = cc.Checks()

    health = '{route="health",status_class="2xx"}'
    missing = '{route="not_found",status_class="4xx"}'
    control_ok = '{route="control",status_class="2xx"}'
    before = scrape(metrics_port)
    s, _ = client.get("/healthz")
    c.check(s == 200, "GET /healthz: %d" % s)
    s, _ = client.get("/v2/control/")
    c.check(s == 404, "GET /v2/control/: %d" % s)
    text = scrape(metrics_port)
    got = sample(text, "veltharrow_control_http_requests_total", health)
    c.check(got == (sample(before, "veltharrow_control_http_requests_total", health) or 0) + 1,
            "health 2xx counted once: %r" % got)
    c.check((sample(text, "veltharrow_control_http_requests_total", missing) or 0) >= 1,
            "not_found 4xx counted: %r" % sample(text, "veltharrow_control_http_requests_total", missing))

    # A long poll of 1 s with nothing to deliver: its wait is in the duration.
    owner = cc.Account()
    host = owner.device(["controllable", "enrollmentAuthority"], "Studio Mac")
    ctl = owner.device(["controller"], "Travel iPad")
    s, _, _ = client.post(cc.request(host, "leaseUpsert", host.id))
    c.check(s == 200, "leaseUpsert: %d" % s)
    before = scrape(metrics_port)
    s, _, body = client.post(cc.request(host, "fetchDescriptions", host.id, recipientDeviceID=host.id),
                             headers={cc.WAIT_HEADER: "1000"})
    c.check(s == 200, "fetchDescriptions: %d %r" % (s, body))
    after = scrape(metrics_port)
    grown = (sample(after, "veltharrow_control_http_request_duration_seconds_sum", control_ok) or 0) - \
        (sample(before, "veltharrow_control_http_request_duration_seconds_sum", control_ok) or 0)
    c.check(grown >= 1, "control 2xx duration grew by %.3f s" % grown)

    retained = sample(after, "veltharrow_usage_ledger_retained_events")
    c.check((retained is not None) == with_ledger, "retained events present with a ledger: %r" % retained)
    c.check(sample(after, "veltharrow_usage_ledger_enabled") == (1 if with_ledger else 0), "ledger enabled flag")
    if with_ledger:
        report = usage_scenarios.report_v2(cc.now_ms() - 1000)
        s, _, answer = usage_scenarios.post_report(client, ctl, host, str(uuid.uuid4()), report)
        c.check(s == 200, "reportSession: %d %r" % (s, answer))
        text = scrape(metrics_port)
        c.check(sample(text, "veltharrow_usage_ledger_retained_events") == retained + 1,
                "retained events %r after %r" % (sample(text, "veltharrow_usage_ledger_retained_events"), retained))
        measured = sample(text, "veltharrow_connection_measured_sessions", '{window="24h"}')
        c.check(measured is not None and measured >= 1, "a measured session in 24h: %r" % measured)

    print("metrics: %d passed, %d failed" % (c.passed, c.failed), flush=True)
    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
