"""Runs a real wreckyard on a temporary data directory for the tests."""
import http.client
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

BIN_DIR = os.environ.get("WP_BIN_DIR", "")
BUILD_DIR = os.path.dirname(BIN_DIR)
sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", ""), "client", "tests"))


def dump_maker(kind, path):
    subprocess.run([os.path.join(BUILD_DIR, "tests", "wreckyard_dump_maker"), kind, path], check=True)
    with open(path, "rb") as f:
        return f.read()


class Server:
    def __init__(self, config="", data_dir=None, listen="127.0.0.1:0"):
        self.listen = listen
        self.root = tempfile.mkdtemp(prefix="wreckyard-test-")
        self.data = data_dir or os.path.join(self.root, "data")
        if config:
            os.makedirs(self.data, exist_ok=True)
            with open(os.path.join(self.data, "wreckyard.conf"), "w") as f:
                f.write(config)
        self.proc = None
        self.drain = None
        self.log = []  # the server's stderr lines, read as they come so a busy server never blocks on them

    def start(self):
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "wreckyard"), "serve", "--data", self.data,
                                      "--listen", self.listen], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("wreckyard: serving http://127.0.0.1:"):
            raise RuntimeError("server did not start: %r %s" % (line, self.proc.stderr.read()))
        self.url = line.split()[-1].rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])
        self.drain = threading.Thread(target=self._read_log, args=(self.proc.stderr,), daemon=True)
        self.drain.start()
        return self

    def _read_log(self, stream):
        for line in stream:
            self.log.append(line)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.stop()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            if self.drain:
                self.drain.join(timeout=30)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def rows(self, sql, args=()):
        db = sqlite3.connect(os.path.join(self.data, "wreckyard.db"), timeout=30)
        try:
            out = db.execute(sql, args).fetchall()
            db.commit()
            return out
        finally:
            db.close()

    def files(self):
        out = []
        for dirpath, _, names in os.walk(os.path.join(self.data, "dumps")):
            out += [os.path.join(dirpath, n) for n in names]
        return sorted(out)

    def wait_processed(self, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.rows("SELECT count(*) FROM reports WHERE status != 0")[0][0] >= count:
                return
            time.sleep(0.1)
        raise AssertionError("reports not processed in time: %s" % self.rows("SELECT crash_id, status FROM reports"))

    def post(self, body, headers, path="/submit", timeout=30):
        """(status, answer) of one raw POST."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.putrequest("POST", path)
            for name, value in headers.items():
                connection.putheader(name, value)
            connection.endheaders()
            if body:
                connection.send(body)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()


def multipart(parts, boundary="wyboundary"):
    """parts: (field name, file name or None, bytes). Returns (body, headers)."""
    body = b""
    for name, filename, data in parts:
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + \
            b"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary, "Content-Length": str(len(body))}
