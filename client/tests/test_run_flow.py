"""A report's way through a whole run: stack-sifter, hash, crash event file,
the move into "pending" (also across file systems), the annotations as the
upload sees them, and finding siblings when started under another name."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector, read_report  # noqa: E402

LOCAL_ID = "3f1e0c2a-report"
DUMP = b"MDMP" + bytes(range(256)) * 40


class FlowCase(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.app_dir = os.path.join(self.sandbox.root, "app")
        self.pending = os.path.join(self.sandbox.data_dir, "pending")

    def run_client(self, program, args, **overrides):
        result = self.sandbox.run(args, env=self.sandbox.env(**overrides), program=program)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("AddressSanitizer", result.stderr)
        return result

    def event_data(self):
        with open(os.path.join(self.sandbox.events_dir, LOCAL_ID)) as f:
            text = f.read()
        header, body = text.split("\n")[:3], text.split("\n", 3)[3]
        self.assertEqual(header, ["crash.main.3", "crash", "1765180800"])
        self.assertTrue(body.endswith("}\n") and body.count("\n") == 1, body)
        return json.loads(body)

    def names(self, memory=False):
        names = [LOCAL_ID + ".dmp", LOCAL_ID + ".extra"]
        if memory:
            names.append(LOCAL_ID + ".memory.json.gz")
        return sorted(names)


class WholeRun(FlowCase):
    def test_report_is_enriched_moved_and_sent_with_edited_annotations(self):
        program = wptest.private_client(self.app_dir)
        store = os.path.join(self.sandbox.root, "store")
        os.mkdir(store)
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, URL="http://example.invalid/page",
                           Throttleable="0")
        dump = self.sandbox.make_report(annotations, dump=DUMP, memory_report=b"\x1f\x8bmem")
        self.sandbox.make_event_file(LOCAL_ID, {"a": 1, "MinidumpSha256Hash": "stale"})
        with Collector(store) as collector:
            # The variable replaces the annotation's address (port 9 refuses).
            self.run_client(program, [dump], ORV_WRECKPOST_URL=collector.url,
                            ORV_WRECKPOST_DUMP_ALL_THREADS="1", ORV_WRECKPOST_NO_DELETE_DUMP="1")
            reports = collector.reports()
        self.assertEqual(wptest.sifter_runs(self.app_dir), [["--full", dump]])

        data = self.event_data()
        self.assertEqual(data["MinidumpSha256Hash"], hashlib.sha256(DUMP).hexdigest())
        self.assertEqual(data["StackTraces"], {"status": "OK", "crashing_thread": 0})
        self.assertEqual(data["a"], 1)

        self.assertEqual(os.listdir(self.sandbox.crash_dir), [])
        self.assertEqual(sorted(os.listdir(self.pending)), self.names(memory=True))
        self.assertEqual(os.stat(self.pending).st_mode & 0o777, 0o700)
        with open(os.path.join(self.pending, LOCAL_ID + ".dmp"), "rb") as f:
            self.assertEqual(f.read(), DUMP)
        # The file on disk keeps what the sent copy loses.
        with open(os.path.join(self.pending, LOCAL_ID + ".extra")) as f:
            on_disk = json.load(f)
        self.assertIn("ServerURL", on_disk)
        self.assertIn("StackTraces", on_disk)

        self.assertEqual(len(reports), 1)
        with open(os.path.join(reports[0], "extra.json")) as f:
            sent = json.load(f)
        self.assertNotIn("ServerURL", sent)
        self.assertNotIn("StackTraces", sent)
        self.assertEqual(sent["Throttleable"], "1")
        self.assertEqual(sent["URL"], "http://example.invalid/page")
        self.assertEqual(sent["ProductName"], "DemoApp")
        parts, _ = read_report(reports[0])
        self.assertEqual([p["name"] for p in parts], ["extra", "memory_report", "upload_file_minidump"])

    def test_strings_override_replaces_only_its_own_keys(self):
        program = wptest.private_client(self.app_dir)
        override = os.path.join(self.sandbox.root, "override.ini")
        with open(override, "w") as f:
            f.write("[Strings]\nCrashID=Overridden\\t%s\n")
        with open(program + ".ini") as f:
            details_format = [line.split("=", 1)[1] for line in f.read().split("\n")
                              if line.startswith("CrashDetailsURL=")][0]
        records = []
        for n, path in enumerate((override, os.path.join(self.sandbox.root, "missing.ini"))):
            store = os.path.join(self.sandbox.root, "store%d" % n)
            os.mkdir(store)
            dump = self.sandbox.make_report()
            with Collector(store) as collector:
                self.run_client(program, [dump], ORV_WRECKPOST_URL=collector.url,
                                ORV_WRECKPOST_STRINGS_OVERRIDE=path)
                [report] = collector.reports()
                crash_id = os.path.basename(report)
                view_url = "http://127.0.0.1:%d/report/%s" % (collector.port, crash_id)
            with open(os.path.join(self.sandbox.data_dir, "submitted", crash_id + ".txt")) as f:
                records.append((f.read(), crash_id, view_url))
        text, crash_id, view_url = records[0]
        self.assertEqual(text, "Overridden\t%s\n%s\n" % (crash_id, details_format.replace("%s", view_url)))
        # An override file that does not exist is ignored.
        text, crash_id, _ = records[1]
        self.assertTrue(text.startswith("Crash ID: %s\n" % crash_id), text)

    def test_without_crypto_provider_the_run_goes_on_without_hash(self):
        program = wptest.private_client(self.app_dir, provider=False)
        dump = self.sandbox.make_report(dump=DUMP)
        self.sandbox.make_event_file(LOCAL_ID, {"a": 1})
        self.run_client(program, [dump], ORV_WRECKPOST_NO_DELETE_DUMP="1",
                        LD_LIBRARY_PATH=None)
        data = self.event_data()
        self.assertNotIn("MinidumpSha256Hash", data)
        self.assertEqual(data["StackTraces"]["status"], "OK")
        self.assertEqual(sorted(os.listdir(self.pending)), self.names())
        self.assertEqual(wptest.sifter_runs(self.app_dir), [[dump]])

    def test_empty_and_zero_byte_dump_hash(self):
        program = wptest.private_client(self.app_dir)
        dump = self.sandbox.make_report(dump=b"")
        self.sandbox.make_event_file(LOCAL_ID, {})
        self.run_client(program, [dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertEqual(self.event_data()["MinidumpSha256Hash"], hashlib.sha256(b"").hexdigest())

    def test_missing_stack_sifter_does_not_stop_the_run(self):
        program = wptest.private_client(self.app_dir, sifter=False)
        dump = self.sandbox.make_report()
        self.sandbox.make_event_file(LOCAL_ID, {})
        self.run_client(program, [dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertNotIn("StackTraces", self.event_data())
        self.assertEqual(sorted(os.listdir(self.pending)), self.names())

    def test_derived_data_directory_uses_lower_cased_vendor_and_product(self):
        program = wptest.private_client(self.app_dir)
        os.makedirs(os.path.join(self.sandbox.home, ".vendorco", "myapp"))
        dump = self.sandbox.make_report(dict(wptest.DEFAULT_ANNOTATIONS, ProductName="MyApp",
                                             Vendor="VendorCo"))
        self.run_client(program, [dump], ORV_WRECKPOST_DATA_DIRECTORY=None,
                        ORV_WRECKPOST_NO_DELETE_DUMP="1")
        data_dir = os.path.join(self.sandbox.home, ".vendorco", "myapp", "Crash Reports")
        self.assertEqual(sorted(os.listdir(os.path.join(data_dir, "pending"))), self.names())
        self.assertRegex(wptest.read_submit_log(os.path.join(data_dir, "submit.log")),
                         r"^\[[^\]]+\] Crash report submission failed: ")

    def test_without_vendor_the_data_directory_has_no_vendor_level(self):
        # The texts use a default vendor name; the directory must not.
        program = wptest.private_client(self.app_dir)
        os.makedirs(os.path.join(self.sandbox.home, ".myapp"))
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, ProductName="MyApp")
        del annotations["Vendor"]
        dump = self.sandbox.make_report(annotations)
        self.run_client(program, [dump], ORV_WRECKPOST_DATA_DIRECTORY=None,
                        ORV_WRECKPOST_NO_DELETE_DUMP="1")
        pending = os.path.join(self.sandbox.home, ".myapp", "Crash Reports", "pending")
        self.assertEqual(sorted(os.listdir(pending)), self.names())
        self.assertNotIn(".orvanta", os.listdir(self.sandbox.home))

    def test_children_started_after_the_log_opened_do_not_inherit_it(self):
        # beaconer is the first child started once submit.log is open; a
        # stand-in lists the descriptors it was given.
        program = wptest.private_client(self.app_dir)
        listing = os.path.join(self.sandbox.root, "beaconer-fds")
        beaconer = os.path.join(self.app_dir, "beaconer")
        with open(beaconer, "w") as f:
            f.write("#!/bin/sh\nls -l /proc/$$/fd > '%s.tmp'\nmv '%s.tmp' '%s'\n" % (listing, listing, listing))
        os.chmod(beaconer, 0o755)
        annotations = dict(wptest.DEFAULT_ANNOTATIONS, TelemetryClientId="c",
                           TelemetryServerURL="http://127.0.0.1:9", TelemetrySessionId="s")
        dump = self.sandbox.make_report(annotations)
        self.run_client(program, [dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertTrue(os.path.exists(os.path.join(self.sandbox.data_dir, "submit.log")))
        # beaconer is not waited for.
        deadline = time.monotonic() + 60
        while not os.path.exists(listing) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(listing) as f:
            fds = f.read()
        self.assertIn(listing, fds)
        self.assertNotIn("submit.log", fds)

    def test_started_under_another_name_finds_siblings_beside_itself(self):
        wptest.private_client(self.app_dir)
        link = os.path.join(self.app_dir, "crash-reporter")
        os.symlink("wreckpost", link)
        shutil.copy2(os.path.join(self.app_dir, "wreckpost.ini"), link + ".ini")
        dump = self.sandbox.make_report()
        self.run_client(link, [dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        self.assertEqual(wptest.sifter_runs(self.app_dir), [[dump]])
        self.assertEqual(sorted(os.listdir(self.pending)), self.names())


class CrossDevice(FlowCase):
    """A pending directory on another file system is filled by copies that
    replace the originals only once complete."""

    def other_file_system(self):
        mount_point = os.path.join(self.sandbox.root, "mnt")
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", mount_point],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if mounted.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
            return mount_point
        reason = mounted.stdout.strip()
        # /dev/shm is a separate tmpfs on most Linux systems.
        if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(self.sandbox.root).st_dev:
            base = os.path.join("/dev/shm", os.path.basename(self.sandbox.root))
            os.mkdir(base)
            self.addCleanup(shutil.rmtree, base, True)
            return base
        print("cross-device move not tested: mount failed (%s) and /dev/shm is not separate" % reason)
        self.skipTest("no second file system: " + reason)

    def test_report_moves_across_file_systems(self):
        other = self.other_file_system()
        data_dir = os.path.join(other, "Crash Reports")
        self.assertNotEqual(os.stat(other).st_dev, os.stat(self.sandbox.crash_dir).st_dev)
        program = wptest.private_client(self.app_dir)
        dump = self.sandbox.make_report(dump=DUMP, memory_report=b"\x1f\x8bmem")
        # The prune orders reports by age: a copy must keep it.
        os.utime(dump, (1700000000, 1700000000))
        self.run_client(program, [dump], ORV_WRECKPOST_DATA_DIRECTORY=data_dir,
                        ORV_WRECKPOST_NO_DELETE_DUMP="1")
        pending = os.path.join(data_dir, "pending")
        self.assertEqual(sorted(os.listdir(pending)), self.names(memory=True))
        self.assertEqual(os.listdir(self.sandbox.crash_dir), [])
        with open(os.path.join(pending, LOCAL_ID + ".dmp"), "rb") as f:
            self.assertEqual(f.read(), DUMP)
        self.assertEqual(os.stat(os.path.join(pending, LOCAL_ID + ".dmp")).st_mtime, 1700000000)

    def test_failed_copy_across_file_systems_is_not_a_move(self):
        other = self.other_file_system()
        data_dir = os.path.join(other, "Crash Reports")
        # A directory at the annotation file's destination: its copy cannot
        # take that name, and the minidump already copied goes back.
        blocked = os.path.join(data_dir, "pending", LOCAL_ID + ".extra", "keep")
        os.makedirs(blocked)
        program = wptest.private_client(self.app_dir)
        dump = self.sandbox.make_report(dump=DUMP)
        self.run_client(program, [dump], ORV_WRECKPOST_DATA_DIRECTORY=data_dir,
                        ORV_WRECKPOST_NO_DELETE_DUMP="1")
        pending = os.path.join(data_dir, "pending")
        self.assertEqual(os.listdir(pending), [LOCAL_ID + ".extra"])
        self.assertEqual(sorted(os.listdir(self.sandbox.crash_dir)), self.names())
        with open(dump, "rb") as f:
            self.assertEqual(f.read(), DUMP)
        self.assertTrue(os.path.isdir(os.path.dirname(blocked)))
        # The run ended at the failed move: nothing was sent.
        with open(os.path.join(data_dir, "submit.log")) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main()
