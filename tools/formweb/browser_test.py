#!/usr/bin/env python3
"""formweb in a real browser: headless Chromium driven through chromedriver.

Each case starts formweb on a fresh copy of the example store (loopback, a
free port), drives the pages as a person would, and checks what the store,
formlist and the change log hold afterwards. Screenshots of the main pages go
to --out. Every page the cases show is checked with axe-core (installed from
the npm registry into --npm, a test dependency only): no serious or critical
violation. Exit status 77 (skipped, reason printed) when Chromium,
chromedriver or Selenium is missing.
"""

import argparse
import base64
import csv
import http.client
import http.server
import io
import socket
import threading
import json
import re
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
    from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException, TimeoutException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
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
        self.extra, self.env = list(extra), env
        self.start("127.0.0.1:0")

    def start(self, listen):
        cmd = [os.path.join(self.bin, "formweb"), "--listen", listen, *self.extra, self.dir]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            raise RuntimeError("formweb did not start: " + line + self.proc.stderr.read().decode())
        self.url = line.rstrip("/")

    def halt(self):
        """Stops the server and keeps the store (a restart follows)."""
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=20)
        self.stderr = self.proc.stderr.read().decode()
        if status != 0:
            raise AssertionError("formweb ended with status %d: %s" % (status, self.stderr[-2000:]))

    def restart(self):
        """A new run of the server on the same port and store."""
        self.halt()
        self.start(self.url.replace("http://", ""))

    def stop(self):
        try:
            self.halt()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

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


AXE = None  # the source of axe.min.js, once installed


class Browser:
    """One headless Chromium with a fresh profile."""

    def __init__(self, headers=None, phone=False, dark=False, script=True):
        self.profile = tempfile.mkdtemp(prefix="formweb-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = CHROMIUM
        for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1000,760", "--user-data-dir=" + self.profile] + \
                 ([] if script else ["--blink-settings=scriptEnabled=false"]):
            o.add_argument(a)
        self.d = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
        self.d.set_page_load_timeout(30)
        if headers:
            self.d.execute_cdp_cmd("Network.enable", {})
            self.d.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": headers})
        if phone:  # a phone's screen: 390 CSS pixels wide, touch
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        if dark:
            self.d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                   {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.checked = 0  # pages checked with axe
        self.script = script

    def axe(self, what):
        """axe-core on the page as it stands: no serious or critical
        violation of its rules (WCAG 2 A and AA, and best practices).
        (A browser without scripts cannot run it: those pages are checked
        in the cases with scripts.)"""
        if not self.script:
            return
        self.d.execute_script(AXE)
        found = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document).then(r => done({passes: r.passes.length,
                violations: r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
                  .map(v => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', '))}),
              e => done({error: String(e)}));
        """)
        if "error" in found:
            raise AssertionError("axe-core did not run on %s: %s" % (what, found["error"]))
        assert_eq(found["violations"], [], "serious or critical accessibility violations on " + what)
        if found["passes"] == 0:
            raise AssertionError("axe-core checked nothing on " + what)
        self.checked += 1

    def page_width(self):
        return self.d.execute_script("return document.documentElement.scrollWidth")

    def leave(self, name, line=None):
        """Leaves a field as a person does, with Tab."""
        self.field(name, line).send_keys(Keys.TAB)

    def active_name(self):
        return self.d.execute_script("const a = document.activeElement; return a ? (a.name || a.id) : ''")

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

    def messages(self):
        """The messages at the fields, as shown."""
        return [e.text for e in self.all(".msg:not([hidden])") if e.text]

    def wait(self, condition, what, timeout=10):
        # The page may be replaced while the condition looks at it (a save
        # that loads the saved document): an element gone stale, or not there
        # yet, is looked for again.
        def looked_again():
            try:
                return condition()
            except WebDriverException as e:
                # What Chromium may answer instead of "stale" for a node of
                # a document being replaced.
                if "does not belong to the document" in str(e):
                    return False
                raise

        try:
            return WebDriverWait(self.d, timeout,
                                 ignored_exceptions=(StaleElementReferenceException, NoSuchElementException)).until(
                lambda d: looked_again())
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
            except WebDriverException as e:
                # Chromium, asked about a node while its document is being
                # replaced, may answer this instead of "stale".
                if "does not belong to the document" in str(e):
                    return True
                raise

        self.wait(replaced, what, timeout=15)
        self.wait(lambda: self.d.execute_script("return document.readyState") == "complete", what)

    def wait_text(self, name, text, line=None):
        self.wait(lambda: text in self.field(name, line).text, "%s to show %r" % (name, text))

    def settle(self):
        """Waits until the live derivation has answered for the last input."""
        time.sleep(0.5)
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


def make_invoices(s, count, start=1000):
    """Documents through the API: keys from `start`, dates through December
    2026, every tenth for Northwind (C0003), every fifth with a line of work
    gloves, VAT 10 or 20 by turns."""
    for n in range(count):
        lines = [{"line": 0, "fields": {"d00": "P00100", "d02": str(n % 7 + 1)}}]
        if n % 5 == 0:
            lines.append({"line": 1, "fields": {"d00": "P00500", "d02": "2"}})
        status, body = s.api("POST", "/api/forms/invoice/documents",
                             {"header": {"h00": "%06d" % (start + n), "h01": "%02d122026" % (n % 28 + 1),
                                         "h02": "C0003" if n % 10 == 0 else "C0001", "h04": "10" if n % 2 else "20"},
                              "lines": lines})
        assert_eq(status, 201, "create: %r" % body)


def column(b, field):
    """The texts of a list column."""
    heads = [h.get_attribute("data-field") for h in b.all("table.documents thead th")]
    i = heads.index(field)
    return [r.find_elements(By.CSS_SELECTOR, "td")[i].text for r in b.all("table.documents tbody tr")]


def case_list_sort_filter_search_totals_pages(args):
    s = Server(args)
    b = Browser()
    try:
        make_invoices(s, 120)
        b.get(s.url + "/forms/invoice")
        assert_eq(len(b.all("table.documents tbody tr")), 50, "rows on the first page")
        assert_eq(b.one("#count").text, "1 to 50 of 123", "count")
        # The headings are the labels of the masks; dates show as dates.
        headings = [h.text for h in b.all("table.documents thead tr:first-child th")]
        assert_eq(headings[:3], ["Number", "Date", "Customer"], "headings")
        assert_in("Factor", headings, "headings")
        assert_eq(column(b, "h01")[0], "03.12.2026", "a date as a date")
        b.axe("the list")
        # Page numbers and page size.
        assert_eq([a.text for a in b.all(".pages li a:not([rel])")], ["1", "2", "3"], "page numbers")
        b.click_to_load(".pages a[href*='offset=100']")
        assert_eq(b.one("#count").text, "101 to 123 of 123", "page 3")
        assert_eq(len(b.all("#next")), 0, "no next on the last page")
        b.click_to_load("#prev")
        assert_eq(b.one("#count").text, "51 to 100 of 123", "back to page 2")
        Select(b.one("#limit")).select_by_visible_text("25")
        b.wait(lambda: b.one("#count").text == "1 to 25 of 123", "25 to a page")
        assert_eq([a.text for a in b.all(".pages li a:not([rel])")], ["1", "2", "3", "5"], "five pages of 25")
        # Sort by date, up then down (a second click); by the factor, a number.
        b.click_to_load("th[data-field=h01] a")
        dates = column(b, "h01")
        assert_eq(dates[:2], ["01.12.2026", "01.12.2026"], "earliest first")
        assert_eq(b.one("th[data-field=h01]").get_attribute("aria-sort"), "ascending", "aria-sort")
        b.click_to_load("th[data-field=h01] a")
        assert_eq(column(b, "h01")[0], "28.12.2026", "latest first")
        b.click_to_load("th[data-field=h05] a")
        factors = [float(x) for x in column(b, "h05")]
        assert_eq(factors, sorted(factors), "factors in order")
        # Filters: customer contains, a date range; totals over every match.
        b.get(s.url + "/forms/invoice")
        b.one("input[name='filter.h02']").send_keys("northwind")
        b.one("input[name='filter.h01.from']").send_keys("01122026")
        b.one("input[name='filter.h01.to']").send_keys("10122026")
        b.click_to_load("#apply")
        rows = b.all("table.documents tbody tr")
        keys = column(b, "h00")
        # Northwind: every tenth (days 1, 11, 21, 3, ...), and 000103 (7 December).
        expected = sorted(["%06d" % (1000 + n) for n in range(0, 120, 10) if n % 28 + 1 <= 10] + ["000103"])
        assert_eq(sorted(keys), expected, "filtered documents")
        for r in rows:
            assert_in("Northwind", r.text, "a filtered row")
        assert_eq(b.one("td[data-total=h05]").text, "%.2f" % (1.20 * len([k for k in expected if k != "000103"]) + 1.20),
                  "total of the factors")
        b.d.set_window_size(1400, 760)
        b.shot(args.out, "list")
        b.axe("the filtered list")
        # Search: a word of the lines (the gloves' description), two words.
        b.get(s.url + "/forms/invoice?q=gloves&limit=100")
        found = set(column(b, "h00"))
        assert_eq(found, {"%06d" % (1000 + n) for n in range(0, 120, 5)} | {"000102", "000103"}, "gloves in the lines")
        b.get(s.url + "/forms/invoice?q=northwind+gloves")
        assert_eq(set(column(b, "h00")), {"%06d" % (1000 + n) for n in range(0, 120, 10)} | {"000103"}, "two words")
        # Nothing matches; a page past the end.
        b.get(s.url + "/forms/invoice?q=zebra")
        assert_in("No documents match", b.one("#none").text, "no match")
        assert_eq(b.one("#count").text, "", "no count")
        b.axe("an empty list")
        b.get(s.url + "/forms/invoice?offset=100000")
        assert_in("There is no page 2001", b.one("#past-end").text, "past the end")
        assert_eq(b.one("#count").text, "101 to 123 of 123", "the last page instead")
        # The same through the API: sort, filter, totals.
        status, body = s.api("GET", "/api/forms/invoice/documents?sort=-h01&filter.h02=northwind&limit=5")
        assert_eq(status, 200, "API list")
        assert_eq(body["total"], 13, "API total")
        assert_eq([d["header"]["h01"] for d in body["documents"]][:2], ["27122026", "25122026"], "API order")
        assert_eq(body["totals"]["h05"], "%.2f" % (1.2 * 12 + 1.2), "API totals")
        assert_eq(body["columns"][1], {"field": "h01", "label": "Date", "kind": "date"}, "API columns")
        status, body = s.api("GET", "/api/forms/invoice/documents?sort=h99")
        assert_eq(status, 400, "an unknown sort column")
    finally:
        b.quit()
        s.stop()


def case_csv_is_the_view_and_inert(args):
    s = Server(args)
    b = Browser()
    try:
        make_invoices(s, 30)
        for key, vat in (("000900", "=1+1"), ("000901", "@SUM"), ("000902", "-2+3"), ("000903", "-5"), ("000904", "+A1")):
            status, body = s.api("POST", "/api/forms/invoice/documents",
                                 {"header": {"h00": key, "h01": "15122026", "h02": "C0002", "h04": vat}})
            assert_eq(status, 201, "create %s: %r" % (key, body))
        b.get(s.url + "/forms/invoice?sort=-h01&filter.h02=door&q=2026")
        view = [[td.text for td in r.find_elements(By.CSS_SELECTOR, "td")] for r in b.all("table.documents tbody tr")]
        href = b.one("#csv").get_attribute("href")
        text = b.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(r => r.text()).then(done, e => done('failed: ' + e));
        """, href)
        rows = list(csv.reader(io.StringIO(text)))
        headings = [h.text.rstrip(" \u25b2\u25bc") for h in b.all("table.documents thead tr:first-child th")]
        assert_eq(rows[0], headings, "CSV headings are the labels")
        inert = {"=1+1": "'=1+1", "@SUM": "'@SUM", "-2+3": "'-2+3", "-5": "-5", "+A1": "'+A1"}
        expected = [[inert.get(c, c) for c in r] for r in view]
        assert_eq(rows[1:], expected, "CSV rows are the view's, formulas made inert")
        assert_eq(len(rows) - 1, 6, "the documents of Blue Door Cafe")
    finally:
        b.quit()
        s.stop()


def case_open_document_totals_print(args):
    s = Server(args)
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice")
        b.click_to_load('table.documents a[href$="/000102"]')
        assert_eq(b.one("h1").text, "000102", "title")
        assert_in("Blue Door Cafe", b.field("h03").text, "customer name")
        assert_eq(b.field("h01").text, "05.12.2026", "the date as a date")
        assert_eq(b.field("h05").text, "1.10", "factor")
        assert_eq(b.field("d04", 1).text, "41.00", "amount of line 2")
        assert_eq(b.one("output[data-total=d04]").text, "93.59", "total of the amounts")
        assert_eq(b.one("output[data-total=d02]").text, "14", "total of the quantities")
        # The fields sit on the mask: the number's field starts where the
        # mask's blanks start ("Number ______", column 17).
        row = b.all(".grid.head .row")[0]
        assert_eq(row.text.index("000102"), 17, "column of the number")
        assert_eq(len(b.all("a#new")), 1, "a New document button")
        b.shot(args.out, "document")
        b.axe("a document")
        # Print: the document alone.
        b.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        for css in ("header", ".actions", ".crumbs"):
            assert_eq(b.one(css).is_displayed(), False, css + " when printed")
        assert_eq(b.one(".grid.lines").is_displayed(), True, "the lines when printed")
        assert_eq(b.one("output[data-total=d04]").is_displayed(), True, "the totals when printed")
        pdf = b.d.execute_cdp_cmd("Page.printToPDF", {"preferCSSPageSize": True})
        data = base64.b64decode(pdf["data"])
        assert_in(b"/Count 1", data, "one page")
        assert_eq(bool(re.search(rb"/MediaBox \[0 0 59[45][.0-9]* 84[12][.0-9]*\]", data)), True, "A4")
        b.d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
        b.click_to_load("#new")
        assert_eq(b.one("h1").text, "New document", "New document from a document")
    finally:
        b.quit()
        s.stop()


class HostDroppingProxy:
    """A reverse proxy on loopback that, like nginx's `proxy_set_header Host
    $host`, passes the Host header without its port: the server then takes
    the page's Origin for another one."""

    def __init__(self, target):
        host, port = target.replace("http://", "").split(":")
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                headers["Host"] = "127.0.0.1"
                c = http.client.HTTPConnection(host, int(port), timeout=10)
                c.request(self.command, self.path, body=body, headers=headers)
                r = c.getresponse()
                data = r.read()
                self.send_response(r.status)
                for k, v in r.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                c.close()

            do_GET = do_POST = do_PUT = relay

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def case_enter_moves_and_saving_is_explicit(args):
    s = Server(args)
    b = Browser()
    try:
        before = s.formlist("h00")
        b.get(s.url + "/forms/invoice/new")
        assert_eq(b.active_name(), "h00", "focus on the first field")
        b.axe("a new document")
        # Enter in each field moves on; nothing is saved.
        for name, text in (("h00", "005003"), ("h01", "05122026"), ("h02", "C0002"), ("h04", "20")):
            assert_eq(b.active_name(), name, "the field in turn")
            b.d.switch_to.active_element.send_keys(text + Keys.ENTER)
        assert_eq(b.active_name(), "0.d00", "Enter from the header to the first line")
        b.d.switch_to.active_element.send_keys("P00400" + Keys.ENTER)
        assert_eq(b.active_name(), "0.d02", "the next input of the line")
        b.d.switch_to.active_element.send_keys("17" + Keys.ENTER)
        time.sleep(0.5)
        assert_eq(b.d.current_url, s.url + "/forms/invoice/new", "still on the form")
        assert_eq(s.formlist("h00"), before, "Enter saved nothing")
        b.wait_text("d04", "69.70", 0)
        assert_eq(b.one("output[data-total=d04]").text, "69.70", "the live total")
        b.shot(args.out, "new")
        # Ctrl+S saves; the page says so.
        b.d.switch_to.active_element.send_keys(Keys.CONTROL, "s")
        b.wait(lambda: len(b.all("#message")) == 1 and "Saved." in b.one("#message").text, "the confirmation")
        assert_eq(b.one("h1").text, "005003", "the saved document")
        assert_in(b"005003|P00400|17  \n", s.formlist("h00|", "d00|", "d02"), "in the store")
        b.axe("a saved document")
        # The edit page shows the key, and its first field has the focus.
        b.get(s.url + "/forms/invoice/edit/005003")
        b.settle()
        assert_eq(b.field("h00").text, "005003", "the key on the edit page")
        assert_eq(b.active_name(), "h01", "focus on the first field of an edit")
    finally:
        b.quit()
        s.stop()


def case_validation_when_a_field_is_left(args):
    s = Server(args)
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice/new")
        b.type("h00", "000777")
        b.type("h01", "0512")
        b.settle()
        assert_eq(b.messages(), [], "nothing said while typing")
        b.leave("h01")
        b.wait(lambda: b.messages() == ["Date: must be a date written DDMMYYYY, as 31122026"], "the message when left")
        assert_eq(b.field("h01").get_attribute("aria-invalid"), "true", "marked invalid")
        described = b.field("h01").get_attribute("aria-describedby")
        assert_eq(b.one("#" + described).text, "Date: must be a date written DDMMYYYY, as 31122026", "linked message")
        b.type("h01", "31022026")
        b.leave("h01")
        b.wait(lambda: b.messages() == ["Date: is no day of the calendar: February 2026 has 28 days"], "31 February")
        b.type("h01", "28022026")
        b.leave("h01")
        b.wait(lambda: b.messages() == [], "a real day")
        # An unknown customer and product: warnings, the save allowed.
        b.type("h02", "C0009")
        b.leave("h02")
        b.type("d00", "P99999", 0)
        b.leave("d00", 0)
        b.wait(lambda: b.messages() == ["Customer: is not a key of customers.dat",
                                        "Product, line 1: is not a key of products.dat"], "the warnings")
        assert_eq(b.field("h02").get_attribute("aria-invalid"), None, "a warning is no error")
        # An over-long quantity: refused, and no amount from a cut value.
        b.type("d00", "P00100", 0)
        b.type("d02", "12345", 0)
        b.leave("d02", 0)
        b.wait(lambda: "Qty, line 1: is wider than the field: at most 4 characters (this one has 5)" in b.messages(),
               "the over-long quantity")
        b.wait_text("d01", "Hammer", 0)
        assert_eq(b.field("d04", 0).text, "", "no amount computed from a cut quantity")
        b.shot(args.out, "errors")
        b.axe("a form with messages")
        b.one("#save").click()
        b.wait(lambda: "Not saved: 1 field needs correcting" in b.one("#message").text, "the refusal")
        assert_eq(b.active_name(), "0.d02", "focus on the field to correct")
        b.type("d02", "3", 0)
        b.leave("d02", 0)
        b.wait_text("d04", "37.50", 0)
        b.one("#save").click()
        b.wait(lambda: "Saved." in b.body(), "saved with an unknown customer")
        assert_in(b"000777|C0009", s.formlist("h00|", "h02"), "the unknown key stored, as the command-line tools do")
    finally:
        b.quit()
        s.stop()


def case_refusals_keep_every_typed_value(args):
    s = Server(args)
    b = Browser()
    proxy = None
    try:
        def typed():
            return {el.get_attribute("name"): el.get_attribute("value") for el in b.all("input[data-field]")
                    if el.get_attribute("value")}

        # A duplicate number: the message at the number, everything kept.
        b.get(s.url + "/forms/invoice/new")
        b.type("h00", "000101")
        b.type("h01", "05122026")
        b.type("h02", "C0002")
        b.type("d00", "P00100", 0)
        b.type("d02", "17", 0)
        b.settle()
        values = typed()
        b.one("#save").click()
        b.wait(lambda: "already exists" in b.one("#message").text, "the duplicate's refusal")
        assert_in("Number: a document with key 000101 already exists", b.messages(), "the message at the number")
        assert_eq(typed(), values, "the typed values after a duplicate")
        b.axe("a refused duplicate")
        # A restart of the server between loading and saving.
        b.get(s.url + "/forms/invoice/edit/000102")
        b.type("d02", "17", 0)
        b.settle()
        s.restart()
        b.one("#save").click()
        b.wait(lambda: "Saved." in b.body(), "the save after a restart")
        assert_in(b"000102|17  \n", s.formlist("h00|", "d02"), "the 17 typed before the restart")
        # The server down: the reason, the values kept; saved once it is back.
        b.get(s.url + "/forms/invoice/edit/000102")
        b.type("d02", "18", 0)
        b.settle()
        s.halt()
        b.one("#save").click()
        b.wait(lambda: "cannot be reached" in b.one("#message").text, "the network error")
        assert_eq(b.field("d02", 0).get_attribute("value"), "18", "kept after a network error")
        s.start(s.url.replace("http://", ""))
        b.one("#save").click()
        b.wait(lambda: "Saved." in b.body(), "the save once the server is back")
        assert_in(b"000102|18  \n", s.formlist("h00|", "d02"), "saved after the network error")
        # Behind a proxy that drops the port from Host: the origin check
        # refuses, and the page says why with everything kept.
        proxy = HostDroppingProxy(s.url)
        b.get(proxy.url + "/forms/invoice/edit/000102")
        b.type("d02", "19", 0)
        b.wait(lambda: "another origin" in b.one("#status").text, "the word that live lookups are refused")
        b.one("#save").click()
        b.wait(lambda: "Not saved" in b.one("#message").text, "the origin refusal")
        assert_in("another origin", b.one("#message").text, "the reason")
        assert_eq(b.field("d02", 0).get_attribute("value"), "19", "kept after the origin refusal")
        # Leaving a changed form asks first (the browser asks when the page
        # cancels its beforeunload event; headless Chromium shows no dialog).
        asks = """const e = new Event('beforeunload', {cancelable: true});
                  window.dispatchEvent(e); return e.defaultPrevented;"""
        b.get(s.url + "/forms/invoice/edit/000101")
        b.settle()
        assert_eq(b.d.execute_script(asks), False, "an unchanged form lets go")
        b.field("h04").send_keys("5")
        assert_eq(b.d.execute_script(asks), True, "a changed form asks before it is left")
    finally:
        if proxy:
            proxy.stop()
        b.quit()
        s.stop()


def case_without_the_script_and_an_expired_token(args):
    s = Server(args)
    b = Browser(script=False)
    try:
        before = s.formlist("h00|", "h04")
        # The server refuses what the page would have: messages at the
        # fields, the values as posted.
        b.get(s.url + "/forms/invoice/new")
        b.type("h00", "000778")
        b.type("h04", "abcdef")
        b.field("h04").send_keys(Keys.ENTER)  # Enter does not save
        time.sleep(0.3)
        assert_eq(b.d.current_url, s.url + "/forms/invoice/new", "Enter posted nothing")
        b.click_to_load("#save")
        text = b.wait_body("VAT %: is wider than the field: at most 5 characters (this one has 6)", "the server's message")
        assert_in("Not saved: 1 field needs correcting", text, "the banner")
        assert_eq(b.field("h04").get_attribute("value"), "abcdef", "the value as posted")
        assert_eq(b"000778" in s.formlist("h00"), False, "nothing saved")
        b.axe("a refused post")
        # A post with the token of an earlier run of the server.
        b.get(s.url + "/forms/invoice/edit/000101")
        b.type("h04", "99")
        s.restart()
        b.click_to_load("#save")
        b.wait_body("form token has expired", "the expired token")
        assert_eq(b.field("h04").get_attribute("value"), "99", "the typed value after an expired token")
        assert_eq(s.formlist("h00|", "h04"), before, "nothing saved")
        b.click_to_load("#save")
        b.wait_body("Saved.", "saved with the fresh token")
        assert_in(b"000101|99   \n", s.formlist("h00|", "h04"), "saved")
    finally:
        b.quit()
        s.stop()


def case_foreign_origin(args):
    s = Server(args)
    b = Browser()
    try:
        # A cross-origin JSON request needs CORS, never granted.
        other = s.url.replace("127.0.0.1", "localhost")
        b.get(other + "/")
        result = b.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], {method: 'POST', headers: {'Content-Type': 'application/json'},
                                 body: JSON.stringify({header: {h00: '000999'}})})
              .then(r => done(r.status), e => done('blocked'));
        """, s.url + "/api/forms/invoice/documents")
        assert_eq(result, "blocked", "a cross-origin JSON request")
        status, body = s.api("POST", "/api/forms/invoice/documents", {"header": {"h00": "000999"}},
                             {"Origin": "http://evil.example"})
        assert_eq((status, body["error"]), (403, "a request from another origin is refused"), "foreign Origin")
        assert_eq(b"000999" in s.formlist("h00"), False, "nothing from another origin")
    finally:
        b.quit()
        s.stop()
    assert_in('"POST /api/forms/invoice/documents" 403', s.stderr, "the server refused the foreign origin")


def case_edit_history_versions_restore(args):
    s = Server(args)
    b = Browser()
    try:
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True).stdout.decode().strip()
        # A save of last year: its log file's day, its time the year's.
        old = os.path.join(s.dir, "user", "bob Dec 30")
        with open(old, "wb") as f:
            f.write(b"000101:04:10:20:101500\nRET\n")
        stamp = time.mktime((2024, 12, 30, 10, 15, 0, 0, 0, -1))
        os.utime(old, (stamp, stamp))
        for vat in ("15", "16"):
            b.get(s.url + "/forms/invoice/edit/000101")
            b.type("h04", vat)
            b.wait_text("h05", "1." + vat)
            if vat == "15":
                b.type("d02", "4", 1)
                b.wait_text("d04", "35.00", 1)
            b.one("#save").click()
            b.wait(lambda: "Saved." in b.body(), "the save")
        assert_in(b"000101|16   |P00200|4   \n", s.formlist("h00|", "h04|", "d00|", "d02"), "formlist")
        log = s.change_log()
        assert_in(b"000101:04:20:15:", log, "change log")
        assert_in(b"000101:01:02:1:4:", log, "change log")
        b.click_to_load("#history")
        text = b.wait_body("Qty, line 2", "history")
        today = time.strftime("%d.%m.%Y")
        assert_in(today, text, "today's date with its year")
        assert_in("30.12.2024", text, "last year's save dated to its year")
        assert_in("VAT %: ", text, "the change in the form's words")
        assert_in(user, text, "history")
        b.shot(args.out, "history")
        b.axe("the history")
        # The version before the two saves of today: VAT 20, quantity 1.
        links = b.all("a.version")
        assert_eq(len(links), 3, "three versions")
        b.click_to_load("tbody tr:nth-child(3) a.version")
        assert_in("30.12.2024", b.one("h1").text, "the version's date")
        assert_eq(b.field("h04").text, "20", "VAT of that version")
        assert_eq(b.field("d02", 1).text, "1", "quantity of that version")
        b.axe("a version")
        b.click_to_load("#restore")
        b.wait_body("is restored", "the restore")
        assert_in(b"000101|20   |P00200|1   \n", s.formlist("h00|", "h04|", "d00|", "d02"), "the old values saved")
        log = s.change_log()
        assert_in(b"000101:04:16:20:", log, "the restore logged as a change")
        assert_in(b"000101:01:02:4:1:", log, "the restore logged as a change")
        # A restore from a page shown before someone else saved: refused.
        b.get(s.url + "/forms/invoice/history/000101?v=2")
        status, doc = s.api("GET", "/api/forms/invoice/documents/000101")
        put = {"version": doc["version"], "header": dict(doc["input"]["header"], h04="7"), "lines": doc["input"]["lines"]}
        assert_eq(s.api("PUT", "/api/forms/invoice/documents/000101", put)[0], 200, "another save")
        b.click_to_load("#restore")
        b.wait_body("Not restored: the document changed", "the refused restore")
        assert_in(b"000101|7    \n", s.formlist("h00|", "h04"), "the other save kept")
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
        a.one("#save").click()
        a.wait(lambda: "Saved." in a.body(), "the first save")
        b.type("h04", "12")
        b.type("d02", "9", 0)
        b.settle()
        b.one("#save").click()
        b.wait(lambda: "someone else saved" in b.one("#message").text, "the conflict")
        assert_in("VAT %: saved now \u201c11\u201d, yours \u201c12\u201d", b.one("#message").text, "what differs")
        assert_eq(b.field("h04").get_attribute("value"), "12", "yours kept")
        assert_eq(b.field("d02", 0).get_attribute("value"), "9", "yours kept")
        b.shot(args.out, "conflict")
        b.axe("a conflict")
        assert_in(b"000102|11   \n", s.formlist("h00|", "h04"), "the first save kept")
        b.one("#overwrite").click()
        b.wait(lambda: "Saved." in b.body(), "saved over theirs, on purpose")
        assert_in(b"000102|12   |9   \n", s.formlist("h00|", "h04|", "d02"), "mine, on purpose")
        # The page of a conflict without the script names fields by label.
        c = Browser(script=False)
        try:
            c.get(s.url + "/forms/invoice/edit/000102")
            s.formput(b"H00000102\nH0425\n", "-O")
            c.type("h04", "30")
            c.click_to_load("#save")
            text = c.wait_body("Not saved: the document changed", "the conflict page")
            assert_in("VAT % 30 25", text, "the labels in the conflict table")
            c.axe("the conflict page")
        finally:
            c.quit()
    finally:
        a.quit()
        b.quit()
        s.stop()


def case_phone_and_dark(args):
    s = Server(args)
    b = Browser(phone=True, dark=True)
    try:
        pages = ["/", "/forms/invoice", "/forms/invoice/documents/000102", "/forms/invoice/new",
                 "/forms/invoice/edit/000102", "/forms/invoice/history/000102", "/forms/invoice?q=zebra"]
        for path in pages:
            b.get(s.url + path)
            time.sleep(0.3)
            assert_eq(b.page_width() <= 390, True, "%s no wider than the phone (%d)" % (path, b.page_width()))
            b.axe(path + " on a phone, dark")
        b.get(s.url + "/forms/invoice/edit/000102")
        b.settle()
        b.shot(args.out, "phone-edit")
        background = b.d.execute_script("return getComputedStyle(document.body).backgroundColor")
        assert_eq(background, "rgb(20, 24, 29)", "the dark background")
        # The lines box scrolls within itself; the amount is reachable.
        box = b.one(".sheet")
        assert_eq(b.d.execute_script("return arguments[0].scrollWidth > arguments[0].clientWidth", box), True,
                  "the grid scrolls in its box")
        b.d.execute_script("arguments[0].scrollLeft = 1000", box)
        assert_eq(b.field("d04", 0).is_displayed(), True, "the amount")
        modes = {(el.get_attribute("data-field"), el.get_attribute("inputmode")) for el in b.all("input[data-field]")}
        assert_in(("h01", "numeric"), modes, "a date brings up the numeric keypad")
        assert_in(("d02", "numeric"), modes, "a whole number brings up the numeric keypad")
    finally:
        b.quit()
        s.stop()


def case_accessible_names_and_focus(args):
    s = Server(args)
    b = Browser()
    try:
        b.get(s.url + "/forms/invoice/edit/000102")
        b.settle()
        names = {(el.get_attribute("name"), el.accessible_name) for el in b.all("input[data-field]")}
        for expected in (("h01", "Date"), ("h02", "Customer"), ("h04", "VAT %"), ("0.d00", "Product, line 1"),
                         ("2.d02", "Qty, line 3")):
            assert_in(expected, names, "accessible names")
        for el in b.all("input[data-field]"):
            assert_eq(bool(el.accessible_name), True, "every input named")
        # A message is announced: the field's message, and the banner of a refusal.
        b.type("d02", "x", 0)
        b.leave("d02", 0)
        b.wait(lambda: b.messages() == ["Qty, line 1: must be a whole number"], "the message")
        assert_eq(b.field("d02", 0).get_attribute("aria-describedby"), "msg-0.d02", "linked")
        b.one("#save").click()
        b.wait(lambda: not b.one("#message").get_attribute("hidden"), "the banner")
        assert_eq(b.one("#message").get_attribute("role"), "alert", "announced")
        b.axe("an edit with a refusal")
        # Every page once more, checked.
        for path in ("/", "/forms/invoice", "/forms/invoice/new", "/forms/invoice/history/000102",
                     "/forms/invoice/history/000102?v=1", "/forms/nothing"):
            b.get(s.url + path)
            time.sleep(0.3)
            b.axe(path)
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
        b.leave("h04")
        b.settle()
        assert_eq(b.messages(), [], "five Latin-1 bytes fit")
        b.one("#save").click()
        b.wait(lambda: "Saved." in b.body(), "the save")
        assert_in(b"000301|\xe0\xe7\xf1\xfc\xff\n", s.formlist("h00|", "h04"), "bytes in the store")
        b.get(s.url + "/forms/invoice/edit/000301")
        b.type("h04", "\u20ac")
        b.leave("h04")
        b.wait(lambda: len(b.messages()) == 1, "a message")
        assert_in("holds a character that ISO-8859-1 cannot encode", b.messages()[0], "the euro sign")
    finally:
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
    case_list_sort_filter_search_totals_pages,
    case_csv_is_the_view_and_inert,
    case_open_document_totals_print,
    case_enter_moves_and_saving_is_explicit,
    case_validation_when_a_field_is_left,
    case_refusals_keep_every_typed_value,
    case_without_the_script_and_an_expired_token,
    case_foreign_origin,
    case_edit_history_versions_restore,
    case_conflict_between_two_sessions,
    case_phone_and_dark,
    case_accessible_names_and_focus,
    case_sign_in,
    case_markup_and_control_characters_shown_as_text,
    case_latin1_round_trip,
    case_sign_in_page_session_and_sign_out,
]

AXE_VERSION = "4.10.3"


def install_axe(folder):
    """axe-core from the npm registry into `folder` (once); its source."""
    path = os.path.join(folder, "node_modules", "axe-core", "axe.min.js")
    marker = os.path.join(folder, "axe-core-" + AXE_VERSION)
    if not (os.path.exists(path) and os.path.exists(marker)):
        npm = shutil.which("npm")
        if not npm:
            raise RuntimeError("npm is needed to install axe-core (Debian package npm)")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([npm, "install", "--prefix", folder, "--no-save", "--no-audit", "--no-fund",
                        "axe-core@" + AXE_VERSION], check=True, stdout=subprocess.DEVNULL)
        open(marker, "w").close()
    with open(path) as f:
        return f.read()


def main():
    global AXE
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="folder of formweb, formlist and formput")
    p.add_argument("--source", required=True, help="the source tree (for the example store)")
    p.add_argument("--out", default="", help="folder for the screenshots")
    p.add_argument("--npm", default="", help="folder for axe-core (default: beside --bin)")
    p.add_argument("-k", default="", help="run only the cases whose name holds this")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.source = os.path.abspath(args.source)
    if not CHROMIUM or not CHROMEDRIVER:
        print("skipped: chromium and chromium-driver are not installed")
        return SKIP
    AXE = install_axe(os.path.abspath(args.npm or os.path.join(args.bin, "..", "test-npm")))
    failed = 0
    passed = 0
    for case in CASES:
        if args.k not in case.__name__:
            continue
        start = time.time()
        try:
            case(args)
            passed += 1
            print("ok   %s (%.1fs)" % (case.__name__, time.time() - start), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % case.__name__, flush=True)
            traceback.print_exc()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
