"""Automatic submission against the local collector: what goes on the wire
and what the client records for each kind of answer."""
import glob
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector, read_report  # noqa: E402

LOCAL_ID = "3f1e0c2a-report"


def localized(key):
    """A value of the shipped strings file, read the way the client reads it."""
    with open(os.path.join(wptest.BIN_DIR, "wreckpost.ini"), encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if "=" in line and line.split("=", 1)[0] == key:
                return line.split("=", 1)[1]
    return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UploadCase(unittest.TestCase):
    """One sandbox and one collector per test."""
    switches = ()

    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.store = os.path.join(self.sandbox.root, "store")
        os.mkdir(self.store)
        self.collector = Collector(self.store, *self.switches)
        self.collector.start()
        # The collector may be replaced during a test: stop whichever runs last.
        self.addCleanup(lambda: self.collector.stop())
        self.pending = os.path.join(self.sandbox.data_dir, "pending")

    def restart_collector(self, *switches):
        self.collector.stop()
        self.collector = Collector(self.store, *switches)
        self.collector.start()

    def fresh_sandbox(self, *switches):
        """A new sandbox and store (and collector) for a further run inside
        the same test."""
        self.collector.stop()
        self.sandbox.cleanup()
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.pending = os.path.join(self.sandbox.data_dir, "pending")
        self.store = os.path.join(self.sandbox.root, "store")
        os.mkdir(self.store)
        self.restart_collector(*switches)

    def submit(self, annotations=None, url=None, env=None, **report):
        values = dict(wptest.DEFAULT_ANNOTATIONS)
        values["ServerURL"] = url or self.collector.url
        values.update(annotations or {})
        self.sandbox.make_report(values, local_id=LOCAL_ID, **report)
        self.started = int(time.time())
        result = self.sandbox.run([os.path.join(self.sandbox.crash_dir, LOCAL_ID + ".dmp")],
                                  env=self.sandbox.env(**(env or {})))
        self.finished = int(time.time()) + 1
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def event(self):
        with open(os.path.join(self.sandbox.events_dir, LOCAL_ID + "-submission")) as f:
            fields = f.read().split("\n")
        self.assertEqual(len(fields), 5, fields)  # no newline after the crash id
        self.assertEqual(fields[0], "crash.submission.1")
        self.assertTrue(self.started <= int(fields[1]) <= self.finished, fields[1])
        self.assertEqual(fields[2], LOCAL_ID)
        return fields[3], fields[4]

    def log_lines(self):
        lines = wptest.read_submit_log(os.path.join(self.sandbox.data_dir, "submit.log")).splitlines()
        for line in lines:
            self.assertRegex(line, r"^\[[^\]]*\] ")
        return [line.split("] ", 1)[1] for line in lines]

    def pending_files(self):
        return sorted(os.listdir(self.pending)) if os.path.isdir(self.pending) else []

    def submitted_records(self):
        return glob.glob(os.path.join(self.sandbox.data_dir, "submitted", "*"))

    def stray_files(self, name_part):
        """Files anywhere under the sandbox whose name holds name_part."""
        return [os.path.join(d, n) for d, _, names in os.walk(self.sandbox.root)
                for n in names if name_part in n]


class AcceptedTest(UploadCase):
    def test_accepted_report_is_recorded_and_deleted(self):
        # An empty NO_DELETE_DUMP counts as not set.
        self.submit(env={"ORV_WRECKPOST_NO_DELETE_DUMP": ""})
        [report] = self.collector.reports()
        crash_id = os.path.basename(report)
        record = os.path.join(self.sandbox.data_dir, "submitted", crash_id + ".txt")
        with open(record) as f:
            self.assertEqual(f.read(), "%s\n%s\n" % (
                localized("CrashID").replace("%s", crash_id),
                localized("CrashDetailsURL").replace(
                    "%s", "http://127.0.0.1:%d/report/%s" % (self.collector.port, crash_id))))
        self.assertEqual(os.stat(os.path.dirname(record)).st_mode & 0o777, 0o700)
        self.assertEqual(self.event(), ("true", crash_id))
        self.assertEqual(self.log_lines(), ["Crash report submitted successfully"])
        self.assertEqual(self.pending_files(), [])

    def test_no_delete_dump_keeps_the_report(self):
        self.submit(env={"ORV_WRECKPOST_NO_DELETE_DUMP": "1"})
        crash_id = os.path.basename(self.collector.reports()[0])
        self.assertEqual(self.event(), ("true", crash_id))
        self.assertEqual(self.pending_files(), [LOCAL_ID + ".dmp", LOCAL_ID + ".extra"])

    def test_wire_format_of_the_parts(self):
        annotations = {"Comments": 'said "hi"\\ \tthen / left', "StackTraces": {"status": "OK"},
                       "Throttleable": "0", "Zeta": "last"}
        dump = os.urandom(3 << 20)  # large enough that libcurl would ask for 100-continue
        memory = b"\x1f\x8b\x08\x00" + os.urandom(5000)
        self.submit(annotations, dump=dump, memory_report=memory)
        [report] = self.collector.reports()
        parts, request = read_report(report)

        # Memory report before the minidump: the file parts go in field name order.
        self.assertEqual([p["name"] for p in parts], ["extra", "memory_report", "upload_file_minidump"])
        self.assertEqual((parts[0]["filename"], parts[0]["content_type"]),
                         ("extra.json", "application/json"))
        self.assertEqual(parts[1]["filename"], LOCAL_ID + ".memory.json.gz")
        self.assertEqual(parts[2]["filename"], LOCAL_ID + ".dmp")
        for part, data in ((parts[1], memory), (parts[2], dump)):
            with open(os.path.join(report, part["file"]), "rb") as f:
                self.assertEqual(f.read(), data)

        expected = dict(wptest.DEFAULT_ANNOTATIONS, **annotations)
        del expected["ServerURL"], expected["StackTraces"]
        expected["Throttleable"] = "1"
        with open(os.path.join(report, "extra.json"), "rb") as f:
            self.assertEqual(f.read(), json.dumps(expected, sort_keys=True,
                                                  separators=(",", ":")).encode())

        self.assertEqual(request["headers"]["User-Agent"], "Breakpad/1.0 (Linux)")
        self.assertNotIn("Expect", request["headers"])
        self.assertEqual(request["path"], "/submit")

        # The same body from the command-line client does carry the header, so
        # its absence above is the client's doing.
        dump_path = os.path.join(self.sandbox.root, "big.dmp")
        with open(dump_path, "wb") as f:
            f.write(dump)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-F", "upload_file_minidump=@" + dump_path,
                        self.collector.url], check=True, timeout=120)
        _, curl_request = read_report(self.collector.reports()[1])
        self.assertEqual(curl_request["headers"].get("Expect"), "100-continue")

    def test_stop_sending_writes_the_marker(self):
        self.restart_collector("--stop-sending", "9.0")
        self.submit()
        with open(os.path.join(self.sandbox.data_dir, "EndOfLife9.0")) as f:
            self.assertEqual(f.read(), "1\n")
        self.assertEqual(self.event()[0], "true")


class NotAcceptedTest(UploadCase):
    """Answers that deliver the report but do not record it as accepted."""

    def check_not_accepted(self, *switches):
        self.fresh_sandbox(*switches)
        self.submit()
        self.assertEqual(len(self.collector.reports()), 1)
        self.assertEqual(self.event(), ("false", ""))
        self.assertEqual(self.log_lines(), ["Crash report submitted successfully"])
        self.assertEqual(self.pending_files(), [LOCAL_ID + ".dmp", LOCAL_ID + ".extra"])
        self.assertEqual(self.submitted_records(), [])

    def test_discarded(self):
        self.check_not_accepted("--discard")

    def test_no_crash_id(self):
        self.check_not_accepted("--answer", "no-crashid")

    def test_empty_and_garbage_answers(self):
        self.check_not_accepted("--answer", "empty")
        self.check_not_accepted("--answer", "garbage")

    def test_hostile_crash_ids_never_name_a_file(self):
        for crash_id in ("../../x", "..", ".", ""):
            with self.subTest(crash_id=crash_id):
                self.check_not_accepted("--crash-id", crash_id)
                self.assertEqual(self.stray_files("x.txt"), [])
                self.assertEqual(os.listdir(os.path.join(self.sandbox.root, "data")),
                                 ["Crash Reports"])

    def test_hostile_stop_sending_is_ignored(self):
        self.fresh_sandbox("--stop-sending", "/../../escaped")
        # A directory named like the marker would let "/../.." climb out.
        os.makedirs(os.path.join(self.sandbox.data_dir, "EndOfLife"))
        self.submit()
        self.assertEqual(self.stray_files("escaped"), [])
        self.assertEqual(self.event()[0], "true")

        self.fresh_sandbox("--stop-sending", "")
        self.submit()
        self.assertEqual([n for n in os.listdir(self.sandbox.data_dir) if n.startswith("EndOfLife")],
                         [])
        self.assertEqual(self.event()[0], "true")

    def test_prune_keeps_the_ten_newest_minidumps(self):
        self.restart_collector("--discard")
        os.makedirs(self.pending)
        now = time.time()
        older = []
        for i in range(11):  # plus the report itself: 12 minidumps
            base = os.path.join(self.pending, "old-%02d" % i)
            for suffix in (".dmp", ".extra"):
                with open(base + suffix, "w") as f:
                    f.write("x")
                os.utime(base + suffix, (now - 1000 - 100 * i, now - 1000 - 100 * i))
            older.append(base)
        # A stray annotation file without its minidump is not counted.
        with open(os.path.join(self.pending, "lonely.extra"), "w") as f:
            f.write("x")
        self.submit()
        remaining = self.pending_files()
        self.assertEqual(len([n for n in remaining if n.endswith(".dmp")]), 10)
        for gone in older[-2:]:
            self.assertNotIn(os.path.basename(gone) + ".dmp", remaining)
            self.assertNotIn(os.path.basename(gone) + ".extra", remaining)
        for kept in older[:-2]:
            self.assertIn(os.path.basename(kept) + ".extra", remaining)
        self.assertIn(LOCAL_ID + ".dmp", remaining)
        self.assertIn("lonely.extra", remaining)
        self.assertEqual(self.event(), ("false", ""))


class FailedUploadTest(UploadCase):
    def check_failed(self, url, reason, also_pending=()):
        self.submit(url=url)
        self.assertEqual(self.event(), ("false", ""))
        [line] = self.log_lines()
        self.assertEqual(line, "Crash report submission failed: " + reason)
        self.assertEqual(self.pending_files(),
                         sorted([LOCAL_ID + ".dmp", LOCAL_ID + ".extra"] + list(also_pending)))
        self.assertEqual(self.submitted_records(), [])

    def test_http_error_status(self):
        self.restart_collector("--status", "500")
        self.check_failed(self.collector.url, "HTTP response code said error")
        self.assertEqual(len(self.collector.reports()), 1)

    def test_connection_refused_leaves_older_reports_alone(self):
        # A failed upload must not trim the pending directory.
        os.makedirs(self.pending)
        older = ["old-%02d.dmp" % i for i in range(12)]
        for name in older:
            with open(os.path.join(self.pending, name), "w") as f:
                f.write("x")
        self.check_failed("http://127.0.0.1:%d/submit" % free_port(), "Couldn't connect to server",
                          older)


if __name__ == "__main__":
    unittest.main()
