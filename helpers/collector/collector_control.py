"""Starts and stops a report-collector for tests and scripts.

    with Collector(store_dir, "--discard") as server:
        ... post to server.url ...
        server.reports()   # stored report directories, oldest first
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def collector_command():
    installed = os.path.join(os.environ.get("WP_BIN_DIR", ""), "report-collector")
    if os.environ.get("WP_BIN_DIR") and os.access(installed, os.X_OK):
        return [installed]
    return [sys.executable, os.path.join(HERE, "collector.py")]


class Collector:
    def __init__(self, store_dir, *switches):
        self.store_dir = store_dir
        self.switches = [str(s) for s in switches]
        self.process = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.process = subprocess.Popen(
            collector_command() + ["--store", self.store_dir] + self.switches,
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("report-collector did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.returncode = self.process.returncode
        self.process = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def url(self):
        return self.base_url + "/submit"

    def reports(self):
        """Stored report directories in the order they arrived."""
        root = os.path.join(self.store_dir, "reports")
        if not os.path.isdir(root):
            return []
        found = []
        for name in os.listdir(root):
            request = os.path.join(root, name, "request.json")
            if os.path.exists(request):
                with open(request) as f:
                    found.append((json.load(f)["sequence"], os.path.join(root, name)))
        return [path for _, path in sorted(found)]

    def pings(self):
        """Paths of the stored ping documents."""
        root = os.path.join(self.store_dir, "pings")
        if not os.path.isdir(root):
            return []
        return sorted(os.path.join(root, n) for n in os.listdir(root) if n.endswith(".json"))


def read_report(directory):
    """The parts list and request record of a stored report."""
    with open(os.path.join(directory, "parts.json")) as f:
        parts = json.load(f)
    with open(os.path.join(directory, "request.json")) as f:
        request = json.load(f)
    return parts, request
