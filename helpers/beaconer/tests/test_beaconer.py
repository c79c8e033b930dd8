"""beaconer against local HTTP servers: delivery, refusal, silence, bad input."""
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

BIN_DIR = os.environ.get("WP_BIN_DIR", "")
SOURCE_DIR = os.environ.get("WP_SOURCE_DIR", "")
BEACONER = os.path.join(BIN_DIR, "beaconer")
sys.path.insert(0, os.path.join(SOURCE_DIR, "helpers", "collector"))


def run_beaconer(*args, timeout=60):
    # A proxy from the developer's shell would stand between us and 127.0.0.1.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    return subprocess.run([BEACONER, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Records each request and answers with the server's chosen status."""

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.requests.append(
            {"path": self.path, "headers": dict(self.headers), "body": body})
        self.send_response(self.server.status)
        answer = b"" if self.server.status in (204, 304) else b"ok"
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class RecordingServer:
    def __init__(self, status):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
        self.server.status = status
        self.server.requests = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    @property
    def requests(self):
        return self.server.requests


def free_port_nobody_listens_on():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BeaconerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ping_id = "0b7f5e1c-4a2d-4c3e-8f10-123456789abc"
        self.file = os.path.join(self.tmp.name, self.ping_id + ".json")
        # Non-ASCII bytes and no trailing newline: the body must arrive as is.
        self.body = json.dumps({"id": self.ping_id, "type": "crash",
                                "note": "caf\u00e9"}, ensure_ascii=False).encode()
        with open(self.file, "wb") as f:
            f.write(self.body)

    def tearDown(self):
        self.tmp.cleanup()

    def assert_one_error_line(self, result):
        self.assertNotEqual(result.returncode, 0)
        self.assertGreater(result.returncode, 0, "beaconer died from a signal")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)

    def test_posts_file_as_json_and_deletes_it_on_2xx(self):
        for status in (200, 202, 204):
            with self.subTest(status=status):
                with open(self.file, "wb") as f:
                    f.write(self.body)
                with RecordingServer(status) as server:
                    path = "/submit/telemetry/%s/crash/App/1.0/nightly/2026?v=4" % self.ping_id
                    result = run_beaconer(server.url + path, self.file)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(len(server.requests), 1)
                    request = server.requests[0]
                self.assertEqual(request["path"], path)
                self.assertEqual(request["body"], self.body)
                self.assertEqual(request["headers"].get("Content-Type"), "application/json")
                self.assertFalse(os.path.exists(self.file))

    def test_unsafe_url_bytes_are_escaped_not_refused(self):
        # Annotation values reach the URL unescaped; "%" and "/" stay as given.
        with RecordingServer(200) as server:
            path = "/submit/telemetry/%s/crash/Demo App/1.0 \u00e9\"<>/a%%2Fb?v=4" % self.ping_id
            result = run_beaconer(server.url + path, self.file)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(server.requests[0]["path"],
                             "/submit/telemetry/%s/crash/Demo%%20App/1.0%%20%%C3%%A9%%22%%3C%%3E/a%%2Fb?v=4"
                             % self.ping_id)
        self.assertFalse(os.path.exists(self.file))

    def test_keeps_file_when_server_does_not_accept(self):
        for status in (301, 400, 404, 500, 503):
            with self.subTest(status=status), RecordingServer(status) as server:
                result = run_beaconer(server.url + "/x", self.file)
                self.assert_one_error_line(result)
                self.assertIn(str(status), result.stderr)
                self.assertEqual(len(server.requests), 1)
                with open(self.file, "rb") as f:
                    self.assertEqual(f.read(), self.body)

    def test_keeps_file_when_nobody_listens(self):
        port = free_port_nobody_listens_on()
        result = run_beaconer("http://127.0.0.1:%d/submit" % port, self.file)
        self.assert_one_error_line(result)
        self.assertTrue(os.path.exists(self.file))

    def test_refuses_non_http_urls(self):
        target = os.path.join(self.tmp.name, "target")
        for url in ("file://" + target, "gopher://127.0.0.1/", "not a url"):
            with self.subTest(url=url):
                result = run_beaconer(url, self.file)
                self.assert_one_error_line(result)
                self.assertTrue(os.path.exists(self.file))
        self.assertFalse(os.path.exists(target))

    def test_missing_or_unreadable_file_is_an_error(self):
        with RecordingServer(200) as server:
            for path in (os.path.join(self.tmp.name, "absent.json"), self.tmp.name):
                with self.subTest(path=path):
                    result = run_beaconer(server.url, path)
                    self.assert_one_error_line(result)
            self.assertEqual(server.requests, [], "nothing may be sent without a file")
        self.assertTrue(os.path.isdir(self.tmp.name))

    def test_wrong_argument_count_prints_usage(self):
        for args in ((), ("http://127.0.0.1:9/",), ("http://127.0.0.1:9/", self.file, "extra")):
            with self.subTest(args=args):
                result = run_beaconer(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertIn("usage", result.stderr.lower())
        self.assertTrue(os.path.exists(self.file))


class BeaconerCollectorTest(unittest.TestCase):
    """Against the project's report collector, as in a real run."""

    def setUp(self):
        from collector_control import Collector  # noqa: E402
        self.Collector = Collector
        self.tmp = tempfile.TemporaryDirectory()
        self.ping_id = "5d0c9a43-1b2e-4f60-9a7b-0c1d2e3f4a5b"
        self.file = os.path.join(self.tmp.name, self.ping_id + ".json")
        self.body = json.dumps({"id": self.ping_id, "type": "crash"},
                               separators=(",", ":")).encode()
        with open(self.file, "wb") as f:
            f.write(self.body)

    def tearDown(self):
        self.tmp.cleanup()

    def ping_url(self, collector):
        return "http://127.0.0.1:%d/submit/telemetry/%s/crash/DemoApp/1.0/nightly/20261208000000?v=4" % (
            collector.port, self.ping_id)

    def test_delivers_to_collector(self):
        store = os.path.join(self.tmp.name, "store")
        with self.Collector(store) as collector:
            result = run_beaconer(self.ping_url(collector), self.file)
            self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(store, "pings", self.ping_id + ".json"), "rb") as f:
            self.assertEqual(f.read(), self.body)
        self.assertFalse(os.path.exists(self.file))

    def test_collector_answering_500_keeps_file(self):
        store = os.path.join(self.tmp.name, "store")
        with self.Collector(store, "--status", "500") as collector:
            result = run_beaconer(self.ping_url(collector), self.file)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(os.path.exists(self.file))

    def test_silent_collector_is_given_up(self):
        # The low-speed abort must end the attempt; a hang would hit the
        # timeout below and fail the test.
        store = os.path.join(self.tmp.name, "store")
        with self.Collector(store, "--no-answer") as collector:
            result = run_beaconer(self.ping_url(collector), self.file, timeout=240)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(os.path.exists(self.file))


if __name__ == "__main__":
    unittest.main()
