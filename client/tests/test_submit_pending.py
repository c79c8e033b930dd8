"""wreckpost --submit-pending DIR against the local collector: reports left
pending by a failed submission are sent once by a later run, never twice,
never lost, with back-off and the consent of the settings file."""
import glob
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector  # noqa: E402

HOUR = 3600
DAY = 24 * HOUR
CLOCK = 1_900_000_000  # the test clock, seconds since the epoch


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class PendingCase(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.data = self.sandbox.data_dir
        self.pending = os.path.join(self.data, "pending")
        os.makedirs(self.pending)
        self.port = free_port()  # nothing listens until a collector is started there
        self.collector = None
        self.addCleanup(self.stop_collector)
        self.consent("1")

    def consent(self, value):
        with open(os.path.join(self.data, "wreckpost.ini"), "w") as f:
            f.write("[Wreck Post]\nEmailMe=0\nSubmitReport=%s\n" % value)

    def start_collector(self, *switches):
        self.collector = Collector(os.path.join(self.sandbox.root, "store"), "--port", self.port,
                                   *switches)
        self.collector.start()

    def stop_collector(self):
        if self.collector:
            self.collector.stop()

    def collector_settled(self):
        """Waits until the collector has finished every body it was sent (a
        killed client may have handed over a whole report just before)."""
        incoming = os.path.join(self.sandbox.root, "store", "incoming")
        time.sleep(0.05)
        for _ in range(200):
            if not os.listdir(incoming):
                return
            time.sleep(0.05)
        self.fail("the collector never settled")

    def received(self):
        """Local id (the minidump's first line) of every report the collector
        stored, in arrival order."""
        return [read(os.path.join(r, "upload_file_minidump")).split(b"\n")[0].decode()
                for r in self.collector.reports()] if self.collector else []

    def add_pending(self, local_id, age=0, clock=CLOCK):
        """A report as a failed interactive run leaves it in pending/."""
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ServerURL="http://127.0.0.1:%d/submit" % self.port,
                           StackTraces={"status": "OK"})
        base = os.path.join(self.pending, local_id)
        with open(base + ".dmp", "wb") as f:
            f.write(local_id.encode() + b"\n" + os.urandom(2000))
        with open(base + ".extra", "w") as f:
            json.dump(annotations, f)
        os.utime(base + ".dmp", (clock - age, clock - age))
        return base

    def submit_pending(self, clock=CLOCK, **env):
        # No display: this mode must not need one.
        env = self.sandbox.env(DISPLAY=None, ORV_WRECKPOST_AUTO_SUBMIT=None,
                               ORV_WRECKPOST_NOW=str(clock), **env)
        return subprocess.Popen([wptest.wreckpost_path(), "--submit-pending", self.data], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def run_pending(self, clock=CLOCK, **env):
        proc = self.submit_pending(clock, **env)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out), (0, b""))

    def attempts(self, base):
        path = base + ".retry"
        return int(read(path, "r").split("Attempts=")[1].split()[0]) if os.path.exists(path) else 0


class DeliveryTest(PendingCase):
    def test_report_failed_while_down_is_delivered_once_as_the_first_attempt_built_it(self):
        # The first attempt: an automatic submission while the collector is down.
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ServerURL="http://127.0.0.1:%d/submit" % self.port,
                           URL="http://example.test/page", TelemetryClientId="c1",
                           TelemetryServerURL="http://127.0.0.1:9", TelemetrySessionId="s1")
        dump = b"MDMP" + os.urandom(50000)
        memory = b"\x1f\x8b\x08\x00" + os.urandom(300)
        program = wptest.private_client(os.path.join(self.sandbox.root, "bin"))
        first = self.sandbox.make_report(annotations, local_id="r1", dump=dump, memory_report=memory)
        result = self.sandbox.run([first], program=program)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.pending)), ["r1.dmp", "r1.extra", "r1.memory.json.gz"])

        # What the first attempt sent had the collector been up: the same
        # report submitted automatically in a second sandbox.
        with wptest.Sandbox() as other, Collector(os.path.join(other.root, "store")) as reference:
            annotations["ServerURL"] = reference.url
            other.run([other.make_report(annotations, local_id="r1", dump=dump, memory_report=memory)],
                      env=other.env(), program=program)
            [expected] = reference.reports()
            expected = {n: read(os.path.join(expected, n))
                        for n in ("extra.json", "upload_file_minidump", "memory_report")}

        self.start_collector()
        self.run_pending(clock=int(time.time()))
        self.run_pending(clock=int(time.time()) + 2 * HOUR)  # nothing left to send
        [report] = self.collector.reports()
        for name, data in expected.items():
            self.assertEqual(read(os.path.join(report, name)), data, name)
        extra = json.loads(expected["extra.json"])
        self.assertEqual(extra["Throttleable"], "1")
        self.assertFalse({"ServerURL", "StackTraces", "TelemetryClientId"} & set(extra))

        # Recorded as an interactive submission records it; nothing is left.
        crash_id = os.path.basename(report)
        self.assertTrue(os.path.exists(os.path.join(self.data, "submitted", crash_id + ".txt")))
        event = read(os.path.join(self.sandbox.events_dir, "r1-submission"), "r").split("\n")
        self.assertEqual(event[3:], ["true", crash_id])
        log = wptest.read_submit_log(os.path.join(self.data, "submit.log"))
        self.assertRegex(log, r"submission failed: .*\n.*submitted successfully\n$")
        self.assertEqual(os.listdir(self.pending), [])

    def test_saved_choices_consent_and_end_of_life(self):
        a = self.add_pending("a")
        with open(a + ".extra", "w") as f:
            json.dump(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL="http://127.0.0.1:9/x",
                           URL="http://example.test/secret", Comments="from the file",
                           Email="file@example.test"), f)
        self.start_collector()
        # Refused, or never asked: nothing is sent, nothing is written.
        for value in ("0", None):
            if value is None:
                os.unlink(os.path.join(self.data, "wreckpost.ini"))
            else:
                self.consent(value)
            self.run_pending(ORV_WRECKPOST_URL=self.collector.url)
            self.assertEqual(self.received(), [])
            self.assertEqual(sorted(os.listdir(self.data)), ["pending"] + (["wreckpost.ini"] if value else []))
            self.assertFalse(os.path.exists(a + ".retry"))

        # The page address the user refused to include stays out, the
        # allowed e-mail address goes in; ORV_WRECKPOST_URL wins over ServerURL.
        with open(os.path.join(self.data, "wreckpost.ini"), "w") as f:
            f.write("[Wreck Post]\nEmail=me@example.test\nEmailMe=1\nIncludeURL=0\nSubmitReport=1\n")
        b = self.add_pending("b")
        with open(b + ".extra", "w") as f:
            json.dump(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL="http://127.0.0.1:9/x", Version="2.0"), f)
        with open(os.path.join(self.data, "EndOfLife2.0"), "w") as f:
            f.write("1\n")
        self.run_pending(ORV_WRECKPOST_URL=self.collector.url)
        self.assertEqual(self.received(), ["a"])
        extra = json.loads(read(os.path.join(self.collector.reports()[0], "extra.json")))
        self.assertEqual(extra.get("Email"), "me@example.test")
        self.assertFalse({"URL", "Comments"} & set(extra))
        # An end-of-life version is dropped as the interactive run drops it.
        self.assertEqual(os.listdir(self.pending), [])


class BackOffTest(PendingCase):
    def test_hourly_retries_at_most_ten_and_dumps_past_thirty_days_stay(self):
        fresh = self.add_pending("fresh")
        old = self.add_pending("old", age=31 * DAY)
        old_bytes = read(old + ".dmp") + read(old + ".extra")
        clock = CLOCK
        for attempt in range(1, 11):
            self.run_pending(clock)
            self.assertEqual(self.attempts(fresh), attempt)
            self.run_pending(clock + HOUR - 1)  # too early: not counted
            self.assertEqual(self.attempts(fresh), attempt)
            clock += HOUR
        self.start_collector()
        self.run_pending(clock + DAY)
        self.assertEqual(self.received(), [])  # given up after ten attempts
        self.assertEqual(self.attempts(old), 0)  # too old: never tried
        self.assertEqual(read(old + ".dmp") + read(old + ".extra"), old_bytes)

        # Seen from a clock at which it is 29 days old, it goes out; a new
        # report goes out at once, the newer first.
        new = self.add_pending("new", clock=CLOCK - 2 * DAY)
        self.run_pending(CLOCK - 2 * DAY)
        self.assertEqual(self.received(), ["new", "old"])
        self.assertEqual(sorted(os.listdir(self.pending)), ["fresh.dmp", "fresh.extra", "fresh.retry"])
        self.assertFalse(os.path.exists(new + ".retry"))


class NeverTwiceTest(PendingCase):
    def test_two_concurrent_runs_send_each_report_once(self):
        ids = ["c%d" % i for i in range(5)]
        for i, local_id in enumerate(ids):
            self.add_pending(local_id, age=i)
        self.start_collector("--delay", "0.2")  # the runs overlap for a while
        runs = [self.submit_pending() for _ in range(2)]
        for proc in runs:
            proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0)
        self.assertEqual(sorted(self.received()), ids)
        self.assertEqual(os.listdir(self.pending), [])

    def test_runs_killed_at_random_points_lose_and_duplicate_nothing(self):
        self.start_collector()
        seed = os.environ.get("WP_KILL_SEED", str(time.time()))  # set it to replay a run
        print("WP_KILL_SEED=%s" % seed)
        rng = random.Random(seed)
        killed = 0
        unrecorded = {}  # receipts of reports that were still pending after a kill
        originals = {}
        deadline = time.monotonic() + 240
        for run in range(20):
            self.assertLess(time.monotonic(), deadline)
            for k in range(2):
                base = self.add_pending("k%02d-%d" % (run, k), clock=CLOCK + run * HOUR)
                originals[base] = read(base + ".dmp") + read(base + ".extra")
            proc = self.submit_pending(CLOCK + run * 2 * HOUR)
            time.sleep(rng.uniform(0, 0.07))
            killed += proc.poll() is None
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=60)
            self.collector_settled()
            # Killed after the server stored it but before the answer was
            # recorded: it is still pending and goes again. Only such a
            # receipt may repeat.
            for local_id in self.received():
                if os.path.exists(os.path.join(self.pending, local_id + ".dmp")):
                    unrecorded[local_id] = self.received().count(local_id)
            # Every report is either recorded as sent or pending and intact.
            for base, data in originals.items():
                if os.path.exists(base + ".dmp"):
                    self.assertEqual(read(base + ".dmp") + read(base + ".extra"), data, base)
                else:
                    self.assertIn(os.path.basename(base), self.received())

        self.run_pending(CLOCK + 100 * HOUR)
        received = self.received()
        delivered = 0
        for base in originals:
            local_id = os.path.basename(base)
            if os.path.exists(base + ".dmp"):  # only after ten killed attempts
                self.assertEqual(self.attempts(base), 10, local_id)
            else:
                self.assertIn(local_id, received)
                delivered += 1
            self.assertLessEqual(received.count(local_id), 1 + unrecorded.get(local_id, 0), local_id)
        self.assertGreaterEqual(len(glob.glob(os.path.join(self.data, "submitted", "*.txt"))), delivered)
        self.assertGreaterEqual(killed, 5)  # the kills must mostly land inside runs
        print("%d of 20 runs killed while running; %d reports, %d receipts, %d resent after"
              " a kill between the server's answer and its record"
              % (killed, len(originals), len(received), len(received) - len(set(received))))


if __name__ == "__main__":
    unittest.main()
