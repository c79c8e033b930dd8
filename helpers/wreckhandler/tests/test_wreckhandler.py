"""libwreckhandler driven through real crashes of a C program linked to it
(handler_probe), and the example built against an installed prefix the way
a user builds it, whose report reaches the collector through wreckpost."""
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("WP_SOURCE_DIR", "../../..")
sys.path.insert(0, os.path.join(SOURCE, "client", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "collector"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "stack-sifter", "tests"))
import wptest  # noqa: E402
from collector_control import Collector  # noqa: E402
from sifter_support import (CAN_CRASH, NO_CRASH_REASON, crash_env, extra_path, program, read_json, sift,  # noqa: E402
                            wait_for)

BUILD = os.environ.get("WP_BUILD_DIR", os.path.dirname(os.environ.get("WP_BIN_DIR", "")))
PROBE = os.path.join(BUILD, "tests", "handler_probe")
SANITIZED = os.environ.get("WP_SANITIZE") == "1"
THREAD_LIST, EXCEPTION = 3, 6

RECORDER = """#!{python}
import json, os, sys
with open({out!r}, "w") as f:
    json.dump({{"argv": sys.argv, "env": {{k: v for k, v in os.environ.items() if k.startswith("ORV_WRECKPOST_")}}}}, f)
"""


def streams(path):
    """{stream type: bytes} of a minidump."""
    with open(path, "rb") as f:
        data = f.read()
    signature, _, count, rva = struct.unpack_from("<IIII", data, 0)
    assert signature == 0x504D444D, "not a minidump"
    found = {}
    for i in range(count):
        kind, size, where = struct.unpack_from("<III", data, rva + 12 * i)
        found[kind] = data[where:where + size]
    return found


def thread_ids(dump):
    data = streams(dump)[THREAD_LIST]
    (count,) = struct.unpack_from("<I", data, 0)
    return [struct.unpack_from("<I", data, 4 + 48 * i)[0] for i in range(count)]


def lldb(binary, dump):
    return subprocess.run(["lldb", "--batch", "--no-lldbinit", "-o", "target create %s --core %s" % (binary, dump),
                           "-o", "thread list", "-o", "bt all"], capture_output=True, text=True, timeout=300).stdout


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class Probe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wreckhandler-")
        self.dumps = os.path.join(self.dir, "dumps")
        os.mkdir(self.dumps)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_probe(self, mode, dump_dir=None, **env):
        for name in os.listdir(self.dumps):
            os.unlink(os.path.join(self.dumps, name))
        return subprocess.run([PROBE, mode, dump_dir or self.dumps], env=crash_env(**env), capture_output=True,
                              text=True, timeout=60)

    def report(self):
        names = sorted(os.listdir(self.dumps))
        self.assertEqual([n.rsplit(".", 1)[1] for n in names], ["dmp", "extra"], names)
        return os.path.join(self.dumps, names[0]), read_json(os.path.join(self.dumps, names[1]))

    def test_each_fault_leaves_a_report_and_ends_the_process_by_its_signal(self):
        cases = [  # mode, signal, threads at least, previous handler called
            ("segv", signal.SIGSEGV, 1, False),
            ("worker", signal.SIGSEGV, 2, False),
            ("overflow-main", signal.SIGSEGV, 1, False),
            ("overflow-thread", signal.SIGSEGV, 2, False),
            ("trap", signal.SIGTRAP, 1, False),
            ("chained-segv", signal.SIGSEGV, 1, True),
            ("chained-abort", signal.SIGABRT, 1, True),
            ("chained-trap", signal.SIGTRAP, 1, True),
            ("two-faults", signal.SIGSEGV, 2, False),
            ("ignored-trap", signal.SIGTRAP, 1, False),
        ]
        for mode, sig, threads, chained in cases:
            with self.subTest(mode=mode):
                proc = self.run_probe(mode)
                self.assertEqual(proc.returncode, -sig, proc.stdout + proc.stderr)
                self.assertEqual("previous handler ran" in proc.stdout, chained, proc.stdout)
                self.assertNotIn("survived", proc.stdout)
                self.assertEqual("sent trap ignored" in proc.stdout, mode == "ignored-trap")
                dump, extra = self.report()
                self.assertIn("minidump " + dump, proc.stderr)
                faulting = [int(t) for t in re.findall(r"^tid (\d+)$", proc.stdout, re.M)]
                tid, _, code, si_code = struct.unpack_from("<IIIi", streams(dump)[EXCEPTION], 0)
                self.assertIn(tid, faulting)
                self.assertEqual(code, sig)
                if mode == "ignored-trap":
                    self.assertEqual(si_code, 0x80)  # the report is the int3's (SI_KERNEL), not the raise's
                self.assertGreaterEqual(len(thread_ids(dump)), threads)
                self.assertEqual(thread_ids(dump)[0], tid)
                self.assertEqual((extra["ProductName"], extra["Vendor"], extra["Version"], extra["Mode"]),
                                 ("Probe", "Probe Makers", "3.1", mode))
                self.assertEqual(extra["TelemetryServerURL"], "http://127.0.0.1:9")
                self.assertTrue(extra["CrashTime"].isdigit())
                if mode.startswith("overflow"):
                    # The overflowed stack is in the dump: the walk finds the
                    # recursion many frames deep.
                    self.assertEqual(sift(dump).returncode, 0)
                    frames = read_json(extra_path(dump))["StackTraces"]["threads"][0]["frames"]
                    self.assertGreater(len(frames), 20)

    def test_a_dump_directory_that_cannot_be_made_fails_the_install_with_a_clear_error(self):
        proc = self.run_probe("segv", dump_dir="/proc/version/dumps")
        self.assertEqual((proc.returncode, proc.stderr.strip()), (1, "wh_install: Not a directory"))

    def test_annotations_changed_by_four_threads_while_a_fifth_crashes(self):
        for attempt in range(3):
            proc = self.run_probe("annotations")
            self.assertEqual(proc.returncode, -signal.SIGSEGV, proc.stderr)
            with open(self.report()[0][:-4] + ".extra", "rb") as f:
                extra = json.loads(f.read().decode("utf-8"))  # strict: the file must be valid JSON
            writers = {k: v for k, v in extra.items() if k.startswith("Writer")}
            self.assertEqual(extra["Mode"], "annotations")
            for name, value in writers.items():
                found = re.fullmatch(r"(\d+)\|([a-z]+)\|(\d+)", value)
                self.assertIsNotNone(found, (name, value[:80]))
                round_ = int(found.group(1))
                self.assertEqual(found.group(3), found.group(1), (name, value[:80]))
                self.assertEqual(found.group(2), chr(ord("a") + round_ % 26) * ((round_ % 7) * 100 + 10))

    def test_interface_limits_and_a_hang_dump_the_debugger_reads(self):
        proc = self.run_probe("api")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertTrue(proc.stdout.endswith("alive\n"), proc.stdout)
        report_ids = re.findall(r"^dump (\S+)$", proc.stdout, re.M)
        self.assertEqual(len(set(report_ids)), 2, proc.stdout)
        self.assertEqual(sorted(os.listdir(self.dumps)), sorted(i + e for i in report_ids for e in (".dmp", ".extra")))
        for report_id in report_ids:
            # Both dumps whole, the running thread stopped in its loop in each.
            dump = os.path.join(self.dumps, report_id + ".dmp")
            self.assertNotIn(EXCEPTION, streams(dump))  # no crash to describe
            self.assertEqual(len(thread_ids(dump)), 2)
            self.assertEqual(sift(dump, "--full").returncode, 0)
            traces = read_json(extra_path(dump))["StackTraces"]
            tops = [t["frames"][0].get("function") for t in traces["threads"]]
            self.assertEqual(tops[1], "spin", traces["threads"][1])
        dump = os.path.join(self.dumps, report_ids[0] + ".dmp")
        extra = read_json(extra_path(dump))
        self.assertEqual(extra['Quote"Back\\slash'], 'line\nbreak\x01 \ufffd\u00e9 "q"')
        self.assertEqual(extra["n" * 63], "replaced")
        self.assertNotIn("Fill0", extra)
        self.assertEqual(sum(k.startswith("Fill") for k in extra) + 10, 80)  # the table is full
        if shutil.which("lldb") is None:
            self.skipTest("lldb is not installed (scripts/install-deps installs it)")
        out = lldb(PROBE, dump)
        self.assertEqual(len(re.findall(r"thread #\d+: tid = (\d+)", out[:out.rfind("bt all")])), 2, out)
        frames = re.findall(r"frame #\d+: 0x[0-9a-f]+ (\S+)", out)
        names = [re.split(r"[`(]", f)[1].lstrip(":") if "`" in f else f for f in frames]
        self.assertIn("wh_write_dump", names, out)
        self.assertLess(names.index("api"), names.index("main"), out)

    def test_client_started_for_pending_reports_detached_and_quietly(self):
        out = os.path.join(self.dir, "client.json")
        client = os.path.join(self.dir, "client")
        with open(client, "w") as f:
            f.write(RECORDER.format(python=sys.executable, out=out))
        os.chmod(client, 0o755)
        home = os.path.join(self.dir, "home")
        for data_dir, expected in ((None, os.path.join(home, ".probe makers", "probe", "Crash Reports")),
                                   ("/elsewhere/reports", "/elsewhere/reports")):
            with self.subTest(data_dir=data_dir):
                if os.path.exists(out):
                    os.unlink(out)
                env = {"PROBE_CLIENT": client, "HOME": home}
                if data_dir:
                    env["ORV_WRECKPOST_DATA_DIRECTORY"] = data_dir
                else:
                    env["ORV_WRECKPOST_DATA_DIRECTORY"] = ""
                proc = self.run_probe("submit-pending", **env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                # Nothing of ours left to reap (ECHILD), no SIGCHLD seen.
                self.assertEqual(proc.stdout.strip(), "reaped -1 errno 10 sigchld 0")
                self.assertTrue(wait_for(lambda: os.path.exists(out), 30))
                time.sleep(0.2)
                self.assertEqual(read_json(out)["argv"], [client, "--submit-pending", expected])


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
@unittest.skipIf(shutil.which("pkg-config") is None or shutil.which("cc") is None, "pkg-config or cc missing")
class InstalledExample(unittest.TestCase):
    def test_example_built_from_the_installed_prefix_reports_to_the_collector(self):
        with wptest.Sandbox() as sb:
            prefix = os.path.join(sb.root, "prefix")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
            for path in ("lib/libwreckhandler.so.1", "lib/libwreckhandler.a", "include/wreckhandler.h",
                         "lib/pkgconfig/wreckhandler.pc", "lib/cmake/WreckHandler/WreckHandlerConfig.cmake",
                         "bin/wreckpost"):
                self.assertTrue(os.path.exists(os.path.join(prefix, path)), path)
            example = os.path.join(SOURCE, "examples")
            flags = ["-fsanitize=address"] if SANITIZED else []  # the library needs its runtime first

            # As a user: cc with pkg-config, and a CMake project with find_package.
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            pc = subprocess.run(["pkg-config", "--cflags", "--libs", "wreckhandler"], env=env, capture_output=True,
                                text=True, check=True).stdout.split()
            by_pc = os.path.join(sb.root, "by-pkg-config")
            subprocess.run(["cc", os.path.join(example, "crash_reports.c")] + flags + pc + ["-o", by_pc], check=True)
            cmake_tree = os.path.join(sb.root, "by-cmake")
            subprocess.run(["cmake", "-S", example, "-B", cmake_tree, "-DCMAKE_PREFIX_PATH=" + prefix,
                            "-DCMAKE_C_FLAGS=" + " ".join(flags)], check=True, capture_output=True)
            subprocess.run(["cmake", "--build", cmake_tree], check=True, capture_output=True)
            by_cmake = os.path.join(cmake_tree, "crash_reports")

            for binary in (by_pc, by_cmake):
                with self.subTest(binary=os.path.basename(binary)), \
                        Collector(os.path.join(sb.root, "store-" + os.path.basename(binary))) as server:
                    run_env = sb.env()
                    run_env["ASAN_OPTIONS"] = crash_env()["ASAN_OPTIONS"]
                    proc = subprocess.run([binary, server.url, sb.crash_dir], env=run_env, capture_output=True,
                                          text=True, timeout=120)
                    self.assertEqual(proc.returncode, -signal.SIGFPE, proc.stderr)
                    # The client found is the installed one (not on PATH).
                    reports = wait_for(server.reports)
                    self.assertEqual(len(reports), 1, proc.stderr)
                    with open(os.path.join(reports[0], "extra.json")) as f:
                        extra = json.load(f)
                    self.assertEqual((extra["ProductName"], extra["Vendor"], extra["Stage"]),
                                     ("ExampleApp", "Example Inc", "dividing by zero"))
                    with open(os.path.join(reports[0], "upload_file_minidump"), "rb") as f:
                        self.assertEqual(f.read(4), b"MDMP")


CLIENT_PROBE = """#!{python}
import json, os, resource, sys, time
with open({out!r}, "w") as f:
    fds = {{n: os.readlink("/proc/self/fd/" + n) for n in os.listdir("/proc/self/fd") if os.path.exists("/proc/self/fd/" + n)}}
    json.dump({{"fds": fds, "stdin": fds["0"],
               "as": resource.getrlimit(resource.RLIMIT_AS)[0], "pid": os.getpid()}}, f)
if {hang}:
    time.sleep(300)
"""
COMMENT = 10


def comment(dump):
    return streams(dump).get(COMMENT, b"").rstrip(b"\0").decode()


def modules(dump):
    (count,) = struct.unpack_from("<I", streams(dump)[4], 0)
    return count


@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
@unittest.skipIf(shutil.which("pkg-config") is None or shutil.which("cc") is None, "pkg-config or cc missing")
class Field(unittest.TestCase):
    """handler_probe built outside the tree against the installed prefix
    (shared by pkg-config, static by pkg-config --static and by CMake) and
    crashed the ways real applications crash, as an unprivileged user."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wh-field-")
        os.chmod(cls.root, 0o755)
        prefix = os.path.join(cls.root, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        source = os.path.abspath("handler_probe.c")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
        pc = lambda *a, package="wreckhandler": subprocess.run(["pkg-config"] + list(a) + [package], env=env,
                                                               capture_output=True, text=True, check=True).stdout.split()
        flags = ["-O0", "-g", "-Wno-infinite-recursion", "-pthread"] + (["-fsanitize=address"] if SANITIZED else [])
        cls.programs = {"shared": os.path.join(cls.root, "probe-shared")}
        subprocess.run(["cc", source, "-o", cls.programs["shared"]] + flags + pc("--cflags", "--libs"), check=True)
        cls.static_reason = "static linking and the sanitizers' runtime do not mix" if SANITIZED else None
        if not SANITIZED:
            cls.programs["static"] = os.path.join(cls.root, "probe-static")
            subprocess.run(["cc", "-static", source, "-o", cls.programs["static"]] + flags + pc("--static", "--cflags",
                           "--libs"), check=True, capture_output=True)
            cls.programs["archive"] = os.path.join(cls.root, "probe-archive")  # the archive, libc shared
            subprocess.run(["cc", source, "-o", cls.programs["archive"]] + flags +
                           pc("--cflags", "--libs", package="wreckhandler-static"), check=True)
            tree = os.path.join(cls.root, "cmake")
            os.makedirs(tree)
            with open(os.path.join(tree, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.16)\nproject(probe C)\nfind_package(WreckHandler 1 REQUIRED)\n"
                        "add_executable(probe %s)\ntarget_compile_options(probe PRIVATE -O0 -g)\n"
                        "target_link_libraries(probe PRIVATE WreckHandler::wreckhandler_static)\n" % source)
            subprocess.run(["cmake", "-S", tree, "-B", tree + "/b", "-DCMAKE_PREFIX_PATH=" + prefix],
                           check=True, capture_output=True)
            subprocess.run(["cmake", "--build", tree + "/b"], check=True, capture_output=True)
            cls.programs["cmake-static"] = os.path.join(tree, "b", "probe")
        cls.user = []
        if os.geteuid() == 0 and shutil.which("setpriv"):
            cls.user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        else:
            print("field cases run as the current user: setpriv to nobody needs root")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def crash(self, program, mode, client=None, url=None, stderr=None, timeout=30):
        run = tempfile.mkdtemp(dir=self.root)
        home, dumps = os.path.join(run, "home"), os.path.join(run, "dumps", "deeper")  # neither exists yet
        os.chmod(run, 0o777)
        env = crash_env(HOME=home, PROBE_FIELD="1")
        if SANITIZED:  # its runtime unmaps whatever signal stack a thread ends with, ours too
            env["ASAN_OPTIONS"] += ":use_sigaltstack=0"
        for name in ("ORV_WRECKPOST_DATA_DIRECTORY", "PROBE_CLIENT", "PROBE_URL"):
            env.pop(name, None)
        if client:
            env["PROBE_CLIENT"] = client
        if url:  # the real client, which needs a display even to submit at once
            env.update(PROBE_URL=url, DISPLAY=wptest.shared_display())
        start = time.monotonic()
        # Files, not pipes: a client left running keeps what it inherited.
        with tempfile.TemporaryFile("w+") as out_file, tempfile.TemporaryFile("w+") as err_file:
            proc = subprocess.Popen(self.user + [self.programs[program], mode, dumps], env=env, stdout=out_file,
                                    stderr=stderr or err_file)
            proc.wait(timeout=timeout + 30)
            out_file.seek(0), err_file.seek(0)
            out, err = out_file.read(), err_file.read()
        self.assertLess(time.monotonic() - start, timeout, (mode, err))
        data = os.path.join(home, ".probe makers", "probe", "Crash Reports")
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)  # made at install, for the client
        return proc.returncode, out, err or "", dumps

    def report(self, dumps, mode):
        names = sorted(os.listdir(dumps))
        self.assertEqual([n.rsplit(".", 1)[1] for n in names], ["dmp", "extra"], names)  # nothing partial
        with open(os.path.join(dumps, names[1]), "rb") as f:
            extra = json.loads(f.read().decode("utf-8"))
        self.assertEqual((extra["Mode"], extra["ProductName"]), (mode, "Probe"))
        return os.path.join(dumps, names[0])

    def test_field_crashes_each_give_one_complete_report_and_end_by_the_signal(self):
        shared = tempfile.mkdtemp(dir=self.root)
        os.chmod(shared, 0o777)  # the clients run as the unprivileged user
        client_out = os.path.join(shared, "client-%s.json")
        def client(name, hang=False):
            path = os.path.join(self.root, "client-" + name)
            with open(path, "w") as f:
                f.write(CLIENT_PROBE.format(python=sys.executable, out=client_out % name, hang=hang))
            os.chmod(path, 0o755)
            return path

        def recorded(name):
            self.assertTrue(wait_for(lambda: os.path.exists(client_out % name), 30), name)
            time.sleep(0.3)
            return read_json(client_out % name)

        cases = [  # program, mode, client, lldb, check(dump, out, err)
            ("shared", "segv", None, True, lambda d, o, e: self.assertIn("minidump " + d, e)),
            ("shared", "stderr-full", None, False, None),
            ("shared", "no-descriptors", None, False, None),
            ("shared", "threads", None, False,
             lambda d, o, e: (self.assertEqual(len(thread_ids(d)), 501), self.assertEqual(comment(d), ""))),
            ("shared", "mappings", None, False,
             lambda d, o, e: (self.assertGreater(modules(d), 3), self.assertEqual(sift(d).returncode, 0),
                              self.assertGreater(len(read_json(extra_path(d))["StackTraces"]["threads"][0]["frames"]), 1))),
            ("shared", "main-exit", None, False, lambda d, o, e: self.assertGreater(modules(d), 3)),
            ("shared", "not-dumpable", None, False,
             lambda d, o, e: (self.assertGreater(modules(d), 3), self.assertGreater(os.path.getsize(d), 8192))),
            ("shared", "tight-address-space", client("as"), False,
             lambda d, o, e: self.assertEqual(recorded("as")["as"], resource.RLIM_INFINITY)),
            ("shared", "inherited", client("fds"), False,
             lambda d, o, e: (self.assertEqual([f for n, f in recorded("fds")["fds"].items() if int(n) > 2 and
                                               re.match("pipe:|socket:", f)], []),
                              self.assertEqual(recorded("fds")["stdin"], "/dev/null"))),
            ("shared", "recovering", None, False, lambda d, o, e: self.assertIn("recovered", o)),
            ("shared", "overflow-unprepared", None, True,
             lambda d, o, e: self.assertGreater(len(thread_ids(d)), 1)),
            ("static", "overflow-unprepared", None, True, None),
            ("cmake-static", "segv", None, False, None),
            ("archive", "overflow-unprepared", None, False, None),
        ]
        if SANITIZED:
            print("tight-address-space skipped: the sanitizers reserve more address space than the case allows")
            cases = [c for c in cases if c[1] != "tight-address-space"]
        for program, mode, client_path, debug, check in cases:
            with self.subTest(program=program, mode=mode):
                if program not in self.programs:
                    self.skipTest(self.static_reason)
                stderr = None
                if mode == "stderr-full":
                    read_end, write_end = os.pipe()  # nobody reads it
                    stderr = write_end
                code, out, err, dumps = self.crash(program, mode, client=client_path, stderr=stderr)
                if stderr:
                    os.close(read_end), os.close(write_end)
                self.assertEqual(code, -signal.SIGSEGV, (out, err))
                dump = self.report(dumps, mode)
                tid, _, sig = struct.unpack_from("<III", streams(dump)[EXCEPTION], 0)
                self.assertEqual(sig, signal.SIGSEGV)
                self.assertEqual(thread_ids(dump)[0], tid)
                if check:
                    check(dump, out, err)
                if debug and shutil.which("lldb"):
                    frames = lldb(self.programs[program], dump)
                    self.assertIn("segv" if mode == "segv" else "recurse", frames.split("thread #2")[0], frames)

        with self.subTest(mode="full-disk"):
            code, out, err, dumps = self.crash("shared", "full-disk")
            self.assertEqual(code, -signal.SIGSEGV)
            self.assertEqual(os.listdir(dumps), [])  # nothing partial left
            self.assertRegex(err, r"could not be written: .*/dumps/deeper/[-0-9a-f]{36}\.dmp: file size limit")

        with self.subTest(mode="hanging-client"):
            code, out, err, dumps = self.crash("shared", "hanging-client", client=client("hang", hang=True), timeout=90)
            self.assertEqual(code, -signal.SIGSEGV)
            self.report(dumps, "hanging-client")
            os.kill(recorded("hang")["pid"], signal.SIGKILL)

        for program in ("static", "shared"):
            with self.subTest(program=program, mode="to the collector"):
                if program not in self.programs:
                    self.skipTest(self.static_reason)
                with Collector(tempfile.mkdtemp(dir=self.root)) as server:
                    code, out, err, dumps = self.crash(program, "segv", url=server.url)
                    self.assertEqual(code, -signal.SIGSEGV, err)
                    reports = wait_for(server.reports, 60)  # the installed client, found by the archive too
                    self.assertEqual(len(reports), 1, err)
                    with open(os.path.join(reports[0], "extra.json")) as f:
                        self.assertEqual(json.load(f)["Mode"], "segv")

if __name__ == "__main__":
    unittest.main()
