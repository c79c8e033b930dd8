"""Every way a run of wreckpost can end early: each ends with status 0 and
leaves the report's files where they belong."""
import contextlib
import json
import os
import subprocess
import time
import unittest

import wptest

LOCAL_ID = "3f1e0c2a-report"


class RunCase(unittest.TestCase):

    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.app_dir = os.path.join(self.sandbox.root, "app")
        self.program = wptest.private_client(self.app_dir)
        self.pending = os.path.join(self.sandbox.data_dir, "pending")

    def run_client(self, args, env=None, **overrides):
        if env is None:
            env = self.sandbox.env(**overrides)
        result = self.sandbox.run(args, env=env, program=self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("AddressSanitizer", result.stderr)
        self.assertNotIn("runtime error", result.stderr)
        return result

    def crash_files(self):
        return sorted(os.listdir(self.sandbox.crash_dir))

    def report_names(self, memory=False):
        names = [LOCAL_ID + ".dmp", LOCAL_ID + ".extra"]
        if memory:
            names.append(LOCAL_ID + ".memory.json.gz")
        return sorted(names)

    def sifter_runs(self):
        return wptest.sifter_runs(self.app_dir)

    def assert_untouched_before_data_dir(self, result, dump):
        """The run stopped before the crash data directory was made."""
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.crash_files(), self.report_names())
        self.assertFalse(os.path.exists(self.sandbox.data_dir))
        self.assertEqual(self.sifter_runs(), [[dump]])


class StartUpEnds(RunCase):
    def test_missing_strings_file_is_printed_unless_automatic(self):
        os.unlink(self.program + ".ini")
        dump = self.sandbox.make_report()
        shown = self.run_client([dump], ORV_WRECKPOST_AUTO_SUBMIT=None)
        self.assertEqual(shown.stdout, "Error: Couldn't read configuration.\n")
        silent = self.run_client([dump])
        self.assertEqual(silent.stdout, "")
        self.assertEqual(self.crash_files(), self.report_names())
        self.assertEqual(self.sifter_runs(), [])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_no_display_ends_silently_with_or_without_automatic_submission(self):
        dump = self.sandbox.make_report()
        for automatic in (None, "1"):
            result = self.run_client([dump], ORV_WRECKPOST_AUTO_SUBMIT=automatic, DISPLAY=None)
            self.assertEqual(result.stdout, "")
            self.assertEqual(self.crash_files(), self.report_names())
            self.assertEqual(self.sifter_runs(), [])
            self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_no_argument_in_automatic_submission_does_nothing(self):
        for args in ([], [""]):
            result = self.run_client(args)
            self.assertEqual(result.stdout, "")
        self.assertEqual(self.sifter_runs(), [])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))


class ReportChecks(RunCase):
    def test_path_without_dot_is_bad_arguments(self):
        self.sandbox.make_report()
        dump = os.path.join(self.sandbox.crash_dir, "abc")
        with open(dump, "wb") as f:
            f.write(b"MDMP")
        result = self.run_client([dump])
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.sifter_runs(), [[dump]])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_missing_annotation_file(self):
        dump = self.sandbox.make_report()
        os.unlink(dump[:-4] + ".extra")
        self.run_client([dump])
        self.assertEqual(self.crash_files(), [LOCAL_ID + ".dmp"])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))
        # A directory in its place is no annotation file either.
        os.mkdir(dump[:-4] + ".extra")
        self.run_client([dump])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))
        # The dot of a directory name makes the companion path point elsewhere.
        dotted = os.path.join(self.sandbox.root, "x.d")
        os.mkdir(dotted)
        for name in ("abc", "abc.extra"):
            with open(os.path.join(dotted, name), "w") as f:
                f.write(json.dumps(wptest.DEFAULT_ANNOTATIONS))
        self.run_client([os.path.join(dotted, "abc")])
        self.assertFalse(os.path.exists(self.sandbox.data_dir))
        self.assertEqual(sorted(os.listdir(dotted)), ["abc", "abc.extra"])

    def test_unreadable_or_non_object_annotations(self):
        for raw in (b"{\"ProductName\": ", b"not json", b"[1, 2]", b"42", b"\"DemoApp\"", b"true"):
            with self.subTest(raw=raw):
                dump = self.sandbox.make_report(raw_extra=raw)
                result = self.run_client([dump])
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.crash_files(), self.report_names())
                with open(dump[:-4] + ".extra", "rb") as f:
                    self.assertEqual(f.read(), raw)
                self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_missing_product_name_or_server_url(self):
        for annotations in ({}, None, {"Vendor": "V", "ServerURL": "http://127.0.0.1:9/"},
                            {"ProductName": "DemoApp", "Vendor": "DemoVendor"}):
            with self.subTest(annotations=annotations):
                raw = json.dumps(annotations).encode()
                dump = self.sandbox.make_report(raw_extra=raw)
                result = self.run_client([dump])
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.crash_files(), self.report_names())
                self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_data_directory_whose_parent_is_missing(self):
        dump = self.sandbox.make_report()
        missing = os.path.join(self.sandbox.root, "no-such-parent", "Crash Reports")
        self.run_client([dump], ORV_WRECKPOST_DATA_DIRECTORY=missing)
        self.assertEqual(self.crash_files(), self.report_names())
        self.assertFalse(os.path.exists(os.path.dirname(missing)))
        # Without HOME and without the variable no directory can be named.
        self.run_client([dump], ORV_WRECKPOST_DATA_DIRECTORY=None, HOME=None)
        self.assertEqual(self.crash_files(), self.report_names())

    def test_missing_minidump_still_updates_event_then_stops(self):
        dump = self.sandbox.make_report()
        os.unlink(dump)
        event = self.sandbox.make_event_file(LOCAL_ID, {"a": 1})
        self.run_client([dump])
        self.assertEqual(self.crash_files(), [LOCAL_ID + ".extra"])
        with open(event) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:3], ["crash.main.3", "crash", "1765180800"])
        data = json.loads(lines[3])
        self.assertNotIn("MinidumpSha256Hash", data)
        self.assertEqual(data["StackTraces"]["status"], "OK")
        self.assertTrue(os.path.isdir(self.sandbox.data_dir))
        self.assertFalse(os.path.exists(self.pending))


class MoveFailures(RunCase):
    def block(self, name):
        """Makes pending/<name> a non-empty directory, so nothing can be
        renamed onto it."""
        path = os.path.join(self.pending, name, "keep")
        os.makedirs(path)

    def test_pending_not_creatable(self):
        os.makedirs(self.sandbox.data_dir)
        with open(self.pending, "w") as f:
            f.write("a file where the directory belongs")
        dump = self.sandbox.make_report()
        self.run_client([dump])
        self.assertEqual(self.crash_files(), self.report_names())

    def test_minidump_not_movable(self):
        self.block(LOCAL_ID + ".dmp")
        dump = self.sandbox.make_report()
        self.run_client([dump])
        self.assertEqual(self.crash_files(), self.report_names())

    def test_annotation_file_not_movable(self):
        self.block(LOCAL_ID + ".extra")
        dump = self.sandbox.make_report()
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        # The pair moves together: the minidump came back to its annotation file.
        self.assertEqual(self.crash_files(), self.report_names())
        self.assertEqual(os.listdir(self.pending), [LOCAL_ID + ".extra"])

    def test_memory_report_not_movable_is_dropped(self):
        self.block(LOCAL_ID + ".memory.json.gz")
        dump = self.sandbox.make_report(memory_report=b"\x1f\x8b memory")
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertEqual(self.crash_files(), [])
        self.assertEqual(sorted(os.listdir(self.pending)),
                         sorted(self.report_names() + [LOCAL_ID + ".memory.json.gz"]))
        self.assertTrue(os.path.isdir(os.path.join(self.pending, LOCAL_ID + ".memory.json.gz")))


class EndOfLife(RunCase):
    def marker(self, version):
        os.makedirs(self.sandbox.data_dir, exist_ok=True)
        with open(os.path.join(self.sandbox.data_dir, "EndOfLife" + version), "w") as f:
            f.write("1\n")

    def test_marked_version_deletes_report_unless_kept(self):
        self.marker("1.0")
        dump = self.sandbox.make_report()
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertEqual(sorted(os.listdir(self.pending)), self.report_names())
        self.assertNotIn("Crash report submi", self.submit_log())
        for name in os.listdir(self.pending):
            os.unlink(os.path.join(self.pending, name))
        dump = self.sandbox.make_report()
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="")
        self.assertEqual(os.listdir(self.pending), [])
        self.assertEqual(self.crash_files(), [])

    def submit_log(self):
        path = os.path.join(self.sandbox.data_dir, "submit.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_numeric_version_is_not_checked(self):
        self.marker("1.0")
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, Version=1.0)
        dump = self.sandbox.make_report(annotations)
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        # The report went on to the upload, which logs its attempt.
        self.assertIn("Crash report submission failed", self.submit_log())


class NonStringMembers(RunCase):
    def test_containers_where_names_are_expected_do_not_crash(self):
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ProductName={"a": 1}, Vendor=["x"],
                           ServerURL={"u": 2}, Version=["1.0"])
        dump = self.sandbox.make_report(annotations)
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertEqual(sorted(os.listdir(self.pending)), self.report_names())
        # Numbers and booleans are converted to text for the directory name.
        self.sandbox.cleanup()
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.app_dir = os.path.join(self.sandbox.root, "app")
        self.program = wptest.private_client(self.app_dir)
        # The directory is created one level only: its parents must exist.
        os.makedirs(os.path.join(self.sandbox.home, ".true", "7"))
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ProductName=7, Vendor=True)
        dump = self.sandbox.make_report(annotations)
        self.run_client([dump], ORV_WRECKPOST_DATA_DIRECTORY=None, ORV_WRECKPOST_NO_DELETE_DUMP="1")
        pending = os.path.join(self.sandbox.home, ".true", "7", "Crash Reports", "pending")
        self.assertEqual(sorted(os.listdir(pending)), self.report_names())


class DialogDriver:
    """Runs wreckpost without automatic submission under an X server and
    finds and dismisses its message dialog with xdotool."""

    def start(self, args, display, **overrides):
        env = self.sandbox.env(ORV_WRECKPOST_AUTO_SUBMIT=None, DISPLAY=display, **overrides)
        return subprocess.Popen([self.program] + args, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=self.sandbox.root)

    def find_window(self, display, title, process):
        env = dict(os.environ, DISPLAY=display)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                                   env=env, stdout=subprocess.PIPE, text=True)
            if found.stdout.split():
                return found.stdout.split()[0]
            if process.poll() is not None:
                self.fail("wreckpost ended (status %s) without showing a window: %r"
                          % (process.returncode, process.communicate()))
            time.sleep(0.2)
        self.fail("no window titled %r" % title)

    def dismiss(self, display, window, process):
        env = dict(os.environ, DISPLAY=display)
        for key in ("Return", "Escape", "Escape"):
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            subprocess.run(["xdotool", "key", key], env=env, timeout=30)
            try:
                out, err = process.communicate(timeout=15)
                self.assertEqual(process.returncode, 0, err)
                return out
            except subprocess.TimeoutExpired:
                continue
        process.kill()
        process.communicate()
        self.fail("the error dialog could not be dismissed")


class ShownErrors(DialogDriver, RunCase):
    """Without automatic submission an error is a modal dialog: the run waits
    for it and ends with status 0 once it is dismissed."""

    def test_no_report_message_and_product_error_wait_for_the_user(self):
        with wptest.xvfb() as display:
            process = self.start([], display)
            window = self.find_window(display, "^Crash Reporter$", process)
            time.sleep(0.5)
            self.assertIsNone(process.poll(), "the message must wait for the user")
            out = self.dismiss(display, window, process)
            self.assertEqual(out, "")
            self.assertEqual(self.sifter_runs(), [])

            dump = self.sandbox.make_report({"Vendor": "DemoVendor"})
            process = self.start([dump], display)
            window = self.find_window(display, "^Crash Reporter$", process)
            self.dismiss(display, window, process)
            self.assertEqual(self.crash_files(), self.report_names())

    def test_missing_server_url_is_shown_with_the_default_vendor_title(self):
        # The names are filled in before the address is checked; without a
        # "Vendor" the title carries the default vendor name.
        dump = self.sandbox.make_report({"ProductName": "DemoApp"})
        with wptest.xvfb() as display:
            process = self.start([dump], display)
            window = self.find_window(display, "^Orvanta Crash Reporter$", process)
            self.dismiss(display, window, process)
        self.assertEqual(self.crash_files(), self.report_names())
        self.assertFalse(os.path.exists(self.sandbox.data_dir))

    def test_end_of_life_deletes_only_after_the_message(self):
        os.makedirs(self.sandbox.data_dir)
        with open(os.path.join(self.sandbox.data_dir, "EndOfLife1.0"), "w") as f:
            f.write("1\n")
        dump = self.sandbox.make_report()
        with wptest.xvfb() as display:
            process = self.start([dump], display)
            # The names are filled in by then: the vendor's title.
            window = self.find_window(display, "^DemoVendor Crash Reporter$", process)
            self.assertEqual(sorted(os.listdir(self.pending)), self.report_names())
            self.dismiss(display, window, process)
        self.assertEqual(os.listdir(self.pending), [])


ERROR_KEYS = ("ErrorBadArguments", "ErrorExtraFileExists", "ErrorExtraFileRead", "ErrorNoProductName",
              "ErrorNoServerURL", "ErrorNoSettingsPath", "ErrorDumpFileExists", "ErrorCreateDumpDir",
              "ErrorDumpFileMove", "ErrorExtraFileMove", "ErrorEndOfLife")


class ShownErrorKeys(DialogDriver, RunCase):
    """Which error a dialog shows, told apart by its size: an override file
    makes every error text one short line except the expected one, which gets
    twelve lines, so only the expected error makes a tall dialog."""

    def height_with(self, display, args, tall_key, env):
        override = os.path.join(self.sandbox.root, "override.ini")
        with open(override, "w") as f:
            f.write("WreckpostErrorText=%s\nWreckpostProductErrorText2=%s\nWreckpostDefault=x\n")
            for key in ERROR_KEYS:
                f.write("%s=%s\n" % (key, "\\n".join(["line"] * 12) if key == tall_key else "x"))
        process = self.start(args, display, ORV_WRECKPOST_STRINGS_OVERRIDE=override,
                             ORV_WRECKPOST_NO_DELETE_DUMP="1", **env)
        window = self.find_window(display, "Crash Reporter$", process)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], env=dict(os.environ, DISPLAY=display),
                                  stdout=subprocess.PIPE, text=True).stdout
        self.dismiss(display, window, process)
        size = [line.split()[1] for line in geometry.split("\n") if "Geometry:" in line][0]
        return int(size.split("x")[1])

    def test_each_failure_shows_its_own_key(self):
        # Each case prepares a fresh sandbox and returns the arguments and
        # extra environment of the run.
        def pending(sb, *names):
            return os.path.join(sb.data_dir, "pending", *names)

        def no_dot(sb):
            sb.make_report()
            return [os.path.join(sb.crash_dir, "abc")], {}

        def annotations(raw):
            return lambda sb: ([sb.make_report(raw_extra=raw)], {})

        def without(suffix):
            def prepare(sb):
                dump = sb.make_report()
                os.unlink(os.path.join(sb.crash_dir, LOCAL_ID + suffix))
                return [dump], {}
            return prepare

        def no_settings_path(sb):
            return [sb.make_report()], {"ORV_WRECKPOST_DATA_DIRECTORY": os.path.join(sb.root, "none", "x")}

        def pending_is_file(sb):
            os.makedirs(sb.data_dir)
            with open(pending(sb), "w") as f:
                f.write("in the way")
            return [sb.make_report()], {}

        def blocked(name):
            def prepare(sb):
                os.makedirs(pending(sb, name, "keep"))
                return [sb.make_report()], {}
            return prepare

        def end_of_life(sb):
            os.makedirs(sb.data_dir)
            with open(os.path.join(sb.data_dir, "EndOfLife1.0"), "w") as f:
                f.write("1\n")
            return [sb.make_report()], {}

        cases = [
            ("ErrorBadArguments", no_dot),
            ("ErrorExtraFileExists", without(".extra")),
            ("ErrorExtraFileRead", annotations(b"[1, 2]")),
            ("ErrorNoProductName", annotations(b"{}")),
            ("ErrorNoServerURL", annotations(b'{"ProductName": "DemoApp"}')),
            ("ErrorNoSettingsPath", no_settings_path),
            ("ErrorDumpFileExists", without(".dmp")),
            ("ErrorCreateDumpDir", pending_is_file),
            ("ErrorDumpFileMove", blocked(LOCAL_ID + ".dmp")),
            ("ErrorExtraFileMove", blocked(LOCAL_ID + ".extra")),
            ("ErrorEndOfLife", end_of_life),
        ]
        self.assertEqual(sorted(key for key, _ in cases), sorted(ERROR_KEYS))
        with wptest.xvfb() as display:
            short = self.height_with(display, [], None, {})
            for key, prepare in cases:
                with self.subTest(key=key):
                    self.sandbox = wptest.Sandbox()
                    self.addCleanup(self.sandbox.cleanup)
                    self.program = wptest.private_client(os.path.join(self.sandbox.root, "app"))
                    args, env = prepare(self.sandbox)
                    self.assertGreater(self.height_with(display, args, key, env), short + 100)

if __name__ == "__main__":
    unittest.main()
