#!/usr/bin/env python3
"""formweb in a real browser: headless Chromium driven through chromedriver.

Each case starts formweb on a fresh copy of the example store (loopback, a
free port), drives the pages as a person would, and checks what the store,
formlist and the change log hold afterwards. Screenshots of the main pages go
to --out. Exit status 77 (skipped, reason printed) when Chromium, chromedriver
or Selenium is missing.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    # The system's Python carries the Debian package python3-selenium.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)


class Server:
    """formweb on a copy of the example store; stopped with SIGTERM."""

    def __init__(self, args, extra=(), env=None, store=None):
        self.dir = tempfile.mkdtemp(prefix="formweb-store-")
        shutil.copytree(store or os.path.join(args.source, "examples", "invoices"), self.dir, dirs_exist_ok=True)
        os.makedirs(os.path.join(self.dir, "user"), exist_ok=True)
        self.bin = args.bin
        cmd = [os.path.join(args.bin, "formweb"), "--listen", "127.0.0.1:0", *extra, self.dir]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            raise RuntimeError("formweb did not start: " + line + self.proc.stderr.read().decode())
        self.url = line.rstrip("/")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=20)
        self.stderr = self.proc.stderr.read().decode()
        shutil.rmtree(self.dir, ignore_errors=True)
        if status != 0:
            raise AssertionError("formweb ended with status %d: %s" % (status, self.stderr[-2000:]))

    def formlist(self, *selectors):
        out = subprocess.run([os.path.join(self.bin, "formlist"), "invoice", *selectors], cwd=self.dir,
                             capture_output=True, check=True)
        return out.stdout

    def formput(self, values, *options, user="ana"):
        path = os.path.join(self.dir, "values.tmp")
        with open(path, "wb") as f:
            f.write(values)
        env = dict(os.environ, REMOTE_USER=user)
        return subprocess.run([os.path.join(self.bin, "formput"), "invoice", path, *options], cwd=self.dir,
                              capture_output=True, env=env, stdin=subprocess.DEVNULL)

    def change_log(self):
        text = b""
        folder = os.path.join(self.dir, "user")
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read()
        return text

    def api(self, method, path, body=None, headers=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status, json.loads(res.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")


class Browser:
    """One headless Chromium with a fresh profile."""

    def __init__(self, headers=None):
        self.profile = tempfile.mkdtemp(prefix="formweb-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = CHROMIUM
        for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1000,760", "--user-data-dir=" + self.profile]:
            o.add_argument(a)
        self.d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
        self.d.set_page_load_timeout(30)
        if headers:
            self.d.execute_cdp_cmd("Network.enable", {})
            self.d.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": headers})

    def quit(self):
        self.d.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def get(self, url):
        self.d.get(url)

    def one(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        return self.d.find_elements(By.CSS_SELECTOR, css)

    def field(self, name, line=None):
        where = '[data-line="%d"]' % line if line is not None else ":not([data-line])"
        return self.one('[data-field="%s"]%s' % (name, where))

    def type(self, name, text, line=None):
        el = self.field(name, line)
        el.clear()
        el.send_keys(text)

    def wait(self, condition, what, timeout=10):
        # The page may be replaced while the condition looks at it (a save
        # that loads the saved document): an element gone stale, or not there
        # yet, is looked for again.
        try:
            return WebDriverWait(self.d, timeout,
                                 ignored_exceptions=(StaleElementReferenceException, NoSuchElementException)).until(
                lambda d: condition())
        except TimeoutException:
            raise AssertionError("timed out waiting for " + what)

    def click_to_load(self, css, what="the next page"):
        """Clicks what `css` names and waits until the page it loads has
        replaced the old one: read at once, the old page may still be
        there, under load."""
        old = self.one("html")
        self.one(css).click()

        def replaced():
            try:
                old.tag_name
                return False
            except StaleElementReferenceException:
                return True

        self.wait(replaced, what, timeout=15)
        self.wait(lambda: self.d.execute_script("return document.readyState") == "complete", what)

    def wait_text(self, name, text, line=None):
        self.wait(lambda: text in self.field(name, line).text, "%s to show %r" % (name, text))

    def settle(self):
        """Waits until the live derivation has answered for the last input."""
        time.sleep(0.4)
        self.wait(lambda: self.d.execute_script("return document.getElementById('doc').dataset.derived") is not None,
                  "the derivation")

    def shot(self, out, name):
        if out:
            os.makedirs(out, exist_ok=True)
            self.d.save_screenshot(os.path.join(out, name + ".png"))

    def body(self):
        return self.one("body").text

    def wait_body(self, needle, what):
        """After a click or a post that loads a page: waits until the page's
        text holds `needle` (the old page may still be there, or go stale
        while it is read) and returns that text."""
        try:
            self.wait(lambda: needle in self.body(), what)
        except AssertionError:
            assert_in(needle, self.body(), what)
        return self.body()


def assert_in(needle, hay, what=""):
    if needle not in hay:
        raise AssertionError("%r not in %s: %r" % (needle, what, hay[:3000]))


def assert_eq(a, b, what=""):
    if a != b:
        raise AssertionError("%s: %r != %r" % (what, a, b))


# ---------------------------------------------------------------- the cases


def case_listing_paging_search(args):
    s = Server(args)
    b = Browser()
    try:
        for n in range(120):
            status, _ = s.api("POST", "/api/forms/invoice/documents",
                              {"header": {"h00": "%06d" % (1000 + n), "h01": "01122026",
                                          "h02": "C0003" if n % 10 == 0 else "C0001", "h04": "20"}})
            assert_eq(status, 201, "create")
        b.get(s.url + "/forms/invoice")
        assert_eq(len(b.all("table.documents tbody tr")), 50, "rows on the first page")
        assert_eq(b.one("#count").text, "1 to 50 of 123", "count")
        b.shot(args.out, "list")
        b.click_to_load("#next")
        assert_eq(b.one("#count").text, "51 to 100 of 123", "count of page 2")
        b.click_to_load("#next")
        assert_eq(b.one("#count").text, "101 to 123 of 123", "count of page 3")
        assert_eq(len(b.all("#next")), 0, "no next on the last page")
        b.click_to_load("#prev")
        assert_eq(b.one("#count").text, "51 to 100 of 123", "back to page 2")
        # Text in a derived header field (the customer's name), any case.
        b.one("#q").send_keys("northwind")
        b.click_to_load("form.search button")
        rows = b.all("table.documents tbody tr")
        assert_eq(len(rows), 13, "documents of Northwind")
        for r in rows:
            assert_in("Northwind", r.text, "a found row")
        # A key prefix.
        b.one("#q").clear()
        b.one("#q").send_keys("0011")
        b.click_to_load("form.search button")
        keys = [r.find_element(By.CSS_SELECTOR, "td a").text for r in b.all("table.documents tbody tr")]
        assert_eq(keys, ["%06d" % k for k in range(1100, 1120)], "keys by prefix")
    finally:
        b.quit()
        s.stop()


def case_open_document(args):
    s = Server(args)
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice")
        b.click_to_load('table.documents a[href$="/000102"]')
        assert_eq(b.one("h1").text, "000102", "title")
        assert_in("Blue Door Cafe", b.field("h03").text, "customer name")
        assert_eq(b.field("h05").text, "1.10", "factor")
        assert_eq(b.field("d04", 1).text, "41.00", "amount of line 1")
        # The fields sit on the mask: the number's field starts where the
        # mask's blanks start ("Number ______", column 17).
        row = b.all(".grid.head .row")[0]
        assert_eq(row.text.index("000102"), 17, "column of the number")
        b.shot(args.out, "document")
    finally:
        b.quit()
        s.stop()


def case_create_with_live_values_and_errors(args):
    s = Server(args, ["--auto-number", "invoice=5000"])
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice/new")
        b.one("#auto").click()  # a key of one's own
        b.type("h00", "000777")
        b.type("h01", "31122026")
        b.type("h02", "C0002")
        b.wait_text("h03", "Blue Door Cafe")
        b.type("h04", "10")
        b.wait_text("h05", "1.10")
        b.type("d00", "P00100", 0)
        b.type("d02", "3", 0)
        b.wait_text("d01", "Hammer, claw 16 oz", 0)
        b.wait_text("d04", "37.50", 0)
        b.one("#add-line").click()
        b.type("d00", "P00400", 1)
        b.type("d02", "2", 1)
        b.wait_text("d04", "8.20", 1)
        # Field errors: a message at each field, and no saving.
        b.type("h01", "32122026")
        b.type("d02", "x", 1)
        b.wait(lambda: len(b.all(".errs .err")) == 2, "two messages")
        messages = [e.text for e in b.all(".errs .err")]
        assert_in("h01: is no day of the calendar: December 2026 has 31 days", messages, "messages")
        assert_in("line 1, d02: must be a whole number", messages, "messages")
        assert_in("invalid", b.field("h01").get_attribute("class"), "the date marked")
        assert_eq(b.one("#save").is_enabled(), False, "save while fields are invalid")
        b.shot(args.out, "errors")
        b.type("h01", "31122026")
        b.type("d02", "2", 1)
        b.wait(lambda: len(b.all(".errs .err")) == 0 and b.one("#save").is_enabled(), "the messages to go")
        b.wait_text("d04", "8.20", 1)
        b.shot(args.out, "new")
        b.click_to_load("#save")
        b.wait(lambda: b.one("h1").text == "000777", "the saved document")
        listing = s.formlist("h00|", "h02|", "h05|", "d00|", "d02|", "d04")
        assert_in(b"000777|C0002Blue Door Cafe      Bristol       |1.10|P00100|3   |37.50\n", listing, "formlist")
        assert_in(b"000777|C0002Blue Door Cafe      Bristol       |1.10|P00400|2   |8.20\n", listing, "formlist")
        assert_in(b"000777:ING:", s.change_log(), "change log")
        # Auto-numbered: the key is base + record number.
        b.get(s.url + "/forms/invoice/new")
        b.type("h01", "01012027")
        b.settle()
        b.click_to_load("#save")
        b.wait(lambda: b.one("h1").text == "005004", "the auto-numbered document")
        # The server refuses invalid values too (a post that bypasses the script).
        b.get(s.url + "/forms/invoice/new")
        b.one("#auto").click()
        b.d.execute_script("document.getElementById('save').disabled = false;")
        b.type("h00", "000778")
        b.type("h04", "abcdef")
        b.d.execute_script("document.getElementById('doc').submit();")
        b.wait_body("h04: is wider than the field: at most 5 characters", "the server's message")
        assert_eq(b"000778" in s.formlist("h00"), False, "nothing saved")
    finally:
        b.quit()
        s.stop()


def case_edit_shows_in_formlist_and_log(args):
    s = Server(args)
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice/documents/000101")
        b.click_to_load("#edit")
        b.type("h04", "15")
        b.wait_text("h05", "1.15")
        b.type("d02", "4", 1)
        b.wait_text("d04", "35.00", 1)
        b.click_to_load("#save")
        b.wait(lambda: b.one("h1").text == "000101", "the saved document")
        assert_eq(b.field("h05").text, "1.15", "factor after saving")
        listing = s.formlist("h00|", "h04|", "d00|", "d02")
        assert_in(b"000101|15   |P00200|4   \n", listing, "formlist")
        log = s.change_log()
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True).stdout.decode().strip()
        logs = os.listdir(os.path.join(s.dir, "user"))
        assert_eq(len(logs), 1, "one log file")
        assert_eq(logs[0], user + " " + time.strftime("%b %e", time.localtime()), "log file name")
        assert_in(b"000101:04:20:15:", log, "change log")
        assert_in(b"000101:01:02:1:4:", log, "change log")
        b.click_to_load("#history")
        text = b.wait_body("line 1, d02", "history")
        assert_in("h04", text, "history")
        assert_in("line 1, d02", text, "history")
        assert_in(user, text, "history")
        b.shot(args.out, "history")
    finally:
        b.quit()
        s.stop()


def case_conflict_between_two_sessions(args):
    s = Server(args)
    a, b = Browser(), Browser()
    try:
        for x in (a, b):
            x.get(s.url + "/forms/invoice/edit/000102")
            x.settle()
        a.type("h04", "11")
        a.settle()
        a.click_to_load("#save")
        a.wait(lambda: a.one("h1").text == "000102", "the first save")
        b.type("h04", "12")
        b.settle()
        b.click_to_load("#save")
        b.wait(lambda: len(b.all("#conflict")) == 1, "the conflict page")
        assert_in("12", b.one("table.conflict .yours").text, "yours")
        assert_in("11", b.one("table.conflict .theirs").text, "theirs")
        b.shot(args.out, "conflict")
        assert_in(b"000102|11   \n", s.formlist("h00|", "h04"), "the first save kept")
        status, _ = s.api("GET", "/api/forms/invoice/documents/000102")
        assert_eq(status, 200, "document readable")
    finally:
        a.quit()
        b.quit()
        s.stop()


def case_sign_in(args):
    users = os.path.join(tempfile.mkdtemp(prefix="formweb-users-"), "users")
    subprocess.run([os.path.join(args.bin, "formweb"), "--add-user", "eva", users], input=b"s3cret pass\n",
                   check=True)
    s = Server(args, ["--users", users])
    try:
        # Refused: the browser gets 401 with the Basic challenge and no page.
        wrong = "Basic " + base64.b64encode(b"eva:wrong").decode()
        for headers, what in ((None, "without credentials"), ({"Authorization": wrong}, "a wrong password")):
            b = Browser(headers)
            try:
                b.get(s.url + "/forms/invoice")
                status = b.d.execute_script("return performance.getEntriesByType('navigation')[0].responseStatus")
                assert_eq(status, 401, what)
                assert_eq(len(b.all("table.documents")), 0, what)
            finally:
                b.quit()
        right = "Basic " + base64.b64encode(b"eva:s3cret pass").decode()
        b = Browser({"Authorization": right})
        try:
            b.get(s.url + "/forms/invoice/edit/000103")
            assert_eq(b.one("header .user").text, "eva", "signed in")
            b.type("h04", "5")
            b.settle()
            b.click_to_load("#save")
            b.wait(lambda: b.one("h1").text == "000103", "the save")
            logs = os.listdir(os.path.join(s.dir, "user"))
            assert_eq([n[:4] for n in logs], ["eva "], "the log is the signed-in user's")
        finally:
            b.quit()
    finally:
        s.stop()


def case_csrf_and_foreign_origin(args):
    s = Server(args)
    b = Browser()
    try:
        before = s.formlist("h00|", "h04")
        b.get(s.url + "/forms/invoice/edit/000101")
        b.settle()
        b.type("h04", "99")
        b.settle()
        b.d.execute_script("document.querySelector('input[name=csrf]').remove();")
        b.click_to_load("#save")
        b.wait_body("form token is missing or wrong", "a post without the token")
        # The API from a page of another origin: "localhost" is not the
        # server's "127.0.0.1". A JSON request needs CORS, never granted; a
        # plain one is refused by the server.
        other = s.url.replace("127.0.0.1", "localhost")
        b.get(other + "/")
        result = b.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const url = arguments[0];
            const body = JSON.stringify({header: {h00: '000999'}});
            const out = {};
            fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body})
              .then(r => { out.json = r.status; }, e => { out.json = 'blocked'; })
              .then(() => fetch(url, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body}))
              .then(r => { out.plain = 'sent'; }, e => { out.plain = 'blocked'; })
              .then(() => done(out));
        """, s.url + "/api/forms/invoice/documents")
        assert_eq(result["json"], "blocked", "a cross-origin JSON request")
        status, body = s.api("POST", "/api/forms/invoice/documents", {"header": {"h00": "000999"}},
                             {"Origin": "http://evil.example"})
        assert_eq((status, body["error"]), (403, "a request from another origin is refused"), "foreign Origin")
        assert_eq(s.formlist("h00|", "h04"), before, "nothing changed")
    finally:
        b.quit()
        s.stop()
    assert_in('"POST /api/forms/invoice/documents" 403', s.stderr, "the server refused the foreign origin")


def case_markup_and_control_characters_shown_as_text(args):
    s = Server(args)
    b = Browser()
    try:
        r = s.formput(b"H00000300\nH01<script>\nH04\x01\x07<b>\nD0000<img \nD0002\"'&\n")
        assert_eq(r.returncode, 0, "formput " + r.stderr.decode())
        b.get(s.url + "/forms/invoice/documents/000300")
        assert_eq(b.field("h01").text, "<script>", "markup as text")
        assert_eq(b.d.execute_script("return document.querySelector('[data-field=h04]').textContent"),
                  "\x01\x07<b>", "control characters as text")
        assert_eq(b.field("d00", 0).text, "<img", "markup in a line")
        assert_eq(b.field("d02", 0).text, "\"'&", "quotes and ampersand")
        assert_eq(len(b.all("script:not([src])")) + len(b.all("b")) + len(b.all("img")), 0, "no element from values")
        b.get(s.url + "/forms/invoice/edit/000300")
        assert_eq(b.field("h01").get_attribute("value"), "<script>", "markup in an input")
        b.get(s.url + "/forms/invoice")
        assert_in("<script>", b.body(), "markup in the list")
        assert_eq(len(b.all("script:not([src])")), 0, "no script element from values")
    finally:
        b.quit()
        s.stop()


def case_latin1_round_trip(args):
    s = Server(args)
    b = Browser()
    try:
        r = s.formput(b"H00000301\nH04\xc4\xd6\xdc\xdf\xe9\n")
        assert_eq(r.returncode, 0, "formput")
        b.get(s.url + "/forms/invoice/edit/000301")
        assert_eq(b.field("h04").get_attribute("value"), "\u00c4\u00d6\u00dc\u00df\u00e9", "read from the store")
        b.type("h04", "\u00e0\u00e7\u00f1\u00fc\u00ff")  # five characters, five bytes in ISO-8859-1
        b.settle()
        assert_eq(len(b.all(".errs .err")), 0, "five Latin-1 bytes fit")
        b.click_to_load("#save")
        b.wait(lambda: b.one("h1").text == "000301", "the save")
        assert_in(b"000301|\xe0\xe7\xf1\xfc\xff\n", s.formlist("h00|", "h04"), "bytes in the store")
        b.get(s.url + "/forms/invoice/edit/000301")
        b.type("h04", "\u20ac")
        b.wait(lambda: len(b.all(".errs .err")) == 1, "a message")
        assert_in("holds a character that ISO-8859-1 cannot encode", b.one(".errs .err").text, "the euro sign")
    finally:
        b.quit()
        s.stop()


# --- Sign-in page, session and sign-out (the users file) -------------------

def case_sign_in_page_session_and_sign_out(args):
    users = os.path.join(tempfile.mkdtemp(prefix="formweb-users-"), "users")
    subprocess.run([os.path.join(args.bin, "formweb"), "--add-user", "eva", users], input=b"s3cret pass\n",
                   check=True)
    s = Server(args, ["--users", users])
    b = Browser()
    try:
        # A page asked for without signing in shows the sign-in page in place.
        b.get(s.url + "/forms/invoice/edit/000103")
        assert_eq(len(b.all("#doc")), 0, "no form before signing in")
        assert_eq(b.d.switch_to.active_element.get_attribute("id"), "name", "the name field has the focus")
        b.shot(args.out, "sign-in")
        b.one("#name").send_keys("eva")
        b.one("#password").send_keys("wrong")
        b.click_to_load("#sign-in")
        b.wait_body("wrong user name or password", "a wrong password")
        b.one("#name").clear()
        b.one("#name").send_keys("eva")
        b.one("#password").send_keys("s3cret pass")
        b.click_to_load("#sign-in")
        # Back at the page asked for, signed in by the session cookie.
        b.wait(lambda: b.d.current_url.endswith("/forms/invoice/edit/000103"), "the page asked for")
        assert_eq(b.one("header .user").text, "eva", "signed in")
        cookie = b.d.get_cookie("formweb_session")
        assert_eq((cookie["httpOnly"], cookie.get("sameSite")), (True, "Lax"), "the session cookie")
        b.type("h04", "6")
        b.settle()
        b.click_to_load("#save")
        b.wait(lambda: b.one("h1").text == "000103", "the save")
        assert_in(b"000103|6", s.formlist("h00|", "h04"), "saved")
        logs = os.listdir(os.path.join(s.dir, "user"))
        assert_eq([n[:4] for n in logs], ["eva "], "the log is the signed-in user's")
        # Signing out ends the session: the pages ask to sign in again.
        b.click_to_load("#sign-out")
        b.wait(lambda: b.d.current_url.endswith("/sign-in"), "the sign-in page")
        b.get(s.url + "/forms/invoice")
        assert_eq(len(b.all("table.documents")), 0, "signed out")
        assert_eq(len(b.all("#sign-in")), 1, "the sign-in page again")
        status, _ = s.api("GET", "/api/forms", headers={"Cookie": "formweb_session=" + cookie["value"]})
        assert_eq(status, 401, "the old cookie after sign-out")
    finally:
        b.quit()
        s.stop()


CASES = [
    case_listing_paging_search,
    case_open_document,
    case_create_with_live_values_and_errors,
    case_edit_shows_in_formlist_and_log,
    case_conflict_between_two_sessions,
    case_sign_in,
    case_csrf_and_foreign_origin,
    case_markup_and_control_characters_shown_as_text,
    case_latin1_round_trip,
    case_sign_in_page_session_and_sign_out,
]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="folder of formweb, formlist and formput")
    p.add_argument("--source", required=True, help="the source tree (for the example store)")
    p.add_argument("--out", default="", help="folder for the screenshots")
    p.add_argument("-k", default="", help="run only the cases whose name holds this")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.source = os.path.abspath(args.source)
    if not CHROMIUM or not CHROMEDRIVER:
        print("skipped: chromium and chromium-driver are not installed")
        return SKIP
    failed = 0
    for case in CASES:
        if args.k not in case.__name__:
            continue
        start = time.time()
        try:
            case(args)
            print("ok   %s (%.1fs)" % (case.__name__, time.time() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % case.__name__, flush=True)
            traceback.print_exc()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
