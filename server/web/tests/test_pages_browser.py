"""The pages in a real browser: real crashes of crash-demo go through
wreckpost to a wreckyard this test starts; headless chromium then follows the
top crashers to a signature and a report, and sees what a token unlocks."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("WP_SOURCE_DIR", "../../..")
sys.path.insert(0, os.path.join(SOURCE, "client", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "stack-sifter", "tests"))
import wptest  # noqa: E402
from sifter_support import CAN_CRASH, NO_CRASH_REASON, crash_env, program  # noqa: E402

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    MISSING = None if CHROMIUM and DRIVER else "chromium or chromedriver is not installed"
except ImportError:
    MISSING = "python3-selenium is not installed"
if MISSING:
    print("test_pages_browser: skipped: " + MISSING, file=sys.stderr)

# Two kinds, two versions: 2.0 is the newest, so the default view.
CRASHES = [("segv", "2.0"), ("libc", "2.0"), ("segv", "2.0"), ("segv", "1.0")]
EMAIL, COMMENT = "crash.user@example.org", "It fell over <again> & again"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1280,1024"]


def wait_for(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.25)
    return condition()


def fetch(url, token=None, method="GET"):
    """(status, body) of a plain HTTP request."""
    request = urllib.request.Request(url, method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


@unittest.skipIf(MISSING, MISSING)
@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class PagesInABrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wreckyard-pages-")
        data = os.path.join(cls.root, "data")
        wreckyard = program("wreckyard")
        cls.token = subprocess.run([wreckyard, "token", "add", "pages-test", "--data", data], check=True,
                                   capture_output=True, text=True).stdout.strip()
        cls.server = subprocess.Popen([wreckyard, "serve", "--data", data, "--listen", "127.0.0.1:0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:\d+", line)
        if not match:
            cls.server.kill()
            raise RuntimeError("wreckyard serve printed no URL: %r %s" % (line, cls.server.stderr.read()))
        cls.base = match.group(0)
        cls.sandbox = wptest.Sandbox()
        cls.kind_of = {}
        for n, (kind, version) in enumerate(CRASHES):
            extra = ["--annotation=Email=" + EMAIL, "--annotation=Comments=" + COMMENT] if n == 0 else []
            env = cls.sandbox.env()
            env["ASAN_OPTIONS"] = crash_env()["ASAN_OPTIONS"]
            before = cls.submitted()
            subprocess.run([program("crash-demo"), "--crash=" + kind, "--dump-dir=" + cls.sandbox.crash_dir,
                            "--server-url=" + cls.base + "/submit", "--telemetry-url=" + cls.base,
                            "--annotation=Version=" + version, "--wait-report"] + extra,
                           env=env, capture_output=True, timeout=300)
            new = cls.submitted() - before
            if len(new) != 1:
                raise RuntimeError("crash %d (%s) got no crash id" % (n, kind))
            cls.kind_of[new.pop()] = (kind, version)
        cls.first_id = [i for i, _ in cls.kind_of.items()][0]
        cls.reports = wait_for(cls.all_processed, 180)
        if not cls.reports:
            raise RuntimeError("the reports were not processed: %r" % cls.statuses())
        cls.driver = None

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.sandbox.cleanup()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def submitted(cls):
        directory = os.path.join(cls.sandbox.data_dir, "submitted")
        ids = set()
        for name in os.listdir(directory) if os.path.isdir(directory) else []:
            with open(os.path.join(directory, name)) as f:
                ids.update(re.findall(r"bp-[0-9a-f-]{36}", f.read()))
        return ids

    @classmethod
    def statuses(cls):
        out = {}
        for crash_id in cls.kind_of:
            status, body = fetch(cls.base + "/api/report/" + crash_id)
            out[crash_id] = json.loads(body) if status == 200 else {"status": status}
        return out

    @classmethod
    def all_processed(cls):
        reports = cls.statuses()
        return reports if all(r.get("status") in ("processed", "failed") for r in reports.values()) else None

    def browser(self, token=None):
        if self.driver:
            self.driver.quit()
        options = Options()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + tempfile.mkdtemp(dir=self.root)]:
            options.add_argument(flag)
        type(self).driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        if token:
            # Every request the page makes carries the token, as an API client's would.
            self.driver.execute_cdp_cmd("Network.enable", {})
            self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                        {"headers": {"Authorization": "Bearer " + token}})
        return self.driver

    def test_1_top_crashers_lead_to_signature_and_report(self):
        for crash_id, report in self.reports.items():
            self.assertEqual(report["status"], "processed", (self.kind_of[crash_id], report.get("failure_reason")))
        signature_of = {i: r["signature"] for i, r in self.reports.items()}
        by_kind = {self.kind_of[i][0]: s for i, s in signature_of.items()}
        self.assertNotEqual(by_kind["segv"], by_kind["libc"], "two kinds of crash, two signatures")
        self.assertIn("CrashChainBottom", by_kind["segv"])
        expected = collections.Counter(s for i, s in signature_of.items() if self.kind_of[i][1] == "2.0")

        driver = self.browser()
        driver.get(self.base + "/")
        self.assertIn("CrashDemo 2.0", driver.find_element(By.CSS_SELECTOR, "p.caption").text)
        rows = driver.find_elements(By.CSS_SELECTOR, "table.top tbody tr")
        seen = [(int(r.find_elements(By.TAG_NAME, "td")[0].text), r.find_element(By.CSS_SELECTOR, "td.sig").text,
                 int(r.find_elements(By.TAG_NAME, "td")[2].text)) for r in rows]
        self.assertEqual(seen, [(1, by_kind["segv"], 2), (2, by_kind["libc"], 1)])
        self.assertEqual(dict((s, c) for _, s, c in seen), dict(expected))
        self.assertEqual(len(rows[0].find_elements(By.CSS_SELECTOR, "svg.spark polyline")), 1)

        # Sorting by signature is a link; every version together counts all segv crashes.
        driver.find_element(By.LINK_TEXT, "Signature").click()
        names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "table.top td.sig")]
        self.assertEqual(names, sorted(names))
        driver.get(self.base + "/?product=CrashDemo&version=")
        counts = {r.find_element(By.CSS_SELECTOR, "td.sig").text: int(r.find_elements(By.TAG_NAME, "td")[2].text)
                  for r in driver.find_elements(By.CSS_SELECTOR, "table.top tbody tr")}
        self.assertEqual(counts, {by_kind["segv"]: 3, by_kind["libc"]: 1})

        # The rank-1 link leads to its signature page with its two 2.0 reports.
        driver.get(self.base + "/")
        driver.find_element(By.CSS_SELECTOR, "table.top tbody tr td.sig a").click()
        self.assertTrue(driver.current_url.startswith(self.base + "/signature?"))
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "p.signature code").text, by_kind["segv"])
        self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "svg.bars rect")), 1)
        linked = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table.reports td.id a")]
        self.assertEqual(sorted(linked), sorted(i for i, k in self.kind_of.items() if k == ("segv", "2.0")))

        # The report page names the crashing function.
        driver.find_element(By.LINK_TEXT, linked[0]).click()
        self.assertEqual(driver.current_url, self.base + "/report/" + linked[0])
        functions = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "table.frames td.fn")]
        self.assertIn("CrashChainBottom", functions[:4])
        self.assertIn("SIGSEGV", driver.find_element(By.CSS_SELECTOR, "table.facts").text)
        self.assertTrue(driver.find_elements(By.CSS_SELECTOR, "table.modules tbody tr"))

        # Unknown ids and pages: a 404 page, the JSON twin a 404 document.
        driver.get(self.base + "/report/bp-00000000-0000-0000-0000-000000000000")
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "404 Not found")
        for path in ("/report/bp-nothing", "/no/such/page", "/signature?s=no+such+signature"):
            self.assertEqual(fetch(self.base + path)[0], 404, path)
        status, body = fetch(self.base + "/api/report/bp-nothing")
        self.assertEqual((status, json.loads(body)["status"]), (404, 404))
        self.assertEqual(fetch(self.base + "/?days=soon")[0], 400)
        self.assertEqual(json.loads(fetch(self.base + "/api/topcrashers?sort=nonsense")[1])["status"], 400)
        self.assertEqual(fetch(self.base + "/api/nothing")[0], 404)

    def test_2_email_and_dump_only_with_a_token(self):
        page = "/report/" + self.first_id
        driver = self.browser()
        driver.get(self.base + page)
        text = driver.find_element(By.TAG_NAME, "main").text
        self.assertIn(COMMENT, driver.find_element(By.CSS_SELECTOR, "blockquote.comment").text)
        self.assertNotIn(EMAIL, text)
        self.assertNotIn(EMAIL, driver.page_source)
        self.assertFalse(driver.find_elements(By.PARTIAL_LINK_TEXT, "download"))
        self.assertEqual(fetch(self.base + page + "/dump")[0], 401)
        self.assertEqual(fetch(self.base + page + "/dump", token="wy_wrong")[0], 401)
        self.assertNotIn("email", json.loads(fetch(self.base + "/api" + page)[1]))

        driver = self.browser(self.token)
        driver.get(self.base + page)
        self.assertIn(EMAIL, driver.find_element(By.TAG_NAME, "main").text)
        link = driver.find_element(By.PARTIAL_LINK_TEXT, "download")
        self.assertEqual(link.get_attribute("href"), self.base + page + "/dump")
        status, dump = fetch(self.base + page + "/dump", token=self.token)
        self.assertEqual((status, dump[:4]), (200, b"MDMP"))
        self.assertEqual(json.loads(fetch(self.base + "/api" + page, token=self.token)[1])["email"], EMAIL)

        # Deletion needs the token too, and is for good.
        victim = [i for i, k in self.kind_of.items() if k == ("segv", "1.0")][0]
        self.assertEqual(fetch(self.base + "/api/report/" + victim, method="DELETE")[0], 401)
        self.assertEqual(fetch(self.base + "/api/report/" + victim, token=self.token, method="DELETE")[0], 200)
        self.assertEqual(fetch(self.base + "/report/" + victim)[0], 404)
        self.assertEqual(fetch(self.base + "/api/report/" + victim, token=self.token, method="DELETE")[0], 404)


if __name__ == "__main__":
    unittest.main()
