#!/usr/bin/python3
"""The admin page in headless Chromium against a running registration
service, driven over the DevTools pipe. Asserts on the DOM and on the
requests the page sends; saves a screenshot of each view for a person.

Usage: admin_page_browser.py RELAY_ARGS_FILE PORT CREDENTIAL_FILE DB CHROMIUM WORK SCREENSHOTS
Prints one line per failed check and exits 1 when any failed.
"""
import json
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_page_harness import HAN, QUERY_KEYS, XSS_BODY, Harness, Relay, Seed  # noqa: E402
from devtools_pipe import Browser, ProtocolError  # noqa: E402

args_file, port, credential_file, db_path, chromium, work, shots = sys.argv[1:8]
with open(args_file) as f:
    relay_args = f.read().splitlines()
credential = open(credential_file).read().strip()
TABS = ["users", "devices", "connections", "tickets", "releases", "edges"]
CONTROLS = ["search", "status", "platform", "add-release", "clear-filter", "pairings"]


def hidden_controls(page):
    return page.evaluate("(%s).filter((id) => document.getElementById(id).hidden)" % json.dumps(CONTROLS))


def sign_in(h, page):
    h.type_into(page, "password", credential)
    h.click(page, "#login-form button[type=submit]")
    h.idle(page)


def scenario_signed_out_and_sign_in(h, page):
    h.load(page, signed_in=False)
    h.screenshot(page, "signed-out")
    h.type_into(page, "password", "too-short-for-the-form")
    h.click(page, "#login-form button[type=submit]")
    h.browser.idle(0.3)
    h.check(page.evaluate("document.getElementById('password').validity.tooShort"), "short password: not tooShort")
    h.check(h.api(page, "login") == [], "a password under 32 characters sent a request")

    h.type_into(page, "password", "w" * 40)
    h.click(page, "#login-form button[type=submit]")
    page.wait_for("document.getElementById('notice').textContent !== ''", what="the refusal text")
    expected = h.t(page, "管理员凭据不正确。")
    notice = h.text(page, "#notice")
    h.check(notice == expected and not re.search(HAN, notice), f"wrong credential shows {notice!r}, not {expected!r}")
    h.check(page.evaluate("!document.getElementById('login').hidden"), "wrong credential left the sign-in view")

    sign_in(h, page)
    h.check(page.evaluate("document.getElementById('password').value") == "", "password field kept its text")
    h.check(page.evaluate("document.getElementById('login').hidden && !document.getElementById('logout').hidden"),
            "signed in: the sign-in view or sign-out button is wrong")
    logins = len(h.api(page, "login"))
    h.load(page, signed_in=True)
    h.check(len(h.api(page, "login")) == logins, "reload signed in again")
    h.no_csp_violation("sign-in")


def scenario_tabs(h, page, seed):
    expected_hidden = {
        "users": ["status", "platform", "add-release", "clear-filter", "pairings"],
        "devices": ["search", "status", "platform", "add-release", "clear-filter"],
        "connections": ["search", "status", "platform", "add-release", "clear-filter", "pairings"],
        "tickets": ["search", "platform", "add-release", "clear-filter", "pairings"],
        "releases": ["search", "status", "clear-filter", "pairings"],
        "edges": ["search", "status", "platform", "add-release", "clear-filter", "pairings"],
    }
    for tab in TABS:
        sent = len(h.api(page, tab))
        h.tab(page, tab)
        requests = h.api(page, tab)[sent:]
        if h.check(len(requests) == 1 and requests[0]["method"] == "GET", f"{tab}: requests {requests}"):
            keys = set(requests[0]["query"])
            h.check(keys == (set() if tab == "edges" else QUERY_KEYS), f"{tab}: query keys {keys}")
        if tab == "devices":
            pairings = h.api(page, "pairings")
            h.check(len(pairings) == 1 and set(pairings[0]["query"]) == QUERY_KEYS, f"pairings: {pairings}")
        h.check(hidden_controls(page) == expected_hidden[tab], f"{tab}: hidden controls {hidden_controls(page)}")
        h.screenshot(page, "tab-" + tab)

    h.tab(page, "users")
    rows = "document.querySelectorAll('#list tbody tr').length"
    h.check(page.evaluate(rows) == 50, f"users: {page.evaluate(rows)} rows on the first page")
    h.click(page, "#next")
    h.idle(page)
    last = h.api(page, "users")[-1]["query"]
    h.check(last["offset"] == ["50"] and h.text(page, "#page") == "2" and page.evaluate(rows) == 1,
            f"users page 2: {last} page {h.text(page, '#page')} rows {page.evaluate(rows)}")
    h.check(page.evaluate("document.getElementById('next').disabled && !document.getElementById('previous').disabled"),
            "users page 2: pager buttons")
    h.click(page, "#previous")
    h.idle(page)
    h.check(h.text(page, "#page") == "1" and page.evaluate("document.getElementById('previous').disabled"),
            "previous did not return to page 1")

    # The user details' buttons set the account filter for their tab.
    for index, tab in enumerate(["devices", "connections", "tickets"]):
        h.tab(page, "users")
        h.click(page, "#list tbody tr button")
        page.wait_for("document.getElementById('detail').open", what="user details")
        if index == 0:
            h.check(seed.a in h.text(page, "#detail-content"), "user details lack the account ID")
            h.screenshot(page, "user-details")
        sent = len(h.api(page, tab))
        h.click(page, "#detail-content .actions button:nth-child(%d)" % (index + 1))
        page.wait_for("!document.getElementById('detail').open", what="the dialog to close")
        page.wait_for("document.querySelector('[data-tab=%s]').classList.contains('selected')" % json.dumps(tab))
        h.idle(page)
        query = h.api(page, tab)[sent]["query"]
        h.check(query["accountID"] == [seed.a] and query["offset"] == ["0"], f"{tab} from user details: {query}")
        h.check(h.text(page, "#summary") == h.t(page, "当前列表按用户筛选。"), f"{tab}: summary without the filter")
        h.check("clear-filter" not in hidden_controls(page), f"{tab}: clear-filter hidden under a filter")
        if tab == "devices":
            h.check(page.evaluate(rows) == 2, "devices of the first user")
            badges = page.evaluate("[...document.querySelectorAll('#pairing-list .state')].map((e) => e.textContent)")
            want = sorted(h.t(page, x) for x in ("已授权", "已撤销", "已过期"))
            h.check(sorted(badges) == want, f"pairings {badges}, not {want}")
            h.screenshot(page, "devices-filtered")
    h.click(page, "#clear-filter")
    h.idle(page)
    h.check(h.api(page, "tickets")[-1]["query"]["accountID"] == [""] and "clear-filter" in hidden_controls(page),
            "clear-filter did not clear the filter")

    # The 30 s refresh: the visible tab and the badge, but not the tab
    # while the dialog is open.
    h.check(page.evaluate("window.heldIntervals.map(([, ms]) => ms)") == [30000], "no 30 s refresh")
    h.tab(page, "users")
    users, summaries = len(h.api(page, "users")), len(h.api(page, "summary"))
    page.evaluate("window.heldIntervals[0][0](); true")
    h.idle(page)
    page.wait_for("document.getElementById('pending').textContent === '2'")
    h.browser.idle(0.2)
    h.check(len(h.api(page, "users")) == users + 1 and len(h.api(page, "summary")) == summaries + 1,
            "the refresh did not reload the tab and the summary")
    h.click(page, "#list tbody tr button")
    page.wait_for("document.getElementById('detail').open")
    page.evaluate("window.heldIntervals[0][0](); true")
    h.browser.idle(0.3)
    h.check(len(h.api(page, "users")) == users + 1 and len(h.api(page, "summary")) == summaries + 2,
            "the refresh reloaded the tab under the open dialog")
    h.click(page, "#close-detail")

    h.browser.call("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]},
                   page.session)
    h.load(page, signed_in=True)
    page.wait_for("document.getElementById('logo').complete", what="the logo")
    logo = page.evaluate("(() => { const l = document.getElementById('logo'); const r = l.getBoundingClientRect();"
                         " return [l.currentSrc, l.naturalWidth, l.naturalHeight, r.width, r.height]; })()")
    h.check(logo[0].endswith("/admin/logo-dark.png") and logo[1:] == [36, 36, 36, 36], f"dark logo: {logo}")
    h.screenshot(page, "dark")
    h.browser.call("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "light"}]},
                   page.session)
    h.load(page, signed_in=True)
    page.wait_for("document.getElementById('logo').currentSrc.endsWith('/admin/logo-light.png')", what="light logo")
    h.no_csp_violation("tabs")


def open_ticket(h, page, ticket):
    h.tab(page, "tickets")
    page.evaluate("[...document.querySelectorAll('#list tbody tr')].find((r) => r.textContent.includes(%s))"
                  ".querySelector('button').click()" % json.dumps(ticket))
    page.wait_for("document.querySelectorAll('#detail-content .bubble').length > 0", what="the ticket's messages")


def staff_messages(seed, ticket):
    return seed.scalar("SELECT count(*) FROM ticket_messages WHERE ticket_id = ? AND sender = 'staff'", ticket)


def scenario_ticket(h, page, seed):
    page.wait_for("document.getElementById('pending').textContent === '2'", what="the badge of two open tickets")
    open_ticket(h, page, seed.xss_ticket)
    bubble = page.evaluate("(() => { const b = document.querySelector('#detail-content .message.user .bubble');"
                           " return [b.textContent, b.childElementCount,"
                           " document.querySelectorAll('#detail-content img, #detail-content b').length]; })()")
    h.check(bubble == [XSS_BODY, 0, 0], f"ticket body not shown as literal text: {bubble}")
    h.check(h.dialogs == [], f"the ticket body opened a dialog: {h.dialogs}")
    h.check(page.evaluate("document.getElementById('reply-status').value") == "inProgress",
            "an open ticket does not preselect inProgress")
    h.screenshot(page, "ticket")

    page.evaluate("document.getElementById('reply').value = '  We are looking into it.  '")
    h.drops["reply"] = 1
    h.click(page, "#reply-form button[type=submit]")
    page.wait_for("document.getElementById('reply').disabled", what="the reply held after a lost answer")
    h.check(page.evaluate("document.getElementById('reply').value") == "We are looking into it.",
            "the held reply does not show its stored text")
    h.check(h.text(page, "#detail-notice") == h.t(page, "服务暂时不可用。"), "lost answer: no unavailable text")
    h.click(page, "#reply-form button[type=submit]")
    page.wait_for("document.querySelectorAll('#detail-content .message.staff').length === 1", what="the staff reply")
    sent = [json.loads(r["body"]) for r in h.api(page, "reply")]
    h.check(len(sent) == 2 and sent[0] == sent[1] and sent[0]["body"] == "We are looking into it."
            and sent[0]["status"] == "inProgress", f"the reply was not re-sent unchanged: {sent}")
    h.check(staff_messages(seed, seed.xss_ticket) == 1, "the server holds more or fewer than one staff message")
    h.check(not page.evaluate("document.getElementById('reply').disabled"), "the form stayed disabled")
    open_count = seed.scalar("SELECT count(*) FROM tickets WHERE status = 'open'")
    page.wait_for("document.getElementById('pending').textContent === %s" % json.dumps(str(open_count)),
                  what=f"the badge of {open_count} open tickets")
    h.click(page, "#close-detail")
    h.no_csp_violation("ticket")


def fill_release(h, page, version):
    h.click(page, "#add-release")
    page.wait_for("document.getElementById('detail').open && !document.getElementById('release-form').hidden")
    page.evaluate("""(() => {
      const set = (id, v) => { document.getElementById(id).value = v; };
      set('release-platform', 'mac'); set('release-version', %s); set('release-channel', 'production');
      set('release-revision', 'ABCDEF1'); set('release-notes', 'Faster start\\n\\n   Fewer drops  ');
    })()""" % json.dumps(version))


def admin_releases(seed):
    return seed.scalar("SELECT count(*) FROM releases WHERE source = 'admin'")


def scenario_releases(h, page, seed):
    h.tab(page, "releases")
    h.click(page, "#add-release")
    page.wait_for("document.getElementById('detail').open")
    h.check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d", page.evaluate("document.getElementById('release-time').value"))
            is not None, "the release time is not preset to the current minute")
    pattern = page.evaluate("['ABCDEF1', 'abcdef1234', 'abc', 'ghijklm', '0'.repeat(41)].map((v) => {"
                            " const e = document.getElementById('release-revision'); e.value = v;"
                            " return e.validity.patternMismatch || e.validity.tooLong; })")
    h.check(pattern == [False, False, True, True, True], f"revision pattern: {pattern}")
    h.screenshot(page, "release-form")
    h.click(page, "#close-detail")

    # A lost answer, then the same fields again: one stored row.
    fill_release(h, page, "9.9.9 (999)")
    h.drops["release"] = 1
    h.click(page, "#release-form button[type=submit]")
    page.wait_for("document.getElementById('detail-notice').textContent !== ''", what="the lost release answer")
    h.click(page, "#release-form button[type=submit]")
    page.wait_for("!document.getElementById('detail').open", what="the saved release")
    h.idle(page)
    sent = [json.loads(r["body"]) for r in h.api(page, "release")]
    h.check(len(sent) == 2 and sent[0] == sent[1], f"the release was not re-sent unchanged: {sent}")
    h.check(sent[0]["revision"] == "abcdef1" and sent[0]["notes"] == ["Faster start", "Fewer drops"],
            f"release fields: {sent[0]}")
    stored = seed.scalar("SELECT count(*) FROM releases WHERE id = ? AND revision = 'abcdef1'",
                         sent[0]["requestID"].lower())
    h.check(stored == 1 and admin_releases(seed) == 1, f"the retried release stored {admin_releases(seed)} rows")

    # A lost answer, then changed fields: a new request ID.
    fill_release(h, page, "9.9.10 (1000)")
    h.drops["release"] = 1
    h.click(page, "#release-form button[type=submit]")
    page.wait_for("document.getElementById('detail-notice').textContent !== ''", what="the second lost answer")
    page.evaluate("document.getElementById('release-version').value = '9.9.11 (1001)'")
    h.click(page, "#release-form button[type=submit]")
    page.wait_for("!document.getElementById('detail').open", what="the changed release")
    h.idle(page)
    sent = [json.loads(r["body"]) for r in h.api(page, "release")][2:]
    h.check(len(sent) == 2 and sent[0]["requestID"] != sent[1]["requestID"], f"changed fields kept the ID: {sent}")

    rows = page.evaluate("[...document.querySelectorAll('#list tbody tr')].map((r) =>"
                         " [r.children[2].textContent, Boolean(r.querySelector('button'))])")
    admin_versions = {"9.9.9 (999)", "9.9.10 (1000)", "9.9.11 (1001)"}
    h.check(len(rows) > 3 and all(button == (version in admin_versions) for version, button in rows),
            f"delete buttons on history rows or missing on console rows: {rows}")
    h.screenshot(page, "tab-releases-with-records")

    target = "[...document.querySelectorAll('#list tbody tr')].find((r) => r.children[2].textContent === " \
             "'9.9.10 (1000)').querySelector('button')"
    h.accept_dialogs = False
    page.evaluate("setTimeout(() => %s.click()); true" % target)
    h.browser.idle(0.5)
    h.check(len(h.dialogs) == 1 and admin_releases(seed) == 3, f"a refused confirmation deleted: {h.dialogs}")
    h.accept_dialogs = True
    page.evaluate("setTimeout(() => %s.click()); true" % target)
    page.wait_for("![...document.querySelectorAll('#list tbody tr')].some((r) => "
                  "r.children[2].textContent === '9.9.10 (1000)')", what="the deleted row to go")
    h.check(len(h.dialogs) == 2 and admin_releases(seed) == 2, "confirmed deletion did not delete one row")
    h.dialogs.clear()

    h.tab(page, "edges")
    h.check(h.text(page, "#list") == h.t(page, "未配置接入点检查。"), f"edges: {h.text(page, '#list')!r}")
    h.check(page.evaluate("document.getElementById('previous').disabled && document.getElementById('next').disabled"),
            "edges: pager enabled")

    # The view of a configured monitor, answered by the test: names and
    # results only, a strip of the recent samples.
    now = int(time.time() * 1000)
    h.answers["edges"] = {"configured": True, "intervalSeconds": 60, "edges": [
        {"name": "eu-west", "state": "unstable", "lastCheckedAt": now, "lastOkAt": now - 60000, "lastError": "tls",
         "lastErrorAt": now, "latencyMs": 42, "medianMs": 40, "availability": 0.75, "samples": 4,
         "recent": [{"at": now - 180000 + i * 60000, "ok": i != 3, "ms": 40 + i if i != 3 else 0,
                     **({"error": "tls"} if i == 3 else {})} for i in range(4)]},
        {"name": "us-east", "state": "unknown", "availability": 0, "samples": 0, "recent": []}]}
    h.click(page, "#refresh")
    h.idle(page)
    cells = page.evaluate("[...document.querySelectorAll('#list tbody tr')].map((r) =>"
                          " [...r.children].slice(0, 4).map((c) => c.textContent))")
    want = [["eu-west", h.t(page, "不稳定"), "42 ms", "75.0%"], ["us-east", h.t(page, "未知"), "—", "—"]]
    h.check(cells == want, f"edge rows {cells}, not {want}")
    strip = page.evaluate("[...document.querySelectorAll('#list .sample')].map((s) => [s.className, s.title])")
    h.check(len(strip) == 4 and [c for c, _ in strip].count("sample failed") == 1
            and h.t(page, "TLS 错误") in strip[3][1] and "41 ms" in strip[1][1], f"sample strip {strip}")
    h.screenshot(page, "tab-edges-configured")
    h.answers["edges"] = b"<html><body>proxy error</body></html>"
    h.click(page, "#refresh")
    h.idle(page)
    h.check(h.text(page, "#notice") == h.t(page, "服务暂时不可用。"), f"a non-JSON answer shows {h.text(page, '#notice')!r}")
    h.no_csp_violation("releases")


LANGUAGE_CASES = [
    (["zh-TW"], "zh-Hant"), (["pt-BR"], "pt"), (["nl", "fr"], "fr"), (["nl", "sv"], "en"),
    (["zh-Hant-HK"], "zh-Hant"), (["zh"], "zh-Hans"), (["de-DE"], "de"), (["zh-hk"], "zh-Hant"),
    (["zh-MO-x"], "zh-Hant"), (["zh-twx"], "zh-Hans"), (["zh-Hans-TW"], "zh-Hans"), (["ja-JP", "en"], "ja"),
    (["EN-gb"], "en"), (["sv", "zh-CN", "de"], "zh-Hans"),
]


def scenario_languages(h, seed):
    # Signed out, in a context of its own: the choice needs no session.
    context = h.browser.call("Target.createBrowserContext")["browserContextId"]
    outside = h.page(["en"], context)
    for languages, want in LANGUAGE_CASES:
        h.set_languages(outside, languages)
        h.load(outside, signed_in=False)
        got = outside.evaluate("[ZellQuarryAdminI18n.language, document.documentElement.lang,"
                               " Object.isFrozen(ZellQuarryAdminI18n)]")
        h.check(got == [want, want, True], f"languages {languages}: {got}, not {want}")

    h.set_languages(outside, ["de"])
    h.load(outside, signed_in=False)
    h.check(h.t(outside, "  刷新 ") == "  Aktualisieren ", "t does not keep the white space around a text")
    h.check(h.t(outside, "Seed User 00") == "Seed User 00", "t changed a text it has no entry for")

    page = h.page(["en"])
    for language in ["de", "en", "es", "fr", "it", "pt", "ru"]:
        h.set_languages(outside, [language])
        h.load(outside, signed_in=False)
        found = h.han_texts(outside)
        h.check(found == [], f"{language} signed out: Han text {found[:5]}")

        h.set_languages(page, [language])
        h.load(page, signed_in=True)
        h.check(page.evaluate("ZellQuarryAdminI18n.language") == language, f"{language}: not chosen")
        for tab in TABS:
            h.tab(page, tab)
            found = h.han_texts(page)
            h.check(found == [], f"{language} {tab}: Han text {found[:5]}")
        h.tab(page, "users")
        h.click(page, "#list tbody tr button")
        page.wait_for("document.getElementById('detail').open")
        h.check(h.han_texts(page) == [], f"{language} user details: {h.han_texts(page)[:5]}")
        h.click(page, "#close-detail")
        open_ticket(h, page, seed.xss_ticket)
        h.check(h.han_texts(page) == [], f"{language} ticket details: {h.han_texts(page)[:5]}")
        h.click(page, "#close-detail")
        h.tab(page, "releases")
        h.click(page, "#add-release")
        page.wait_for("document.getElementById('detail').open")
        h.check(h.han_texts(page) == [], f"{language} release form: {h.han_texts(page)[:5]}")
        if language == "de":
            h.screenshot(page, "de-release-form")
        h.click(page, "#close-detail")
    h.close(page)
    h.close(outside)
    h.browser.call("Target.disposeBrowserContext", {"browserContextId": context})
    h.no_csp_violation("languages")


def scenario_restart(h, page, seed, relay):
    open_ticket(h, page, seed.b_ticket)
    page.evaluate("document.getElementById('reply').value = 'Please update the app.'")
    h.drops["reply"] = 1
    h.click(page, "#reply-form button[type=submit]")
    page.wait_for("document.getElementById('reply').disabled", what="the unconfirmed reply")
    h.check(relay.stop() == 0, "the relay did not stop cleanly")
    h.check(relay.start(), "the relay did not start again")
    # The first send after the restart may meet the old connection's end
    # (a network failure, the reply stays held); a later one gets the 401.
    for _ in range(3):
        h.click(page, "#reply-form button[type=submit]")
        try:
            page.wait_for("!document.getElementById('login').hidden", timeout=3)
            break
        except ProtocolError:
            pass
    page.wait_for("!document.getElementById('login').hidden", what="the sign-in view after a 401")
    h.check(page.evaluate("document.getElementById('workspace').hidden && !document.getElementById('detail').open"),
            "401: the workspace or dialog still shows")
    h.check(h.text(page, "#notice") == h.t(page, "请重新登录。"), f"401 notice {h.text(page, '#notice')!r}")
    h.screenshot(page, "signed-out-after-restart")
    sign_in(h, page)
    open_ticket(h, page, seed.b_ticket)
    form = page.evaluate("[document.getElementById('reply').value, document.getElementById('reply').disabled]")
    h.check(form == ["", False], f"the unconfirmed reply survived the sign-out: {form}")
    h.check(staff_messages(seed, seed.b_ticket) == 1, "the dropped reply is not stored once")
    h.click(page, "#close-detail")

    h.click(page, "#logout")
    page.wait_for("!document.getElementById('login').hidden", what="the sign-in view after sign-out")
    logout = h.api(page, "logout")
    csrf = {k.lower(): v for k, v in logout[-1]["headers"].items()}.get("x-csrf-token", "") if logout else ""
    h.check(len(logout) == 1 and logout[0]["body"] == "{}" and len(csrf) == 43, f"sign-out request {logout}")
    h.load(page, signed_in=False)
    h.check(page.evaluate("document.getElementById('workspace').hidden"), "signed in again after sign-out")
    h.no_csp_violation("restart")


def scenario_bad_edge_list(h, page, relay):
    listing = os.path.join(work, "edges.json")
    fd = os.open(listing, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("[]")
    h.check(relay.stop() == 0, "the relay did not stop cleanly")
    if not relay.start(["-zellquarry-edge-probes", listing]):
        h.check(False, f"the relay did not start with an edge list: {relay.stderr()[-300:]}")
        return
    h.load(page, signed_in=False)
    sign_in(h, page)
    h.tab(page, "edges")
    want = h.t(page, "接入点列表配置无效，检查已停用。")
    h.check(h.text(page, "#list") == want, f"invalid edge list shows {h.text(page, '#list')!r}")
    h.screenshot(page, "tab-edges-invalid")
    h.no_csp_violation("edge list")


def main():
    relay = Relay(relay_args, int(port), work)
    if not relay.start():
        print("FAIL: the relay did not start:", relay.stderr()[-500:])
        return 1
    seed = Seed(db_path)
    browser = Browser(chromium, os.path.join(work, "profile"), os.path.join(work, "chromium.log"))
    h = Harness(browser, f"https://localhost:{port}/admin/", shots)
    try:
        page = h.page()
        for name, run in [("sign-in", lambda: scenario_signed_out_and_sign_in(h, page)),
                          ("tabs", lambda: scenario_tabs(h, page, seed)),
                          ("ticket", lambda: scenario_ticket(h, page, seed)),
                          ("releases and edges", lambda: scenario_releases(h, page, seed)),
                          ("languages", lambda: scenario_languages(h, seed)),
                          ("restart", lambda: scenario_restart(h, page, seed, relay)),
                          ("invalid edge list", lambda: scenario_bad_edge_list(h, page, relay))]:
            started = time.monotonic()
            run()
            print(f"scenario {name}: {time.monotonic() - started:.1f} s", flush=True)
    except Exception:
        traceback.print_exc()
        h.failures.append("the scenario stopped early")
    finally:
        # The test paces itself below the console's limit; a refusal there
        # would fail some later step in a way that hides its cause.
        limited = h.rate_limited()
        h.check(not limited, f"the console refused {len(limited)} requests as too many: {limited[:5]}")
        browser.close()
        h.check(relay.stop() == 0, "the relay did not stop cleanly")
    print(f"admin page browser test: {len(h.failures)} failed")
    return 1 if h.failures else 0


sys.exit(main())
