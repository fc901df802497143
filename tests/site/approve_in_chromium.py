#!/usr/bin/env python3
"""Plays the user in a real browser: opens the approval page in headless
Chromium, clicks Approve, and waits until the browser has followed the
redirects to the site's account page. Writes the final address and the
page's text to OUT as JSON ({"url", "text"} or {"error"}).

usage: approve_in_chromium.py URL OUT PROFILE

Chromium is driven over its DevTools pipe (file descriptors 3 and 4,
messages separated by NUL bytes), so nothing else is needed."""

import json
import os
import subprocess
import sys
import time

CHROMIUM = os.environ.get("VELLIK_CHROMIUM", "/usr/bin/chromium")


class Browser:
    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The child sees the pipe ends as descriptors 3 (commands in) and 4 (answers out).
        def place():
            # Copied out of the way first: a pipe end may itself be 3 or 4.
            commands, answers = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(commands, 3)
            os.dup2(answers, 4)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
            preexec_fn=place, pass_fds=(), close_fds=False,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("no answer from the browser")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def evaluate(browser, session, expression):
    result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    return result.get("result", {}).get("value")


def wait_until(browser, session, expression, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if evaluate(browser, session, expression):
                return True
        except RuntimeError:
            pass   # the page is being replaced
        time.sleep(0.1)
    return False


def main():
    url, out, profile = sys.argv[1:4]
    browser = Browser(profile)
    result = {}
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Page.navigate", {"url": url}, session)
        if not wait_until(browser, session,
                          "document.readyState === 'complete' && !!document.querySelector(\"form[action='/link/approve'] button\")"):
            raise RuntimeError("no approval page at " + url)
        evaluate(browser, session, "document.querySelector(\"form[action='/link/approve'] button\").click(); true")
        if not wait_until(browser, session,
                          "location.pathname === '/account' && document.readyState === 'complete'"):
            raise RuntimeError("the browser did not reach the account page: " + str(evaluate(browser, session, "location.href")))
        result = {"url": evaluate(browser, session, "location.href"),
                  "text": evaluate(browser, session, "document.body.innerText")}
    except Exception as e:  # reported to the test through the file
        result = {"error": str(e)}
    finally:
        browser.close()
    with open(out + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(out + ".tmp", out)


if __name__ == "__main__":
    main()
