"""The pieces the admin page's browser test stands on: the relay process it
starts and restarts, the rows it seeds into the management database, and a
page of headless Chromium with the checks every scenario shares (requests
seen, CSP reports, dialogs, dropped answers). Standard library only.
"""
import base64
import hashlib
import http.client
import json
import os
import signal
import sqlite3
import ssl
import subprocess
import time
import urllib.parse
import uuid

from devtools_pipe import Page, ProtocolError

HAN = r"[\u3400-\u9fff]"
XSS_BODY = "<img src=x onerror=alert(1)><b>x</b>"
QUERY_KEYS = {"offset", "accountID", "status", "search", "platform"}


class Relay:
    def __init__(self, args, port, work):
        self.args, self.port, self.work = args, port, work
        self.proc = None
        self.starts = 0
        ca = args[args.index("-control-tls-certificate") + 1]
        self.tls = ssl.create_default_context(cafile=ca)

    def start(self, extra=()):
        """Starts the relay and waits for its health answer; False when it exits first."""
        self.starts += 1
        self.err_path = os.path.join(self.work, f"relay-{self.starts}.err")
        with open(os.path.join(self.work, f"relay-{self.starts}.out"), "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.args + list(extra), stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.proc = None
                return False
            try:
                conn = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=1)
                conn.request("GET", "/healthz")
                conn.getresponse().read()
                conn.close()
                return True
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the relay did not answer /healthz within 20 s")

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM; the exit status, which should be 0."""
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc = None
        return status


class Seed:
    """51 users; the first owns two devices, three pairings, two connection
    attempts and two tickets (one open, with markup in its body); the second
    owns one device and one open ticket."""

    PAYMENT = ["unverified", "free", "trial", "paid", "refunded", "expired"]

    def __init__(self, db_path):
        self.db_path = db_path
        now = int(time.time() * 1000)
        self.users = [hashlib.sha256(f"seed-{i}".encode()).hexdigest() for i in range(51)]
        self.a, self.b = self.users[0], self.users[1]
        self.devices_a = [str(uuid.uuid4()).upper() for _ in range(2)]
        self.device_b = str(uuid.uuid4()).upper()
        self.xss_ticket, self.resolved_ticket, self.b_ticket = (str(uuid.uuid4()) for _ in range(3))
        with self.db() as con:
            for i, acc in enumerate(self.users):
                con.execute("INSERT INTO users (account_id, name, email, country, country_source, payment_state, "
                            "consent_revision, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
                            (acc, f"Seed User {i:02d}", f"user{i:02d}@example.com", "DE" if i % 2 else "",
                             "unknown", self.PAYMENT[i % 6], "2026-10-20", now - 86400000, now - i * 60000))
            for n, (acc, dev) in enumerate([(self.a, self.devices_a[0]), (self.a, self.devices_a[1]),
                                            (self.b, self.device_b)]):
                con.execute("INSERT INTO devices VALUES (?,?,?,?,?,?,?,?,?)",
                            (acc, dev, os.urandom(32), f"Seed Device {n}", "macOS", "15.1", "2.0",
                             now - 7200000, now - n * 1000))
            for n, (status, expires) in enumerate([("authorized", now + 86400000), ("revoked", now + 86400000),
                                                   ("authorized", now - 1000)]):
                con.execute("INSERT INTO pairings VALUES (?,?,?,?,?,?,?,?)",
                            (str(uuid.uuid4()), self.a, self.b, self.devices_a[n % 2], self.device_b,
                             now - 600000 - n * 1000, expires, status))
            con.execute("INSERT INTO connections VALUES (?,?,?,?,?,?,?)",
                        (str(uuid.uuid4()), now - 120000, now - 118500, self.b, self.device_b, self.a,
                         self.devices_a[0]))
            con.execute("INSERT INTO connections VALUES (?,?,?,?,?,?,?)",
                        (str(uuid.uuid4()), now - 300000, 0, self.b, self.device_b, self.a, self.devices_a[1]))
            for ticket, acc, dev, subject, status, body in [
                    (self.xss_ticket, self.a, self.devices_a[0], "Connection drops", "open", XSS_BODY),
                    (self.resolved_ticket, self.a, self.devices_a[0], "Billing question", "resolved", "Invoice?"),
                    (self.b_ticket, self.b, self.device_b, "Cannot pair", "open", "Pairing fails")]:
                con.execute("INSERT INTO tickets (id, account_id, device_id, subject, category, status, created_at, "
                            "updated_at) VALUES (?,?,?,?,?,?,?,?)",
                            (ticket, acc, dev, subject, "connection", status, now - 3600000, now - 3600000))
                con.execute("INSERT INTO ticket_messages VALUES (?,?,?,?,?)",
                            (str(uuid.uuid4()), ticket, "user", body, now - 3600000))

    def db(self):
        con = sqlite3.connect(self.db_path, timeout=10)
        con.execute("PRAGMA busy_timeout = 10000")
        return con

    def scalar(self, sql, *params):
        con = self.db()
        try:
            return con.execute(sql, params).fetchone()[0]
        finally:
            con.close()


class Harness:
    """The browser, its event handlers and the checks shared by scenarios."""

    def __init__(self, browser, base, shots):
        self.browser, self.base, self.shots = browser, base, shots
        self.failures = []
        self.csp_reports = []
        self.dialogs = []
        self.accept_dialogs = True
        self.drops = {}
        self.answers = {}
        browser.handlers["Runtime.bindingCalled"] = self._binding
        browser.handlers["Page.javascriptDialogOpening"] = self._dialog
        browser.handlers["Fetch.requestPaused"] = self._paused

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print("FAIL:", what, flush=True)
        return ok

    def _binding(self, params, session):
        if params.get("name") == "cspReport":
            self.csp_reports.append(params.get("payload"))

    def _dialog(self, params, session):
        self.dialogs.append(params.get("message"))
        self.browser.post("Page.handleJavaScriptDialog", {"accept": self.accept_dialogs}, session)

    # Drops the answer of the next request to a route after the server has
    # answered it: the write is stored, the page sees a network failure.
    # Or answers the next request to a route itself (self.answers: an
    # object as JSON, bytes as an HTML page).
    def _paused(self, params, session):
        route = urllib.parse.urlsplit(params["request"]["url"]).path.rsplit("/", 1)[-1]
        if "responseStatusCode" in params and self.drops.get(route, 0) > 0:
            self.drops[route] -= 1
            self.browser.post("Fetch.failRequest", {"requestId": params["requestId"],
                                                    "errorReason": "ConnectionReset"}, session)
        elif route in self.answers:
            answer = self.answers.pop(route)
            raw = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
            kind = "text/html" if isinstance(answer, bytes) else "application/json"
            self.browser.post("Fetch.fulfillRequest", {
                "requestId": params["requestId"], "responseCode": 200, "body": base64.b64encode(raw).decode(),
                "responseHeaders": [{"name": "Content-Type", "value": kind}]}, session)
        elif "responseStatusCode" in params:
            self.browser.post("Fetch.continueResponse", {"requestId": params["requestId"]}, session)
        else:
            self.browser.post("Fetch.continueRequest", {"requestId": params["requestId"]}, session)

    def page(self, languages=("en-US", "en"), context=None):
        page = Page(self.browser, context)
        for domain in ("Page", "Runtime", "Network", "Log"):
            page.call(domain + ".enable")
        page.call("Runtime.addBinding", {"name": "cspReport"})
        # Before any script of the page: the preferred languages, a listener
        # that reports every CSP violation to the test, and the periodic
        # refresh held for the test to run (window.heldIntervals), so it
        # cannot start a load in the middle of a step.
        page.call("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.heldIntervals = []; window.setInterval = (f, ms) => { window.heldIntervals.push([f, ms]); return 0; };"
            "document.addEventListener('securitypolicyviolation', (e) => "
            "window.cspReport(e.violatedDirective + ' ' + e.blockedURI), true);")})
        page.languages_script = None
        self.set_languages(page, languages)
        page.call("Fetch.enable", {"patterns": [
            {"urlPattern": "*/admin/api/reply", "requestStage": "Response"},
            {"urlPattern": "*/admin/api/release", "requestStage": "Response"},
            {"urlPattern": "*/admin/api/edges", "requestStage": "Request"}]})
        return page

    def set_languages(self, page, languages):
        """The preferred languages from the next document of the page on."""
        if page.languages_script:
            page.call("Page.removeScriptToEvaluateOnNewDocument", {"identifier": page.languages_script})
        page.languages_script = page.call("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "Object.defineProperty(Navigator.prototype, 'languages', {configurable: true, get: () => %s});"
            % json.dumps(list(languages)))})["identifier"]

    def close(self, page):
        self.browser.call("Target.closeTarget", {"targetId": page.target})

    # The console admits 60 requests at once from one peer, then 10 a
    # second, page files included. Before each step the test waits until a
    # bucket of that shape, a little smaller for the lag between the browser
    # and the service, holds what the step may send.
    def pace(self, need):
        capacity, rate = 55.0, 9.0
        while True:
            sent = sorted(e["params"]["wallTime"] for e in self.browser.events
                          if e.get("method") == "Network.requestWillBeSent"
                          and urllib.parse.urlsplit(e["params"]["request"]["url"]).path.startswith("/admin/"))
            level, last = capacity, None
            for at in sent:
                if last is not None:
                    level = min(capacity, level + (at - last) * rate)
                # A refused request takes nothing from the service's bucket.
                level = max(level - 1, 0.0)
                last = at
            if last is not None:
                level = min(capacity, level + (time.time() - last) * rate)
            if level >= need:
                return
            self.browser.idle(min(0.5, (need - level) / rate))

    def load(self, page, signed_in):
        # A signed-in load sends a dozen requests: page files, the session
        # and the first tab.
        self.pace(20)
        seen = len(self.api(page, "session"))
        # Marks the document that is there now, so the wait below cannot
        # pass on it before the navigation replaces it.
        page.evaluate("window.replacedDocument = true")
        page.navigate(self.base)
        page.wait_for("document.readyState === 'complete' && Boolean(window.ZellQuarryAdminI18n) && "
                      "!window.replacedDocument", what="page load")
        deadline = time.monotonic() + 20
        while len([r for r in self.api(page, "session") if r["answered"]]) <= seen:
            if time.monotonic() > deadline:
                raise ProtocolError("the page sent no session request")
            self.browser.idle(0.05)
        if signed_in:
            self.idle(page)
        else:
            page.wait_for("!document.getElementById('login').hidden", what="the sign-in view")

    def idle(self, page):
        """Waits until the workspace shows and no tab load runs."""
        page.wait_for("!document.getElementById('workspace').hidden && "
                      "!document.getElementById('refresh').disabled", what="an idle workspace")

    def api(self, page, route):
        """The page's requests to one admin API route, oldest first."""
        answered = {e["requestId"] for e in page.events("Network.responseReceived")}
        answered |= {e["requestId"] for e in page.events("Network.loadingFailed")}
        out = []
        for e in page.events("Network.requestWillBeSent"):
            url = urllib.parse.urlsplit(e["request"]["url"])
            if url.path != "/admin/api/" + route:
                continue
            out.append({"method": e["request"]["method"],
                        "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                        "body": e["request"].get("postData"), "headers": e["request"].get("headers", {}),
                        "answered": e["requestId"] in answered})
        return out

    def t(self, page, text):
        return page.evaluate("ZellQuarryAdminI18n.t(%s)" % json.dumps(text))

    def text(self, page, selector):
        return page.evaluate("document.querySelector(%s).textContent" % json.dumps(selector))

    def click(self, page, selector):
        self.pace(8)
        # Through a task, so a confirm() it opens cannot stall the evaluation.
        page.evaluate("setTimeout(() => document.querySelector(%s).click()); true" % json.dumps(selector))
        self.browser.idle(0.05)

    def type_into(self, page, element_id, text):
        page.evaluate("(() => { const e = document.getElementById(%s); e.value = ''; e.focus(); })()"
                      % json.dumps(element_id))
        page.call("Input.insertText", {"text": text})

    def screenshot(self, page, name):
        page.screenshot(os.path.join(self.shots, name + ".png"))

    def tab(self, page, name):
        self.click(page, "[data-tab=%s]" % json.dumps(name))
        page.wait_for("document.querySelector('[data-tab=%s]').classList.contains('selected')" % json.dumps(name))
        self.idle(page)

    def han_texts(self, page):
        """Every text, placeholder, aria-label and title holding a Han
        character, outside server data (release notes)."""
        return page.evaluate(r"""(() => {
          const han = /%s/; const found = [];
          const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const p = n.parentElement;
            if (p && p.closest('script, style, ul.notes')) continue;
            if (han.test(n.nodeValue)) found.push(n.nodeValue.trim());
          }
          for (const a of ['placeholder', 'aria-label', 'title'])
            for (const e of document.querySelectorAll('[' + a + ']'))
              if (han.test(e.getAttribute(a))) found.push(a + '=' + e.getAttribute(a));
          return found;
        })()""" % HAN)

    def rate_limited(self):
        """The admin paths the console refused as too many requests."""
        return [urllib.parse.urlsplit(e["params"]["response"]["url"]).path for e in self.browser.events
                if e.get("method") == "Network.responseReceived" and e["params"]["response"]["status"] == 429]

    def no_csp_violation(self, scenario):
        logged = [e.get("entry", {}).get("text", "") for e in self.browser.events if e.get("method") == "Log.entryAdded"]
        logged += [" ".join(str(a.get("value", a.get("description", ""))) for a in e["params"].get("args", []))
                   for e in self.browser.events if e.get("method") == "Runtime.consoleAPICalled"]
        csp = [m for m in logged if "Content Security Policy" in m or "Content-Security-Policy" in m]
        errors = [e["params"]["exceptionDetails"].get("text", "") for e in self.browser.events
                  if e.get("method") == "Runtime.exceptionThrown"]
        self.check(not self.csp_reports and not csp, f"{scenario}: CSP violations {self.csp_reports} {csp}")
        self.check(not errors, f"{scenario}: script errors {errors}")
