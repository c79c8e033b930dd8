"""The desktop proxy settings: GConf keys set in a private D-Bus session
steer the upload through a real proxy on the loopback interface, and an
existing "http_proxy" keeps GConf out of it."""
import base64
import http.server
import os
import shlex
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector, read_report  # noqa: E402

LOCAL_ID = "5c0ffee0-proxied"
MISSING = [tool for tool in ("dbus-run-session", "gconftool-2", "tinyproxy")
           if shutil.which(tool) is None]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """tinyproxy in the foreground on a free loopback port, optionally
    demanding basic authentication."""

    def __init__(self, directory, user=None, password=None):
        self.log = os.path.join(directory, "tinyproxy.log")
        self.port = free_port()
        config = os.path.join(directory, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nLogFile "%s"\nLogLevel Info\nMaxClients 8\n'
                    % (self.port, self.log))
            if user:
                f.write("BasicAuth %s %s\n" % (user, password))
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("tinyproxy did not start")

    def requests(self):
        """The request lines the proxy logged."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, errors="replace") as f:
            return [line.split("): ", 1)[1].strip() for line in f if "Request (file descriptor" in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class RecordingProxy:
    """A loopback HTTP server that takes the place of a proxy: it records
    each request's target and headers and accepts the report itself."""

    def __init__(self, answer=b"CrashID=bp-through-proxy\n"):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                content = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                requests.append({"target": self.path, "headers": dict(self.headers.items()),
                                 "body": content})
                body = answer
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


@unittest.skipIf(MISSING, "needs %s (scripts/install-deps installs them)" % ", ".join(MISSING))
class DesktopProxyTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.store = os.path.join(self.sandbox.root, "store")
        os.mkdir(self.store)
        self.collector = Collector(self.store)
        self.collector.start()
        self.addCleanup(self.collector.stop)

    def start_proxy(self, **auth):
        proxy = Tinyproxy(self.sandbox.root, **auth)
        self.addCleanup(proxy.stop)
        return proxy

    def submit_with_gconf(self, keys, **env_overrides):
        """Sets the GConf keys and runs wreckpost inside one private D-Bus
        session (gconfd is started on demand and keeps its data in the
        sandbox's HOME)."""
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=self.collector.url)
        dump = self.sandbox.make_report(annotations, local_id=LOCAL_ID)
        commands = []
        for key, kind, value in keys:
            path = shlex.quote("/system/http_proxy/" + key)
            if kind is None:
                commands.append("gconftool-2 --unset %s" % path)
            else:
                commands.append("gconftool-2 --type %s --set %s %s"
                                % (kind, path, shlex.quote(str(value))))
        script = " && ".join(commands + ['exec "$0" "$@"'])
        env = self.sandbox.env(**env_overrides)
        result = subprocess.run(["dbus-run-session", "--", "sh", "-c", script,
                                 wptest.wreckpost_path(), dump],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=180, cwd=self.sandbox.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def outcome(self):
        with open(os.path.join(self.sandbox.events_dir, LOCAL_ID + "-submission")) as f:
            return f.read().split("\n")[3]

    def test_gconf_proxy_with_credentials_carries_the_upload(self):
        proxy = self.start_proxy(user="alice", password="s3cret")
        self.submit_with_gconf([("use_http_proxy", "bool", "true"),
                                ("host", "string", "127.0.0.1"),
                                ("port", "int", proxy.port),
                                ("use_authentication", "bool", "true"),
                                ("authentication_user", "string", "alice"),
                                ("authentication_password", "string", "s3cret")],
                               http_proxy=None)
        self.assertEqual(self.outcome(), "true")
        self.assertIn("POST %s HTTP/1.1" % self.collector.url, proxy.requests())
        [report] = self.collector.reports()
        _, request = read_report(report)
        self.assertIn("tinyproxy", request["headers"].get("Via", ""))

    def test_credentials_need_user_and_password(self):
        # A recording stand-in proxy shows exactly what credentials arrive.
        cases = {"both": ([("authentication_password", "string", "pa:ss")],
                          "Basic " + base64.b64encode(b"alice:pa:ss").decode()),
                 "no password": ([("authentication_password", None, None)], None)}
        for label, (extra_keys, expected) in cases.items():
            with self.subTest(label), RecordingProxy() as proxy:
                self.submit_with_gconf([("use_http_proxy", "bool", "true"),
                                        ("host", "string", "127.0.0.1"),
                                        ("port", "int", proxy.port),
                                        ("use_authentication", "bool", "true"),
                                        ("authentication_user", "string", "alice")] + extra_keys,
                                       http_proxy=None)
                self.assertEqual(self.outcome(), "true")
                [request] = proxy.requests
                self.assertEqual(request["target"], self.collector.url)
                self.assertEqual(request["headers"].get("Proxy-Authorization"), expected)

    def test_unusable_gconf_settings_send_directly(self):
        dead = free_port()
        cases = {
            "port 0": [("use_http_proxy", "bool", "true"), ("host", "string", "127.0.0.1"),
                       ("port", "int", 0)],
            "empty host": [("use_http_proxy", "bool", "true"), ("host", "string", ""),
                           ("port", "int", dead)],
            "proxy switched off": [("use_http_proxy", "bool", "false"),
                                   ("host", "string", "127.0.0.1"), ("port", "int", dead)],
        }
        for label, keys in cases.items():
            with self.subTest(label):
                self.submit_with_gconf(keys, http_proxy=None)
                self.assertEqual(self.outcome(), "true")
                self.assertNotIn("Via", read_report(self.collector.reports()[-1])[1]["headers"])

    def test_existing_http_proxy_keeps_gconf_out(self):
        # GConf names a port where nothing listens: reading it would make the
        # upload fail. An empty http_proxy means "no proxy" to libcurl.
        self.submit_with_gconf([("use_http_proxy", "bool", "true"),
                                ("host", "string", "127.0.0.1"),
                                ("port", "int", free_port())],
                               http_proxy="")
        self.assertEqual(self.outcome(), "true")
        self.assertEqual(len(self.collector.reports()), 1)

    def test_http_proxy_value_is_left_to_libcurl(self):
        proxy = self.start_proxy()
        self.submit_with_gconf([("use_http_proxy", "bool", "true"),
                                ("host", "string", "127.0.0.1"),
                                ("port", "int", free_port())],
                               http_proxy="http://127.0.0.1:%d/" % proxy.port)
        self.assertEqual(self.outcome(), "true")
        self.assertIn("POST %s HTTP/1.1" % self.collector.url, proxy.requests())


if __name__ == "__main__":
    unittest.main()
