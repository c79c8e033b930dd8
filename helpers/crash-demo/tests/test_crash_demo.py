"""crash-demo's hand-over to the report client: arguments, restart
variables, and the switches that change it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "helpers", "stack-sifter", "tests"))
from sifter_support import CAN_CRASH, NO_CRASH_REASON, crash_env, program  # noqa: E402

# Stands in for wreckpost: records the arguments and restart variables of
# each start in a file of its own.
RECORDER = """#!{python}
import json, os, sys
with open(os.path.join(os.path.dirname(sys.argv[0]), "reporter-%d.json" % os.getpid()), "w") as f:
    json.dump({{"argv": sys.argv, "env": {{k: v for k, v in os.environ.items() if k.startswith("ORV_WRECKPOST_")}}}}, f)
"""


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class HandOver(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="crash-demo-")
        self.demo = os.path.join(self.dir, "crash-demo")
        shutil.copy2(program("crash-demo"), self.demo)
        with open(os.path.join(self.dir, "wreckpost"), "w") as f:
            f.write(RECORDER.format(python=sys.executable))
        os.chmod(os.path.join(self.dir, "wreckpost"), 0o755)
        self.dumps = os.path.join(self.dir, "dumps")
        os.mkdir(self.dumps)
        self.data = os.path.join(self.dir, "data")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_demo(self, *args, **env):
        env.setdefault("ORV_WRECKPOST_DATA_DIRECTORY", self.data)
        return subprocess.run([self.demo] + list(args), env=crash_env(**env), capture_output=True, text=True,
                              timeout=120)

    def recorded(self):
        """{"crash": the start with a dump, "pending": the pending run's}."""
        starts = {}
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("reporter-"):
                with open(os.path.join(self.dir, name)) as f:
                    seen = json.load(f)
                starts["pending" if seen["argv"][1:2] == ["--submit-pending"] else "crash"] = seen
        return starts

    def test_client_gets_the_dump_and_a_restart_without_the_crash_switch(self):
        proc = self.run_demo("--crash=abort", "--dump-dir", self.dumps, "--server-url=http://127.0.0.1:1/submit",
                             "--annotation=Version=2.5", "--wait-report", ORV_WRECKPOST_RESTART_ARG_9="stale")
        self.assertEqual(proc.returncode, -6, proc.stderr)
        # The pending run started at start-up runs on its own: wait for it.
        for _ in range(100):
            starts = self.recorded()
            if len(starts) == 2:
                break
            time.sleep(0.1)
        self.assertEqual(sorted(starts), ["crash", "pending"], proc.stderr)
        self.assertEqual(starts["pending"]["argv"][1:], ["--submit-pending", self.data])
        seen = starts["crash"]
        dumps = sorted(os.listdir(self.dumps))
        self.assertEqual(len(dumps), 2)
        self.assertEqual(seen["argv"][1:], [os.path.join(self.dumps, dumps[0])])
        restart = {k: v for k, v in seen["env"].items() if k.startswith("ORV_WRECKPOST_RESTART_ARG_")}
        self.assertEqual(restart, {
            "ORV_WRECKPOST_RESTART_ARG_0": self.demo,
            "ORV_WRECKPOST_RESTART_ARG_1": "--dump-dir",
            "ORV_WRECKPOST_RESTART_ARG_2": self.dumps,
            "ORV_WRECKPOST_RESTART_ARG_3": "--server-url=http://127.0.0.1:1/submit",
            "ORV_WRECKPOST_RESTART_ARG_4": "--annotation=Version=2.5",
            "ORV_WRECKPOST_RESTART_ARG_5": "--wait-report",
        })
        with open(os.path.join(self.dumps, dumps[1])) as f:
            extra = json.load(f)
        self.assertEqual(extra["Version"], "2.5")
        self.assertEqual(extra["ServerURL"], "http://127.0.0.1:1/submit")
        self.assertEqual(extra["TelemetryServerURL"], "http://127.0.0.1:1")

        # The restart itself runs normally.
        argv = [restart["ORV_WRECKPOST_RESTART_ARG_%d" % i] for i in range(len(restart))]
        again = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_no_report_leaves_the_files_and_starts_nothing(self):
        for how in ({"args": ["--no-report"]}, {"env": {"CRASH_DEMO_NO_REPORT": "1"}}):
            with self.subTest(how=how):
                proc = self.run_demo("--crash=segv", "--dump-dir=" + self.dumps, *how.get("args", []),
                                     **how.get("env", {}))
                self.assertEqual(proc.returncode, -11, proc.stderr)
                self.assertEqual(self.recorded(), {})
        names = os.listdir(self.dumps)
        self.assertEqual(sorted(n.rsplit(".", 1)[1] for n in names), ["dmp", "dmp", "extra", "extra"])

    def test_crash_event_file_is_written_when_an_events_directory_is_set(self):
        events = os.path.join(self.dir, "events")
        os.mkdir(events)
        proc = self.run_demo("--crash=fpe", "--dump-dir=" + self.dumps, "--no-report",
                             ORV_WRECKPOST_EVENTS_DIRECTORY=events)
        self.assertEqual(proc.returncode, -8, proc.stderr)
        (name,) = os.listdir(events)
        self.assertIn(name + ".dmp", os.listdir(self.dumps))
        with open(os.path.join(events, name)) as f:
            version, kind, when, data = f.read().split("\n", 3)
        self.assertEqual((version, kind), ("crash.main.3", "crash"))
        self.assertTrue(when.isdigit())
        self.assertEqual(json.loads(data)["ProcessType"], "main")

    def test_bad_switches_are_usage_errors(self):
        for args in (["--crash=melt"], ["--annotation=novalue"], ["--frobnicate"]):
            with self.subTest(args=args):
                proc = self.run_demo(*args, "--dump-dir=" + self.dumps)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("usage", proc.stderr)
        self.assertEqual(os.listdir(self.dumps), [])


if __name__ == "__main__":
    unittest.main()
