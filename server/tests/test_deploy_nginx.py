"""The shipped nginx configuration, for real: nginx with it (addresses and
certificate put in) in front of two wreckyard instances, each on its own
data directory: TLS, reports reaching both, the body-size limit, the rate
limit per client address, /health through it and /metrics kept off it."""
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest

from wyserver import Server, dump_maker, multipart

SOURCE = os.path.join(os.environ.get("WP_SOURCE_DIR", ""), "server", "deploy", "nginx-wreckyard.conf")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DEFAULT_MAX_REPORT_BYTES = 64 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def substitute(text, replacements):
    for pattern, replacement in replacements:
        text, count = re.subn(pattern, replacement, text)
        assert count >= 1, "the sample no longer has %r" % pattern
    return text


class NginxInFront(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed")

    def test_sample_configuration_in_front_of_two_servers(self):
        tls_port, http_port = free_port(), free_port()
        public = "https://127.0.0.1:%d" % tls_port
        with Server("public_url = %s/\n" % public) as one, Server("public_url = %s\n" % public) as two:
            root = one.root
            cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                            "-out", cert, "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(SOURCE) as f:
                sample = f.read()
            body_limit = re.search(r"^\s*client_max_body_size (\d+)m;", sample, re.M)
            self.assertEqual(int(body_limit.group(1)) << 20, DEFAULT_MAX_REPORT_BYTES)
            site = substitute(sample, [
                (r"server 10\.0\.0\.11:8711", "server 127.0.0.1:%d" % one.port),
                (r"server 10\.0\.0\.12:8711", "server 127.0.0.1:%d" % two.port),
                (r"listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % tls_port),
                (r"listen 80;", "listen 127.0.0.1:%d;" % http_port),
                (r"/etc/ssl/wreckyard/fullchain\.pem", cert),
                (r"/etc/ssl/wreckyard/privkey\.pem", key)])
            with open(os.path.join(root, "wreckyard-site.conf"), "w") as f:
                f.write(site)
            for temp in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(os.path.join(root, temp))
            conf = os.path.join(root, "nginx.conf")
            with open(conf, "w") as f:
                f.write("daemon off; %(user)s worker_processes 1; pid %(r)s/nginx.pid; error_log %(r)s/error.log;\n"
                        "events { worker_connections 256; }\n"
                        "http { access_log %(r)s/access.log; client_body_temp_path %(r)s/body;"
                        " proxy_temp_path %(r)s/proxy; fastcgi_temp_path %(r)s/fastcgi; uwsgi_temp_path %(r)s/uwsgi;"
                        " scgi_temp_path %(r)s/scgi; include %(r)s/wreckyard-site.conf; }\n"
                        % {"user": "user root;" if os.geteuid() == 0 else "", "r": root})
            check = subprocess.run([NGINX, "-t", "-p", root, "-c", conf], stderr=subprocess.PIPE, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            nginx = subprocess.Popen([NGINX, "-p", root, "-c", conf], stderr=subprocess.DEVNULL)
            try:
                self.check_through(nginx, tls_port, http_port, public, cert, one, two, root)
            finally:
                nginx.send_signal(signal.SIGTERM)
                try:
                    nginx.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    nginx.kill()
                    nginx.wait()

    def check_through(self, nginx, tls_port, http_port, public, cert, one, two, root):
        context = ssl.create_default_context(cafile=cert)

        def connect(source="127.0.0.1"):
            for _ in range(100):
                try:
                    c = http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30, context=context,
                                                    source_address=(source, 0))
                    c.connect()
                    return c
                except ConnectionRefusedError:
                    self.assertIsNone(nginx.poll(), "nginx exited")
                    time.sleep(0.05)
            raise AssertionError("nginx does not listen")

        def ask(connection, method, path, body=None, headers=None):
            connection.request(method, path, body, headers or {})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")

        tls = connect()
        # A certificate that is not the one given is refused by the client.
        with self.assertRaises(ssl.SSLError):
            http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=30,
                                        context=ssl.create_default_context()).connect()
        plain = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
        plain.request("GET", "/report/x")
        response = plain.getresponse()
        # To the standard HTTPS port, where the sample listens.
        self.assertEqual((response.status, response.getheader("Location")), (301, "https://127.0.0.1/report/x"))
        plain.close()

        dump = dump_maker("sample", os.path.join(root, "sample.dmp"))
        body, headers = multipart([("extra", "e.json", b'{"ProductName":"Demo","Version":"1"}'),
                                   ("upload_file_minidump", "d.dmp", dump)])
        for _ in range(4):
            status, answer = ask(tls, "POST", "/submit", body, headers)
            self.assertEqual(status, 200, answer)
            crash_id = re.match(r"CrashID=(bp-[0-9a-f-]+)\nViewURL=(.*)\n$", answer)
            self.assertEqual(crash_id.group(2), public + "/report/" + crash_id.group(1))
        stored = [server.rows("SELECT count(*) FROM reports")[0][0] for server in (one, two)]
        self.assertEqual(sum(stored), 4)
        self.assertTrue(all(stored), "one instance got every report: %s" % stored)

        status, answer = ask(tls, "GET", "/health")
        self.assertEqual(status, 200, answer)
        self.assertIn('"database":"ok"', answer)
        self.assertEqual(ask(tls, "GET", "/metrics")[0], 403)

        # Over the body-size limit: nginx answers on the headers alone, no
        # instance sees the upload.
        big = socket.create_connection(("127.0.0.1", tls_port), timeout=30)
        big = context.wrap_socket(big, server_hostname="127.0.0.1")
        big.sendall(b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + headers["Content-Type"].encode() +
                    b"\r\nContent-Length: %d\r\n\r\n" % (DEFAULT_MAX_REPORT_BYTES + 1) + body[:1000])
        self.assertTrue(big.recv(4096).startswith(b"HTTP/1.1 413"))
        big.close()
        received = [server.rows("SELECT count(*) FROM reports")[0][0] for server in (one, two)]
        self.assertEqual(received, stored)

        # The upload rate per address: a burst passes, then 429; another
        # address is not held back by the first one's use.
        junk = {"Content-Type": "application/x-www-form-urlencoded", "Content-Length": "3"}
        statuses = []
        while 429 not in statuses and len(statuses) < 300:
            statuses.append(ask(tls, "POST", "/submit", b"x=1", junk)[0])
        self.assertIn(429, statuses)
        # The burst of 20 (less the five uploads above) reached wreckyard,
        # which refused the junk.
        passed = statuses.index(429)
        self.assertEqual(set(statuses[:passed]), {400})
        self.assertGreaterEqual(passed, 10, statuses)
        other = connect("127.0.0.2")
        self.assertEqual(ask(other, "POST", "/submit", b"x=1", junk)[0], 400)
        self.assertEqual(ask(tls, "POST", "/submit", b"x=1", junk)[0], 429)
        self.assertEqual(ask(tls, "GET", "/health")[0], 200)  # never limited
        other.close()
        tls.close()


if __name__ == "__main__":
    unittest.main()
