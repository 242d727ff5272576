"""A small client of the Chromium DevTools protocol over
--remote-debugging-pipe: NUL-terminated JSON messages, commands written to the
browser's descriptor 3 and answers and events read from its descriptor 4.
Standard library only.

One thread reads the pipe; everything else runs on the caller's thread.
Event handlers run while the caller waits, and may send commands but must
not wait for their answers (a paused request or a dialog would otherwise
stall the page that the caller is waiting on).
"""
import base64
import fcntl
import json
import os
import queue
import subprocess
import threading
import time


class ProtocolError(Exception):
    pass


class Browser:
    def __init__(self, chromium, profile_dir, log_path):
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        # Above 9, the child's ends cannot collide with 3 and 4 themselves.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_child_r, from_child_w)]
        for fd in (to_child_r, from_child_w):
            os.close(fd)
        to_child_r, from_child_w = high
        # The shell moves the two ends to descriptors 3 and 4 for the browser.
        plumbing = f'exec "$0" "$@" 3<&{to_child_r} {to_child_r}<&- 4>&{from_child_w} {from_child_w}>&-'
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            ["/bin/bash", "-c", plumbing, chromium, "--headless", "--no-sandbox", "--ignore-certificate-errors",
             f"--user-data-dir={profile_dir}", "--remote-debugging-pipe", "--no-first-run",
             "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--mute-audio", "--window-size=1280,900", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, pass_fds=(to_child_r, from_child_w))
        child_in, child_out = to_child_r, from_child_w
        os.close(child_in)
        os.close(child_out)
        self.writer = os.fdopen(to_child_w, "wb", buffering=0)
        self.reader = os.fdopen(from_child_r, "rb", buffering=0)
        self.inbox = queue.Queue()
        self.answers = {}
        self.events = []
        self.handlers = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            chunk = self.reader.read(65536)
            if not chunk:
                self.inbox.put(None)
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                self.inbox.put(json.loads(message))

    def _pump(self, timeout):
        try:
            message = self.inbox.get(timeout=timeout)
        except queue.Empty:
            return
        if message is None:
            raise ProtocolError("the browser closed its pipe")
        if "id" in message:
            self.answers[message["id"]] = message
            return
        self.events.append(message)
        handler = self.handlers.get(message.get("method"))
        if handler:
            handler(message.get("params", {}), message.get("sessionId"))

    def post(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.writer.write(json.dumps(message).encode() + b"\0")
        return self.next_id

    def call(self, method, params=None, session=None, timeout=30):
        ident = self.post(method, params, session)
        deadline = time.monotonic() + timeout
        while ident not in self.answers:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError(f"{method}: no answer within {timeout} s")
            self._pump(min(left, 0.1))
        answer = self.answers.pop(ident)
        if "error" in answer:
            raise ProtocolError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def idle(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._pump(min(deadline - time.monotonic(), 0.05))

    def close(self):
        try:
            self.post("Browser.close")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Page:
    """One tab, attached with a flat session."""

    def __init__(self, browser, context=None):
        self.b = browser
        params = {"url": "about:blank"}
        if context:
            params["browserContextId"] = context
        target = browser.call("Target.createTarget", params)["targetId"]
        self.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.target = target

    def call(self, method, params=None, timeout=30):
        return self.b.call(method, params, self.session, timeout)

    def post(self, method, params=None):
        return self.b.post(method, params, self.session)

    def evaluate(self, expression, timeout=30):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            raise ProtocolError(f"evaluate {expression[:80]!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=10, what=None):
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise ProtocolError(f"timed out waiting for {what or expression}")
            self.b.idle(0.05)

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def events(self, method):
        return [e["params"] for e in self.b.events if e.get("method") == method and e.get("sessionId") == self.session]
