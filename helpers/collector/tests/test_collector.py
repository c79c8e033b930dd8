"""The report collector on its own: storage, answers, switches, pings."""
import http.client
import json
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from collector_control import Collector, read_report  # noqa: E402

BOUNDARY = "----xyzzy42"
# Binary content with line breaks and a near-boundary, which a careless
# splitter would cut or alter.
DUMP = b"MDMP\x00\r\n--" + BOUNDARY[:-1].encode() + b"\r\n" + bytes(range(256)) * 40 + b"\r\n"


def multipart(parts, boundary=BOUNDARY, close=True):
    """parts: (name, filename or None, content type or None, bytes)."""
    body = b""
    for name, filename, content_type, data in parts:
        body += b"--" + boundary.encode() + b"\r\n"
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        body += ("Content-Disposition: %s\r\n" % disposition).encode()
        if content_type:
            body += ("Content-Type: %s\r\n" % content_type).encode()
        body += b"\r\n" + data + b"\r\n"
    if close:
        body += b"--" + boundary.encode() + b"--\r\n"
    return body


def post(server, path, body, content_type="multipart/form-data; boundary=" + BOUNDARY,
         timeout=30, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    all_headers = {"Content-Type": content_type, "User-Agent": "collector-test/1"}
    all_headers.update(headers or {})
    connection.request("POST", path, body=body, headers=all_headers)
    response = connection.getresponse()
    result = response.status, response.read()
    connection.close()
    return result


def answer_lines(text):
    return dict(line.split("=", 1) for line in text.decode("latin-1").splitlines() if "=" in line)


EXTRA = b'{"ProductName":"DemoApp","Version":"1.0"}'
GOOD_PARTS = [("extra", "extra.json", "application/json", EXTRA),
              ("memory_report", "r.memory.json.gz", None, b"\x1f\x8b gz"),
              ("upload_file_minidump", "r.dmp", "application/octet-stream", DUMP)]


class StorageTest(unittest.TestCase):
    def setUp(self):
        self.store = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.store.cleanup()

    def test_report_parts_and_request_are_stored_exactly(self):
        with Collector(self.store.name) as server:
            status, answer = post(server, "/submit?x=1", multipart(GOOD_PARTS))
            self.assertEqual(status, 200)
            reports = server.reports()
        self.assertEqual(len(reports), 1)
        crash_id = os.path.basename(reports[0])
        self.assertRegex(crash_id, r"^bp-[0-9a-f-]{36}$")
        self.assertEqual(answer.decode(), "CrashID=%s\nViewURL=http://127.0.0.1:%d/report/%s\n"
                         % (crash_id, server.port, crash_id))
        parts, request = read_report(reports[0])
        self.assertEqual([p["name"] for p in parts], ["extra", "memory_report", "upload_file_minidump"])
        self.assertEqual(parts[0], {"name": "extra", "filename": "extra.json",
                                    "content_type": "application/json", "size": len(EXTRA),
                                    "file": "extra.json"})
        self.assertIsNone(parts[1]["content_type"])
        self.assertEqual(parts[2]["filename"], "r.dmp")
        for (_, _, _, data), part in zip(GOOD_PARTS, parts):
            with open(os.path.join(reports[0], part["file"]), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(part["size"], len(data))
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["path"], "/submit?x=1")
        self.assertEqual(request["headers"]["User-Agent"], "collector-test/1")
        self.assertNotIn("Expect", request["headers"])
        self.assertEqual(os.listdir(os.path.join(self.store.name, "incoming")), [])

    def test_reports_are_listed_in_arrival_order(self):
        with Collector(self.store.name) as server:
            ids = []
            for i in range(3):
                parts = [("extra", "extra.json", "application/json", b'{"n":%d}' % i)]
                ids.append(answer_lines(post(server, "/submit", multipart(parts))[1])["CrashID"])
            self.assertEqual([os.path.basename(r) for r in server.reports()], ids)

    def test_malformed_bodies_are_rejected_and_not_stored(self):
        cases = {
            "not multipart": (multipart(GOOD_PARTS), "application/json"),
            "no boundary parameter": (multipart(GOOD_PARTS), "multipart/form-data"),
            "other boundary": (multipart(GOOD_PARTS, boundary="other"), None),
            "truncated": (multipart(GOOD_PARTS, close=False), None),
            "empty": (b"", None),
            "part without name": (multipart(GOOD_PARTS).replace(b'name="memory_report"', b'x="y"'),
                                  None),
            "field name with a path": (multipart([("../evil", None, None, b"x")]), None),
        }
        with Collector(self.store.name) as server:
            for label, (body, content_type) in cases.items():
                with self.subTest(label):
                    kwargs = {"content_type": content_type} if content_type else {}
                    status, _ = post(server, "/submit", body, **kwargs)
                    self.assertEqual(status, 400)
            self.assertEqual(server.reports(), [])
        self.assertEqual(os.listdir(os.path.join(self.store.name, "reports")), [])

    def test_sigterm_ends_cleanly(self):
        server = Collector(self.store.name)
        server.start()
        server.stop()
        self.assertEqual(server.returncode, 0)


class AnswerSwitchTest(unittest.TestCase):
    def answer(self, *switches):
        with tempfile.TemporaryDirectory() as store:
            with Collector(store, *switches) as server:
                status, body = post(server, "/submit", multipart(GOOD_PARTS))
                stored = server.reports()
        return status, body, stored

    def test_switches_change_the_answer(self):
        status, body, stored = self.answer("--discard", "--stop-sending", "9.0")
        lines = answer_lines(body)
        self.assertEqual((status, lines["Discarded"], lines["StopSendingReportsFor"]),
                         (200, "1", "9.0"))
        self.assertEqual(lines["CrashID"], os.path.basename(stored[0]))

        status, body, _ = self.answer("--answer", "no-crashid")
        self.assertEqual(status, 200)
        self.assertNotIn("CrashID", answer_lines(body))
        self.assertIn("ViewURL", answer_lines(body))

        self.assertEqual(self.answer("--answer", "empty")[:2], (200, b""))

        status, body, _ = self.answer("--answer", "garbage")
        self.assertEqual((status, answer_lines(body)), (200, {}))
        self.assertNotEqual(body, b"")

        status, body, stored = self.answer("--status", "500")
        self.assertEqual((status, len(stored)), (500, 1))

    def test_hostile_crash_id_is_answered_but_never_names_a_path(self):
        with tempfile.TemporaryDirectory() as store:
            with Collector(store, "--crash-id", "../../x") as server:
                status, body = post(server, "/submit", multipart(GOOD_PARTS))
                stored = server.reports()
            self.assertEqual(answer_lines(body)["CrashID"], "../../x")
            self.assertTrue(os.path.basename(stored[0]).startswith("bp-"))
            self.assertFalse(os.path.exists(os.path.join(store, "..", "x")))

    def test_no_answer_keeps_the_connection_silent(self):
        with tempfile.TemporaryDirectory() as store:
            with Collector(store, "--no-answer") as server:
                with self.assertRaises(socket.timeout):
                    post(server, "/submit", multipart(GOOD_PARTS), timeout=2)
                # The body was read and stored before the silence (allow for
                # a slow machine between the client's time-out and storage).
                deadline = time.monotonic() + 20
                while not server.reports() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(len(server.reports()), 1)

    def test_delay_still_answers(self):
        status, body, _ = self.answer("--delay", "0.2")
        self.assertEqual(status, 200)
        self.assertIn("CrashID", answer_lines(body))


class PingTest(unittest.TestCase):
    ROUTE = "/submit/telemetry/%s/crash/DemoApp/1.0/nightly/20261208000000?v=4"
    PING_ID = "0b6b3c52-3c1e-4b0e-8f5e-2b1f3c4d5e6f"

    def test_ping_route(self):
        body = ('{"type":"crash","id":"%s","payload":{}}' % self.PING_ID).encode()
        with tempfile.TemporaryDirectory() as store:
            with Collector(store) as server:
                status, _ = post(server, self.ROUTE % self.PING_ID, body,
                                 content_type="application/json")
                self.assertEqual(status, 200)
                self.assertEqual(len(server.pings()), 1)
                with open(server.pings()[0], "rb") as f:
                    self.assertEqual(f.read(), body)
                self.assertEqual(os.path.basename(server.pings()[0]), self.PING_ID + ".json")

                bad = {
                    "id differs": (self.ROUTE % self.PING_ID,
                                   b'{"id":"00000000-0000-4000-8000-000000000000"}'),
                    "not JSON": (self.ROUTE % self.PING_ID, b"{id"),
                    "JSON but not an object": (self.ROUTE % self.PING_ID, b'"%s"' %
                                               self.PING_ID.encode()),
                    "no v=4": ((self.ROUTE % self.PING_ID)[:-4], body),
                    "short route": ("/submit/telemetry/%s/crash/DemoApp" % self.PING_ID, body),
                }
                for label, (path, data) in bad.items():
                    with self.subTest(label):
                        self.assertEqual(post(server, path, data, "application/json")[0], 400)
                self.assertEqual(len(server.pings()), 1)
                self.assertEqual(server.reports(), [])

    def test_ping_status_switch(self):
        body = ('{"id":"%s"}' % self.PING_ID).encode()
        with tempfile.TemporaryDirectory() as store:
            with Collector(store, "--status", "503") as server:
                self.assertEqual(post(server, self.ROUTE % self.PING_ID, body,
                                      "application/json")[0], 503)


if __name__ == "__main__":
    unittest.main()
