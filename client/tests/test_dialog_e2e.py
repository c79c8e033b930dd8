"""The crash dialog of the real binary on a private X server, driven with
real key presses and mouse clicks through xdotool."""
import glob
import json
import os
import subprocess
import sys
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector  # noqa: E402

TITLE = "DemoVendor Crash Reporter"
# The sanitizer build starts several times slower.
START_TIMEOUT = 90 if wptest.SANITIZE else 45

RESTART_PROGRAM = """#!/usr/bin/env python3
import json, os, sys
target = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "restarted.json")
with open(target + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "KEL_APP_FILE": os.environ.get("KEL_APP_FILE")}, f)
os.rename(target + ".tmp", target)
"""


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class DialogSession:
    """One wreckpost process showing its dialog on the given display."""

    def __init__(self, sandbox, display, annotations, **env):
        self.display = display
        self.sandbox = sandbox
        dump = sandbox.make_report(annotations)
        run_env = sandbox.env(ORV_WRECKPOST_AUTO_SUBMIT=None, DISPLAY=display, **env)
        self.process = subprocess.Popen([wptest.wreckpost_path(), dump], env=run_env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, cwd=sandbox.root, text=True)

    def xdotool(self, *args):
        result = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True,
                                text=True, timeout=30, env=dict(os.environ, DISPLAY=self.display))
        return result.stdout.split()

    def visible_windows(self, title=TITLE):
        return self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)

    def wait_for_window(self):
        found = wait_for(self.visible_windows, START_TIMEOUT, step=0.2)
        if not found:
            self.process.kill()
            output = self.process.communicate()[0]
            raise AssertionError("no dialog appeared; output:\n" + output)
        self.window = found[0]
        # No window manager: give the dialog the keyboard focus ourselves.
        self.xdotool("windowfocus", "--sync", self.window)
        time.sleep(0.3)
        return self.window

    def keys(self, *names):
        self.xdotool("key", "--delay", "80", *names)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def click_rightmost_button(self):
        # The button row sits in the bottom right corner inside the 12 pixel
        # border; its last button is Restart when there is one, else Quit.
        width, height = self.window_size()
        self.xdotool("mousemove", "--window", self.window, width - 30, height - 25, "click", "1")

    def window_size(self):
        values = dict(line.split("=") for line in
                      self.xdotool("getwindowgeometry", "--shell", self.window))
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def finish(self, timeout=120):
        try:
            output = self.process.communicate(timeout=timeout)[0]
        except subprocess.TimeoutExpired:
            self.process.kill()
            output = self.process.communicate()[0]
            raise AssertionError("wreckpost did not end; output:\n" + output)
        return self.process.returncode, output


class DialogEndToEnd(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.store = os.path.join(self.sandbox.root, "store")
        os.makedirs(self.store)

    def annotations(self, server):
        annotations = dict(wptest.DEFAULT_ANNOTATIONS)
        annotations["ServerURL"] = server.url
        annotations["URL"] = "https://example.org/crashing-page"
        return annotations

    def read_settings(self):
        with open(os.path.join(self.sandbox.data_dir, "wreckpost.ini")) as f:
            return f.read().splitlines()

    def test_comment_email_and_restart_reach_the_server(self):
        restart = os.path.join(self.sandbox.root, "restart-app")
        with open(restart, "w") as f:
            f.write(RESTART_PROGRAM)
        os.chmod(restart, 0o755)
        app_file = os.path.join(self.sandbox.root, "app.ini")

        with Collector(self.store) as server, wptest.xvfb() as display:
            session = DialogSession(self.sandbox, display, self.annotations(server),
                                    ORV_WRECKPOST_RESTART_ARG_0=restart,
                                    ORV_WRECKPOST_RESTART_ARG_1="--profile",
                                    ORV_WRECKPOST_RESTART_ARG_2="two words",
                                    ORV_WRECKPOST_RESTART_KEL_APP_FILE=app_file)
            session.wait_for_window()
            # Focus starts on the send box: tick it, then Details, then the
            # comment view; the URL box is ticked already; tick the e-mail
            # box and fill the entry.
            session.keys("space", "Tab", "Tab")
            session.type("It crashed while saving")
            session.keys("Tab", "Tab", "space", "Tab")
            session.type("tester@example.org")
            session.click_rightmost_button()

            report = wait_for(server.reports, 60)
            received = time.monotonic()
            self.assertTrue(report, "the collector received no report")
            code, output = session.finish()
            lifetime = time.monotonic() - received

        self.assertEqual(code, 0, output)
        with open(os.path.join(report[0], "extra.json")) as f:
            extra = json.load(f)
        self.assertEqual(extra.get("Comments"), "It crashed while saving")
        self.assertEqual(extra.get("Email"), "tester@example.org")
        self.assertEqual(extra.get("URL"), "https://example.org/crashing-page")
        self.assertEqual(self.read_settings(),
                         ["[Wreck Post]", "Email=tester@example.org", "EmailMe=1",
                          "IncludeURL=1", "SubmitReport=1"])

        record = os.path.join(self.sandbox.root, "restarted.json")
        self.assertTrue(wait_for(lambda: os.path.exists(record), 20), "no restart")
        with open(record) as f:
            restarted = json.load(f)
        self.assertEqual(restarted["argv"], [restart, "--profile", "two words"])
        self.assertEqual(restarted["KEL_APP_FILE"], app_file)

        # The outcome stays on screen for five seconds before the dialog closes.
        self.assertGreaterEqual(lifetime, 4.0)
        self.assertLessEqual(lifetime, 30.0)

    def test_escape_during_slow_upload_hides_at_once_and_still_records(self):
        os.makedirs(self.sandbox.data_dir)
        with open(os.path.join(self.sandbox.data_dir, "wreckpost.ini"), "w") as f:
            f.write("[Wreck Post]\nSubmitReport=1\n")

        with Collector(self.store, "--delay", "10") as server, wptest.xvfb() as display:
            session = DialogSession(self.sandbox, display, self.annotations(server))
            session.wait_for_window()
            session.click_rightmost_button()  # Quit, with the send box ticked
            self.assertTrue(wait_for(server.reports, 60), "the upload never arrived")

            session.xdotool("windowfocus", "--sync", session.window)
            session.keys("Escape")
            gone = wait_for(lambda: not session.visible_windows(), 2.0)
            self.assertTrue(gone, "the dialog stayed on screen after Escape")
            # The server still holds its answer back: the client must wait.
            self.assertIsNone(session.process.poll(), "wreckpost ended before the worker")
            code, output = session.finish()

        self.assertEqual(code, 0, output)
        records = glob.glob(os.path.join(self.sandbox.data_dir, "submitted", "*.txt"))
        self.assertEqual(len(records), 1, "no submitted record")
        with open(os.path.join(self.sandbox.data_dir, "submit.log")) as f:
            self.assertIn("Crash report submitted successfully", f.read())
        with open(os.path.join(self.sandbox.events_dir, "3f1e0c2a-report-submission")) as f:
            self.assertEqual(f.read().split("\n")[3], "true")


if __name__ == "__main__":
    unittest.main()
