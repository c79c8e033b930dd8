"""stack-sifter over real crash-demo minidumps and over hostile files."""
import json
import os
import shutil
import struct
import time
import unittest

from sifter_support import (CAN_CRASH, NO_CRASH_REASON, CHAIN, SIGNALS, TempDir, build_id, crash, directory, extra_path,
                            loaded_path, program, read_json, sift, symbols)

ANNOTATIONS = {"ProductName": "Demo", "ServerURL": "http://127.0.0.1:9/submit"}


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class RealCrashes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir()
        cls.dir = cls.tmp.__enter__()
        cls.dumps = {}
        for kind in SIGNALS:
            proc, dump = crash(kind, cls.dir, "--no-report")
            cls.dumps[kind] = (proc, dump)
        cls.symbols = symbols(program("crash-demo"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def traces(self, kind):
        proc, dump = self.dumps[kind]
        self.assertIsNotNone(dump, proc.stderr)
        result = sift(dump)
        self.assertEqual(result.returncode, 0, result.stderr)
        return read_json(extra_path(dump))

    def test_each_crash_kind_dies_by_its_signal_and_leaves_dump_and_annotations(self):
        for kind, name in SIGNALS.items():
            with self.subTest(kind=kind):
                proc, dump = self.dumps[kind]
                self.assertIsNotNone(dump, proc.stderr)
                self.assertEqual(-proc.returncode, getattr(__import__("signal"), name))
                with open(dump, "rb") as f:
                    self.assertEqual(f.read(4), b"MDMP")
                extra = read_json(extra_path(dump))
                for key in ("ProductName", "Vendor", "Version", "BuildID", "ReleaseChannel", "ServerURL",
                            "CrashTime", "StartupCrash", "TelemetryClientId", "TelemetryServerURL",
                            "TelemetrySessionId"):
                    self.assertIsInstance(extra.get(key), str, key)
                self.assertLess(abs(int(extra["CrashTime"]) - time.time()), 3600)
                self.assertNotEqual(extra["TelemetryClientId"], extra["TelemetrySessionId"])

    def test_crashing_thread_frames_contain_the_crashing_chain(self):
        for kind in SIGNALS:
            with self.subTest(kind=kind):
                traces = self.traces(kind)["StackTraces"]
                self.assertEqual(traces["status"], "OK")
                self.assertEqual(traces["crash_info"]["reason"], SIGNALS[kind])
                modules = traces["modules"]
                demo = [i for i, m in enumerate(modules) if m["filename"] == "crash-demo"]
                self.assertEqual(len(demo), 1)
                thread = traces["threads"][traces["crash_info"]["crashing_thread"]]
                frames = thread["frames"]
                self.assertEqual(frames[0]["found_by"], "context")
                self.assertLessEqual(len(frames), 1024)

                def function_of(frame):
                    if frame.get("module_index") != demo[0]:
                        return None
                    offset = int(frame["module_offset"], 16)
                    # A return address may lie just past its call (abort()
                    # last in a function): the call is one byte before.
                    if frame["found_by"] != "context":
                        offset -= 1
                    for name, (start, end) in self.symbols.items():
                        if start <= offset < end:
                            return name
                    return None

                names = [function_of(f) for f in frames]
                # The chain appears in call order, innermost first.
                positions = [names.index(n) if n in names else -1 for n in CHAIN]
                self.assertNotIn(-1, positions, names)
                self.assertEqual(positions, sorted(positions), names)
                if kind != "abort":
                    self.assertEqual(names[0], "CrashChainBottom")  # faulted there itself
                    self.assertEqual(positions, [0, 1, 2])
                    self.assertTrue(all(f["found_by"] == "cfi" for f in frames[1:4]))
                if kind == "segv":
                    self.assertEqual(traces["crash_info"]["address"], "0x10")
                if kind == "fpe":
                    self.assertEqual(traces["crash_info"]["address"], frames[0]["ip"])

    def test_module_list_names_the_program_and_libc_with_their_build_ids(self):
        modules = self.traces("segv")["StackTraces"]["modules"]
        by_name = {m["filename"]: m for m in modules}
        self.assertEqual(by_name["crash-demo"]["code_id"], build_id(program("crash-demo")))
        libc = loaded_path("libc.so.6")
        self.assertIsNotNone(libc)
        libc_id = build_id(libc)
        self.assertEqual(by_name["libc.so.6"]["code_id"], libc_id)
        for m in modules:
            self.assertLess(int(m["base_address"], 16), int(m["end_address"], 16))
        # The C library keeps its full symbol table in a separate debug file,
        # when one is installed: then it names the frame that calls main.
        debug = "/usr/lib/debug/.build-id/%s/%s.debug" % (libc_id[:2], libc_id[2:])
        self.assertEqual(by_name["libc.so.6"].get("debug_file"), debug if os.path.exists(debug) else None)
        self.assertNotIn("debug_file", by_name["crash-demo"])
        if os.path.exists(debug):
            frames = self.traces("segv")["StackTraces"]["threads"][0]["frames"]
            self.assertIn("__libc_start_call_main", [f.get("function") for f in frames])

    def test_full_walks_every_thread_and_finds_the_idle_worker(self):
        proc, dump = self.dumps["fpe"]
        self.assertIsNotNone(dump, proc.stderr)
        self.assertEqual(len(self.traces("fpe")["StackTraces"]["threads"]), 1)
        result = sift(dump, "--full")
        self.assertEqual(result.returncode, 0, result.stderr)
        traces = read_json(extra_path(dump))["StackTraces"]
        threads = traces["threads"]
        self.assertEqual([t["index"] for t in threads], [0, 1])
        self.assertNotEqual(threads[0]["thread_id"], threads[1]["thread_id"])
        demo = [i for i, m in enumerate(traces["modules"]) if m["filename"] == "crash-demo"][0]
        names = []
        for frame in threads[1]["frames"]:
            if frame.get("module_index") == demo:
                offset = int(frame["module_offset"], 16)
                names += [n for n, (start, end) in self.symbols.items() if start <= offset < end]
        # The worker sleeps in the C library, which keeps no frame pointers;
        # the function that called it must not be skipped.
        self.assertEqual(names[:2], ["CrashDemoWorkerWait", "CrashDemoWorkerLoop"])


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class ModuleFilesThatCannotBeUsed(unittest.TestCase):
    def test_frames_of_a_replaced_missing_truncated_or_damaged_file_fall_back(self):
        with TempDir() as d:
            app = os.path.join(d, "app")
            shutil.copy2(program("crash-demo"), app)
            proc, dump = crash("abort", d, "--no-report", demo=app)
            self.assertIsNotNone(dump, proc.stderr)
            with open(app, "rb") as f:
                good = f.read()
            self.assertEqual(sift(dump).returncode, 0)
            reference = read_json(extra_path(dump))["StackTraces"]["threads"][0]["frames"]
            self.assertTrue(all(f["found_by"] in ("context", "cfi") for f in reference), reference)

            def other_build():
                shutil.copy2(program("crash-demo-nofp"), app)

            def truncated():
                with open(app, "wb") as f:
                    f.write(good[:4096])  # the build id is still there

            def damaged():
                with open(app, "wb") as f:
                    f.write(good[:4096] + os.urandom(len(good) - 4096))

            for name, spoil in (("other-build", other_build), ("missing", lambda: os.unlink(app)),
                                ("truncated", truncated), ("damaged", damaged)):
                with self.subTest(file=name):
                    spoil()
                    result = sift(dump, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertNotIn("Sanitizer", result.stderr)
                    traces = read_json(extra_path(dump))["StackTraces"]
                    self.assertEqual(traces["status"], "OK")
                    modules = [m["filename"] for m in traces["modules"]]
                    frames = traces["threads"][0]["frames"]
                    in_app = [modules[f["module_index"]] == "app" for f in frames]
                    # The C library still unwinds and names its frames, down
                    # into the program; the program's frames have no name and
                    # their callers come from frame pointers.
                    self.assertEqual(frames[:3], reference[:3])
                    self.assertTrue(in_app[3] and not any(in_app[:3]), in_app)
                    for i, frame in enumerate(frames):
                        self.assertEqual("function" in frame, not in_app[i], frame)
                        if i > 0 and in_app[i - 1]:
                            self.assertIn(frame["found_by"], ("frame_pointer", "scan"), frame)
                    self.assertEqual([f["ip"] for f in frames[3:7]], [f["ip"] for f in reference[3:7]])
                    self.assertEqual({f["found_by"] for f in frames[4:7]}, {"frame_pointer"})
                    shutil.copy2(program("crash-demo"), app)


def hostile_variants(data):
    """(name, bytes) pairs made from one good dump."""
    out = [("empty", b""), ("not-a-minidump", b"\x7fELF" + bytes(300)), ("text", b"MDMP is what this is not\n")]
    entries = directory(data)
    cuts = sorted({rva for _, _, rva in entries} | {rva + size for _, size, rva in entries} | {31, 32, 40})
    for cut in cuts:
        if cut < len(data):
            out.append(("cut-at-%d" % cut, data[:cut]))
    header = bytearray(data)
    struct.pack_into("<I", header, 8, 0xFFFFFFF0)
    out.append(("stream-count-billions", bytes(header)))
    for i, (stype, size, rva) in enumerate(entries):
        past = bytearray(data)
        struct.pack_into("<I", past, 32 + 12 * i + 8, len(data) - 4)
        out.append(("stream-%x-past-end" % stype, bytes(past)))
        if stype in (3, 4, 5):  # lists: a count in the billions
            huge = bytearray(data)
            struct.pack_into("<I", huge, rva, 0xC0000000)
            out.append(("stream-%x-count-billions" % stype, bytes(huge)))
    loop = bytearray(data)
    struct.pack_into("<I", loop, 12, 0)  # the directory overlaps the header
    out.append(("directory-over-header", bytes(loop)))
    same = bytearray(data)
    for i in range(len(entries)):
        same[32 + 12 * i:44 + 12 * i] = data[32:44]
    out.append(("directory-repeats-one-stream", bytes(same)))
    return out


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class HostileInput(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.dir = self.tmp.__enter__()

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def write_report(self, name, dump_bytes):
        dump = os.path.join(self.dir, name + ".dmp")
        with open(dump, "wb") as f:
            f.write(dump_bytes)
        with open(extra_path(dump), "w") as f:
            json.dump(ANNOTATIONS, f)
        return dump

    def test_every_hostile_variant_ends_quickly_and_keeps_the_annotations_valid(self):
        proc, good = crash("segv", self.dir, "--no-report")
        self.assertIsNotNone(good, proc.stderr)
        with open(good, "rb") as f:
            data = f.read()
        slowest = 0.0
        variants = hostile_variants(data)
        self.assertGreater(len(variants), 20)
        for name, variant in variants:
            with self.subTest(variant=name):
                dump = self.write_report(name, variant)
                start = time.monotonic()
                result = sift(dump, "--full", timeout=30)
                slowest = max(slowest, time.monotonic() - start)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertNotIn("Sanitizer", result.stderr)
                annotations = read_json(extra_path(dump))
                for key, value in ANNOTATIONS.items():
                    self.assertEqual(annotations[key], value)
                status = annotations["StackTraces"]["status"]
                self.assertTrue(status.startswith("ERROR_"), status)
        print("slowest hostile run: %.3f s over %d variants" % (slowest, len(variants)))
        # Generous against a loaded machine; a hang would take far longer.
        self.assertLess(slowest, 10)

    def test_unreadable_dumps_still_record_an_error_status(self):
        missing = os.path.join(self.dir, "missing.dmp")
        with open(extra_path(missing), "w") as f:
            json.dump(ANNOTATIONS, f)
        sift(missing)
        self.assertEqual(read_json(extra_path(missing))["StackTraces"]["status"], "ERROR_CANNOT_OPEN_DUMP")

        fifo = os.path.join(self.dir, "fifo.dmp")
        os.mkfifo(fifo)
        with open(extra_path(fifo), "w") as f:
            json.dump(ANNOTATIONS, f)
        sift(fifo, timeout=30)  # must not wait for a writer
        self.assertEqual(read_json(extra_path(fifo))["StackTraces"]["status"], "ERROR_NOT_A_FILE")

    def test_annotation_file_that_cannot_be_used_is_left_untouched(self):
        proc, good = crash("fpe", self.dir, "--no-report")
        self.assertIsNotNone(good, proc.stderr)
        for text in (b"{\"ProductName\": ", b"[1, 2]", b"\xff\xfe{}", b""):
            with self.subTest(text=text):
                with open(extra_path(good), "wb") as f:
                    f.write(text)
                result = sift(good)
                self.assertNotEqual(result.returncode, 0)
                with open(extra_path(good), "rb") as f:
                    self.assertEqual(f.read(), text)
        os.unlink(extra_path(good))
        sift(good)
        self.assertFalse(os.path.exists(extra_path(good)))
        self.assertEqual(sorted(os.listdir(self.dir)), [os.path.basename(good)])


if __name__ == "__main__":
    unittest.main()
