"""The crash ping end to end: wreckpost writes it, beaconer delivers it to the
local collector, and the crash event file names it."""
import hashlib
import json
import os
import socket
import sys
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector  # noqa: E402

LOCAL_ID = "3f1e0c2a-report"
ENVIRONMENT = {"build": {"architecture": "x86-64", "displayVersion": "1.0",
                         "platformVersion": "1.0", "vantixAbi": "x86_64-gcc3"}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds=20.0):
    """Polls condition until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.1)


def processes_naming(text):
    """Ids of live processes whose command line contains text."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class PingCase(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.store = os.path.join(self.sandbox.root, "store")
        self.collector = Collector(self.store)
        self.collector.start()
        self.addCleanup(self.collector.stop)

    def crash(self, telemetry_url=None, drop=(), env=None, **extra):
        annotations = dict(wptest.DEFAULT_ANNOTATIONS)
        annotations.update({
            "ServerURL": self.collector.url,
            "TelemetryServerURL": self.collector.base_url if telemetry_url is None else telemetry_url,
            "TelemetryClientId": "0d1e2f3a-client",
            "TelemetrySessionId": "4b5c6d7e-session",
            "TelemetryEnvironment": json.dumps(ENVIRONMENT),
            "StartupCrash": "0",
            "Notes": "not for the ping",
            "StackTraces": {"status": "OK"},
        })
        annotations.update(extra)
        for name in drop:
            del annotations[name]
        self.sandbox.make_report(annotations, local_id=LOCAL_ID)
        self.sandbox.make_event_file(LOCAL_ID, {"a": 1})
        result = self.sandbox.run([os.path.join(self.sandbox.crash_dir, LOCAL_ID + ".dmp")],
                                  env=self.sandbox.env(**(env or {})))
        self.assertEqual(result.returncode, 0, result.stderr)

    def event_data(self):
        with open(os.path.join(self.sandbox.events_dir, LOCAL_ID)) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:3], ["crash.main.3", "crash", "1765180800"])
        return json.loads(lines[3])

    def uploaded_extra(self):
        reports = wait_for(self.collector.reports)
        self.assertEqual(len(reports), 1, "the report itself is still sent")
        with open(os.path.join(reports[0], "extra.json")) as f:
            return json.load(f)

    def assert_no_telemetry_in_upload(self):
        # The environment is not one of the three the ping takes; it travels.
        extra = self.uploaded_extra()
        self.assertEqual([k for k in extra if k.startswith("Telemetry")], ["TelemetryEnvironment"])

    def ping_files(self):
        return sorted(os.listdir(self.sandbox.ping_dir))


class PingDelivered(PingCase):
    def test_ping_reaches_collector_and_event_names_it(self):
        self.crash()
        ping_id = self.event_data().get("CrashPingUUID")
        self.assertRegex(ping_id or "", r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

        stored = os.path.join(self.store, "pings", ping_id + ".json")
        self.assertTrue(wait_for(lambda: os.path.exists(stored)), "ping not delivered")
        # beaconer removes its file once the collector has answered.
        self.assertTrue(wait_for(lambda: not self.ping_files()), self.ping_files())

        with open(stored, "rb") as f:
            body = f.read()
        self.assertFalse(body.endswith(b"\n"))
        self.assertNotIn(b"\n", body)
        ping = json.loads(body)
        self.assertEqual(ping["id"], ping_id)
        self.assertEqual(ping["type"], "crash")
        self.assertEqual(ping["clientId"], "0d1e2f3a-client")
        self.assertEqual(ping["environment"], ENVIRONMENT)
        payload = ping["payload"]
        self.assertEqual(payload["sessionId"], "4b5c6d7e-session")
        self.assertEqual(payload["crashId"], LOCAL_ID)
        self.assertEqual(payload["minidumpSha256Hash"], hashlib.sha256(wptest.DEFAULT_DUMP).hexdigest())
        self.assertEqual(payload["minidumpSha256Hash"], self.event_data().get("MinidumpSha256Hash"))
        self.assertEqual(payload["metadata"], {"BuildID": "20261208000000", "ProductName": "DemoApp",
                                               "ReleaseChannel": "nightly", "StartupCrash": "0"})
        application = ping["application"]
        self.assertEqual((application["vendor"], application["name"], application["version"],
                          application["channel"], application["architecture"]),
                         ("DemoVendor", "DemoApp", "1.0", "nightly", "x86-64"))

        self.assert_no_telemetry_in_upload()


class PingNotDelivered(PingCase):
    """beaconer was started (the event names the ping) but could not deliver:
    the ping file stays for a later attempt."""

    def check_ping_left_behind(self):
        ping_id = self.event_data().get("CrashPingUUID")
        self.assertTrue(ping_id)
        path = os.path.join(self.sandbox.ping_dir, ping_id + ".json")
        self.assertTrue(wait_for(lambda: not processes_naming(path)), "beaconer did not end")
        self.assertEqual(self.ping_files(), [ping_id + ".json"])
        with open(path) as f:
            self.assertEqual(json.load(f)["id"], ping_id)
        self.assert_no_telemetry_in_upload()

    def test_collector_answering_500(self):
        refusing = Collector(os.path.join(self.sandbox.root, "refusing"), "--status", "500")
        refusing.start()
        self.addCleanup(refusing.stop)
        self.crash(telemetry_url=refusing.base_url)
        self.check_ping_left_behind()

    def test_nobody_listening(self):
        self.crash(telemetry_url="http://127.0.0.1:%d" % free_port())
        self.check_ping_left_behind()


class NoPing(PingCase):
    """Each case: no ping file, no delivery, no identifier in the event; the
    rest of the run goes on."""

    def check_no_ping(self):
        data = self.event_data()
        self.assertNotIn("CrashPingUUID", data)
        self.assertIn("StackTraces", data, "the event is still updated")
        self.assertEqual(self.ping_files(), [])
        self.assert_no_telemetry_in_upload()
        self.assertEqual(self.collector.pings(), [])

    def test_missing_session_id(self):
        self.crash(drop=("TelemetrySessionId",))
        self.check_no_ping()

    def test_empty_server_url(self):
        self.crash(telemetry_url="")
        self.check_no_ping()

    def test_unwritable_ping_directory(self):
        # A regular file where the directory should be: refused even to root.
        blocker = os.path.join(self.sandbox.root, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        self.crash(env={"ORV_WRECKPOST_PING_DIRECTORY": blocker})
        self.check_no_ping()

    def test_no_ping_directory_configured(self):
        self.crash(env={"ORV_WRECKPOST_PING_DIRECTORY": None})
        self.check_no_ping()


if __name__ == "__main__":
    unittest.main()
