"""wreckpost under hostile files, servers and faults. Every run must end with
status 0, in bounded time and memory, and leave each report whole in exactly
one place: where the application put it, in pending/, or sent and deleted.
The servers are small sockets of this file; the upload's time limits are
shortened through ORV_WRECKPOST_TEST_TIME_LIMITS so a case takes seconds."""
import contextlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import wptest

LOCAL_ID = "3f1e0c2a-report"
# A GTK client with its children stays far below this; the unbounded answer
# used to reach gigabytes within seconds.
MAX_RSS_KB = 400 * 1024 if wptest.SANITIZE else 200 * 1024
DEEP = "[" * 5000 + "]" * 5000


def start(program, args, env):
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen([program] + list(args), env=env, stdout=subprocess.DEVNULL,
                            stderr=errors, start_new_session=True)
    proc.errors = errors
    proc.started = time.monotonic()
    return proc


def finish(proc, deadline):
    """Waits for a run started by start(); returns (status, seconds, peak RSS
    in KiB, stderr). A run still going at deadline (monotonic) is killed and
    reported as a hang."""
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            os.wait4(proc.pid, 0)
            raise AssertionError("run still going after %.0f s: %s" %
                                 (time.monotonic() - proc.started, proc.args))
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.errors.seek(0)
    stderr = proc.errors.read().decode(errors="replace")
    proc.errors.close()
    return proc.returncode, time.monotonic() - proc.started, usage.ru_maxrss, stderr


class Server:
    """A listening socket on 127.0.0.1; each connection is read up to the end
    of its request, then handed to behave(conn, body) on its own thread."""

    def __init__(self, behave):
        self.behave = behave
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.url = "http://127.0.0.1:%d/submit" % self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        with contextlib.suppress(OSError):
            while True:
                threading.Thread(target=self.serve, args=(self.sock.accept()[0],), daemon=True).start()

    def serve(self, conn):
        with conn, conn.makefile("rb") as stream, contextlib.suppress(OSError):
            length = 0
            for line in iter(stream.readline, b""):
                if line == b"\r\n":
                    self.behave(conn, stream.read(length))
                    return
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])


def answering(first, piece, interval):
    """An answer of first, then piece every interval seconds for ever."""
    def behave(conn, _):
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + first)
        while True:
            conn.sendall(piece)
            time.sleep(interval)
    return behave


def by_name(conn, body):
    # Reports named r-* are discarded, the others accepted; a little delay
    # keeps all runs in flight together.
    time.sleep(1.5)
    name = body.split(b'filename="', 2)[2].split(b'"')[0].decode()
    answer = "CrashID=bp-%s\n" % name.split(".")[0]
    if name.startswith("r-"):
        answer += "Discarded=1\n"
    conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + answer.encode())


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.sandbox = wptest.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        # No stack-sifter beside this copy: the report's bytes stay exactly
        # as written, so where they end up can be checked byte for byte.
        self.program = wptest.private_client(os.path.join(self.sandbox.root, "app"), sifter=False)
        self.pending = os.path.join(self.sandbox.data_dir, "pending")

    def make(self, local_id=LOCAL_ID, dump=wptest.DEFAULT_DUMP, directory=None, **annotations):
        values = dict(wptest.DEFAULT_ANNOTATIONS, **annotations)
        extra = json.dumps(values).encode()
        base = os.path.join(directory or self.sandbox.crash_dir, local_id)
        with open(base + ".dmp", "wb") as f:
            f.write(dump)
        with open(base + ".extra", "wb") as f:
            f.write(extra)
        return base + ".dmp", {local_id + ".dmp": dump, local_id + ".extra": extra}

    def check(self, result, label):
        status, seconds, rss, stderr = result
        self.assertEqual(status, 0, stderr)
        self.assertLess(rss, MAX_RSS_KB, "peak RSS %d KiB" % rss)
        print("%s: %.1f s, %d MiB" % (label, seconds, rss // 1024))
        return seconds

    def run_client(self, args, limit_seconds=30, **env):
        proc = start(self.program, args, self.sandbox.env(**env))
        return self.check(finish(proc, proc.started + limit_seconds), self._testMethodName)

    def assert_files(self, directory, expected):
        """directory holds exactly the files of expected, byte for byte."""
        found = {}
        for name in os.listdir(directory) if os.path.isdir(directory) else []:
            path = os.path.join(directory, name)
            self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), path)
            with open(path, "rb") as f:
                found[name] = f.read()
        self.assertEqual(sorted(found), sorted(expected), directory)
        for name, data in expected.items():
            self.assertEqual(found[name], data, name)

    def log(self):
        path = os.path.join(self.sandbox.data_dir, "submit.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


class HostileFiles(HostileCase):
    def test_deep_json_is_unreadable_not_fatal(self):
        # As the annotation file: read as unreadable, nothing moves.
        dump, files = self.make()
        with open(dump[:-4] + ".extra", "w") as f:
            f.write(DEEP)
        files[LOCAL_ID + ".extra"] = DEEP.encode()
        self.run_client([dump])
        self.assert_files(self.sandbox.crash_dir, files)
        self.assertFalse(os.path.exists(self.pending))

        # As the event file's JSON line, and as the telemetry environment of
        # the ping: the event file stays as it was, the ping is still
        # written, and the report goes on to pending.
        os.unlink(dump[:-4] + ".extra")
        dump, files = self.make(TelemetryClientId="c", TelemetrySessionId="s",
                                TelemetryServerURL="http://127.0.0.1:9",
                                TelemetryEnvironment=DEEP, ServerURL="http://127.0.0.1:9/submit")
        event = os.path.join(self.sandbox.events_dir, LOCAL_ID)
        with open(event, "w") as f:
            f.write("crash.main.3\ncrash\n1765180800\n" + DEEP)
        self.run_client([dump], ORV_WRECKPOST_NO_DELETE_DUMP="1")
        with open(event) as f:
            self.assertEqual(f.read(), "crash.main.3\ncrash\n1765180800\n" + DEEP)
        self.assert_files(self.sandbox.crash_dir, {})
        self.assert_files(self.pending, files)
        pings = os.listdir(self.sandbox.ping_dir)
        self.assertEqual(len(pings), 1)
        with open(os.path.join(self.sandbox.ping_dir, pings[0])) as f:
            json.load(f)

    def test_fifo_or_device_as_minidump_ends_the_run(self):
        # The real client with its real siblings: nothing may block on it.
        for kind in ("fifo", "device"):
            with self.subTest(kind):
                shutil.rmtree(self.sandbox.crash_dir)
                os.mkdir(self.sandbox.crash_dir)
                dump, files = self.make()
                os.unlink(dump)
                if kind == "fifo":
                    os.mkfifo(dump)
                else:
                    os.symlink("/dev/zero", dump)
                del files[LOCAL_ID + ".dmp"]
                self.program = wptest.wreckpost_path()
                self.run_client([dump])
                mode = os.lstat(dump).st_mode
                self.assertTrue(stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISLNK(mode))
                self.assertEqual(sorted(os.listdir(self.sandbox.crash_dir)),
                                 [LOCAL_ID + ".dmp", LOCAL_ID + ".extra"])
                # stack-sifter may have added its verdict; nothing else changed.
                with open(dump[:-4] + ".extra", "rb") as f:
                    annotations = json.load(f)
                annotations.pop("StackTraces", None)
                self.assertEqual(annotations, json.loads(files[LOCAL_ID + ".extra"]))
                self.assertFalse(os.path.exists(self.pending))

        # beaconer handed a FIFO as its ping file refuses it at once.
        fifo = os.path.join(self.sandbox.ping_dir, "ping.json")
        os.mkfifo(fifo)
        result = subprocess.run([os.path.join(wptest.BIN_DIR, "beaconer"), "http://127.0.0.1:9/", fifo],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not a regular file", result.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class HostileServers(HostileCase):
    def test_hostile_answers_fail_the_submission_and_keep_the_report(self):
        cases = (
            # endless: cut at the answer limit, at once
            (answering(b"CrashID=bp-1\n", b"A" * 65536, 0), None,
             "answer longer than 1048576 bytes", 0),
            # 2 bytes/s, never silent: the low-speed rule
            (answering(b"", b"x\n", 1), "3,60", "Timeout was reached", 2),
            # 4 KiB/s for ever, above the low-speed floor: the answer deadline
            (answering(b"CrashID=bp-2\n", b"B" * 512, 0.125), "60,5",
             "no complete answer within 5 s of sending the report", 4),
        )
        for behave, limits, reason, least_seconds in cases:
            with self.subTest(reason):
                server = Server(behave)
                self.addCleanup(server.sock.close)
                dump, files = self.make(ServerURL=server.url)
                seconds = self.run_client([dump], ORV_WRECKPOST_TEST_TIME_LIMITS=limits)
                self.assertGreater(seconds, least_seconds)
                self.assertIn("Crash report submission failed: ", self.log().splitlines()[-1])
                self.assertIn(reason, self.log().splitlines()[-1])
                self.assert_files(self.sandbox.crash_dir, {})
                self.assert_files(self.pending, files)
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, "submitted")))
                shutil.rmtree(self.pending)

    def test_only_http_and_https_are_used(self):
        answer = os.path.join(self.sandbox.root, "answer")
        with open(answer, "w") as f:
            f.write("CrashID=bp-file\n")
        for variable, annotation in (("", "file://" + answer), ("FILE://" + answer, "http://127.0.0.1:9/")):
            with self.subTest(variable or annotation):
                dump, files = self.make(ServerURL=annotation)
                self.run_client([dump], ORV_WRECKPOST_URL=variable)
                self.assert_files(self.pending, files)
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, "submitted")))
        self.assertEqual(self.log().count("Unsupported protocol"), 2, self.log())
        self.assertNotIn("submitted successfully", self.log())

    def test_concurrent_runs_never_delete_each_others_reports(self):
        server = Server(by_name)
        self.addCleanup(server.sock.close)
        rejected, accepted = {}, {}
        dumps = []
        for i in range(10):
            for prefix, kept in (("r-", rejected), ("a-", accepted)):
                dump, files = self.make("%s%02d" % (prefix, i), dump=os.urandom(3000 + i),
                                        ServerURL=server.url)
                # The discarded reports are the oldest: the first a careless
                # prune would take.
                age = 1700000000 + i if prefix == "r-" else 1800000000 + i
                os.utime(dump, (age, age))
                kept.update(files)
                dumps.append(dump)
        env = self.sandbox.env()
        procs = [start(self.program, [dump], env) for dump in dumps]
        deadline = time.monotonic() + 120
        for proc in procs:
            self.check(finish(proc, deadline), os.path.basename(proc.args[1]))
        self.assert_files(self.sandbox.crash_dir, {})
        self.assert_files(self.pending, rejected)
        self.assertEqual(sorted(os.listdir(os.path.join(self.sandbox.data_dir, "submitted"))),
                         sorted("bp-a-%02d.txt" % i for i in range(10)))
        self.assertEqual(self.log().count("submitted successfully"), 20, self.log())


class FileSystemFaults(HostileCase):
    def mount_tmpfs(self, size):
        point = tempfile.mkdtemp(prefix="wp-tmpfs-")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", point],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if mounted.returncode != 0:
            os.rmdir(point)
            print("file system faults not tested: mount failed (%s)" % mounted.stdout.strip())
            self.skipTest("cannot mount a tmpfs: " + mounted.stdout.strip())
        self.addCleanup(os.rmdir, point)
        self.addCleanup(subprocess.run, ["umount", "-l", point])
        return point

    def test_full_crash_data_directory_never_splits_a_report(self):
        small = self.mount_tmpfs("256k")
        data_dir = os.path.join(small, "Crash Reports")
        pending = os.path.join(data_dir, "pending")
        env = {"ORV_WRECKPOST_DATA_DIRECTORY": data_dir, "ORV_WRECKPOST_NO_DELETE_DUMP": "1"}
        # The minidump does not fit; then the minidump fits but its annotation
        # file no longer does; then both fit.
        cases = (("dump too large", 400 * 1024, 10), ("pair too large", 200 * 1024, 100 * 1024),
                 ("fits", 100 * 1024, 10))
        for name, dump_size, padding in cases:
            with self.subTest(name):
                shutil.rmtree(self.sandbox.crash_dir)
                os.mkdir(self.sandbox.crash_dir)
                shutil.rmtree(pending, ignore_errors=True)
                dump, files = self.make(dump=os.urandom(dump_size), Padding="p" * padding)
                self.run_client([dump], **env)
                if name == "fits":
                    self.assert_files(self.sandbox.crash_dir, {})
                    self.assert_files(pending, files)
                else:
                    self.assert_files(self.sandbox.crash_dir, files)
                    self.assert_files(pending, {})

    def test_source_that_cannot_be_removed_leaves_no_copy(self):
        source = self.mount_tmpfs("1m")
        dump, files = self.make(directory=source)
        subprocess.run(["mount", "-o", "remount,ro", source], check=True)
        self.run_client([dump])
        self.assert_files(source, files)
        self.assert_files(self.pending, {})


if __name__ == "__main__":
    unittest.main()
