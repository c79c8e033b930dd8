"""Symbols for a shipped build, end to end: a stripped crash-demo crashes
through wreckpost to a real wreckyard, its frames stay unnamed until the
debug file is uploaded, then the report is walked again by itself and names
every frame (inlined calls too) as LLDB does with the same debug file; gdb
fetches the file from the server as from a debuginfod server; a local
debuginfod serves what the store lacks, and one that never answers costs a
single time-out, remembered for the next report."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from symbols_support import (Debuginfod, build_id, crash_env, crashing_frames, get_json, lldb_frames, module_entry,
                             program, stripped_demo, wait_for)

sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "client", "tests"))
import wptest  # noqa: E402
from wyserver import Server, multipart  # noqa: E402

WRECKYARD = program("wreckyard")
INLINED = [("CrashInlineLeaf", "crash_inline.cpp", True), ("CrashInlineMiddle", "crash_inline.cpp", True),
           ("CrashInlineOuter", "crash_inline.cpp", False), ("CrashChainBottom", "crash_chain.cpp", False)]


def run(*args, env=None):
    return subprocess.run([WRECKYARD] + list(args), capture_output=True, text=True, timeout=300, env=env)


def report_of(server):
    crash_id = server.rows("SELECT crash_id FROM reports")[0][0]
    return get_json("%s/api/report/%s" % (server.url, crash_id)), crash_id


def crash_dump(exe, directory):
    """A dump of exe crashing in its inlined functions, without the client."""
    before = set(os.listdir(directory))
    subprocess.run([exe, "--crash=inline", "--dump-dir=" + directory, "--no-report"], capture_output=True,
                   env=crash_env(), timeout=120)
    made = [n for n in set(os.listdir(directory)) - before if n.endswith(".dmp")]
    with open(os.path.join(directory, made[0]), "rb") as f:
        return f.read()


def submit(server, dump):
    extra = b'{"ProductName": "CrashDemo", "Version": "1.0"}'
    status, answer = server.post(*multipart([("extra", "e.json", extra), ("upload_file_minidump", "d.dmp", dump)]))
    assert status == 200, answer


@unittest.skipUnless(os.access(wptest.wreckpost_path(), os.X_OK), "wreckpost is not built")
class StrippedBuild(unittest.TestCase):
    def test_upload_names_the_waiting_report_as_lldb_does_and_gdb_fetches_it(self):
        with wptest.Sandbox() as sb, Server("workers = 1\n") as server:
            exe, debug = stripped_demo(server.root)
            token = run("token", "add", "ci", "--data", server.data).stdout.strip()
            env = sb.env()
            env["ASAN_OPTIONS"] = crash_env()["ASAN_OPTIONS"]  # the demo's own handler sees the fault
            proc = subprocess.run([exe, "--crash=inline", "--dump-dir=" + sb.crash_dir, "--wait-report",
                                   "--server-url=" + server.url + "/submit"], env=env, capture_output=True,
                                  text=True, timeout=300)
            self.assertEqual(proc.returncode, -11, proc.stderr)
            wait_for(lambda: server.rows("SELECT count(*) FROM reports WHERE status != 0")[0][0], 120)
            report, crash_id = report_of(server)
            build = build_id(exe)
            unnamed = crashing_frames(report)
            self.assertGreaterEqual(len(unnamed), 4, report)
            self.assertEqual({f[0] for f in unnamed}, {None})
            self.assertEqual((module_entry(report)["symbol_state"], module_entry(report)["code_id"]), ("not found", build))
            wanted = get_json(server.url + "/api/symbols/missing")["missing"]
            self.assertIn({"module": "crash-demo", "build_id": build, "reports": 1, "state": "not found"},
                          [{k: w[k] for k in ("module", "build_id", "reports", "state")} for w in wanted])

            # Refused: no token, and a file without a build id.
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(urllib.request.Request(server.url + "/api/symbols?name=x", data=b"x"), timeout=30)
            self.assertEqual(refused.exception.code, 401)
            anonymous = os.path.join(server.root, "anonymous.debug")
            subprocess.run(["objcopy", "--remove-section=.note.gnu.build-id", debug, anonymous], check=True)
            no_id = run("upload-symbols", "--url", server.url, "--token", token, anonymous)
            self.assertEqual(no_id.returncode, 1)
            self.assertIn("422 anonymous.debug: the file has no GNU build id", no_id.stderr)

            uploaded = run("upload-symbols", "--url", server.url, "--token", token, debug)
            self.assertEqual(uploaded.returncode, 0, uploaded.stderr)
            self.assertIn("crash-demo %s debuginfo stored, 1 report(s) reprocessing" % build, uploaded.stdout)
            again = run("upload-symbols", "--url", server.url, "--token", token, debug)
            self.assertIn("already stored", again.stdout)

            # Walked again by itself: names, files and lines as LLDB has them.
            wait_for(lambda: module_entry(report_of(server)[0])["symbol_state"] == "found in store", 120)
            report, _ = report_of(server)
            named = crashing_frames(report)
            dump = os.path.join(server.root, "report.dmp")
            request = urllib.request.Request("%s/report/%s/dump" % (server.url, crash_id),
                                             headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(request, timeout=30) as answer, open(dump, "wb") as f:
                f.write(answer.read())
            reference, said = lldb_frames(exe, debug, dump)
            self.assertGreaterEqual(len(reference), 7, said)
            self.assertEqual(named, reference)
            self.assertEqual([(f[0], f[1], f[3]) for f in named[:4]], INLINED)
            self.assertTrue(report["signature"].startswith("CrashInlineLeaf"), report["signature"])
            listed = get_json(server.url + "/api/symbols")["symbols"]
            self.assertEqual([(s["module"], s["build_id"], s["kind"], s["reports"], s["size"]) for s in listed],
                             [("crash-demo", build, "debuginfo", 1, os.path.getsize(debug))])
            self.assertNotIn(build, [w["build_id"] for w in get_json(server.url + "/api/symbols/missing")["missing"]])
            with urllib.request.urlopen(server.url + "/report/" + crash_id, timeout=30) as page:
                html = page.read().decode()
            self.assertIn("found in store", html)
            self.assertIn("inlined", html)

            # A debugger gets the same file from the server.
            cache = os.path.join(server.root, "gdb-cache")
            env = dict(os.environ, DEBUGINFOD_URLS=server.url, DEBUGINFOD_CACHE_PATH=cache)
            gdb = subprocess.run(["gdb", "--batch", "-nx", "-iex", "set debuginfod enabled on",
                                  "-ex", "info line CrashInlineOuter", exe], capture_output=True, text=True,
                                 env=env, timeout=300)
            self.assertIn("crash_inline.cpp", gdb.stdout, gdb.stdout + gdb.stderr)
            with open(os.path.join(cache, build, "debuginfo"), "rb") as fetched, open(debug, "rb") as original:
                self.assertEqual(fetched.read(), original.read())


class OnlyInTheStore(unittest.TestCase):
    def test_a_module_gone_from_disk_unwinds_and_is_named_from_the_stored_binary(self):
        root = self.enterContext(tempfile.TemporaryDirectory(prefix="symbols-test-"))
        app = os.path.join(root, "gone")
        os.makedirs(app)
        exe = os.path.join(app, "crash-demo")
        shutil.copy(program("crash-demo-nofp"), exe)  # only call-frame information unwinds it
        dump = os.path.join(root, "gone.dmp")
        with open(dump, "wb") as f:
            f.write(crash_dump(exe, root))
        data = os.path.join(root, "yard")
        os.makedirs(data)
        self.assertEqual(run("upload-symbols", "--data", data, exe).returncode, 0)
        shutil.rmtree(app)
        walked = json.loads(run("walk", dump, "--symbols", os.path.join(data, "symbols")).stdout)
        report = {"processed": walked}
        self.assertEqual(module_entry(report)["symbol_state"], "found in store")
        frames = [t for t in walked["threads"] if t["index"] == walked["crash_info"]["crashing_thread"]][0]["frames"]
        self.assertEqual([(f.get("function"), f["found_by"]) for f in frames[3:6]],
                         [("CrashChainBottom", "cfi"), ("CrashChainMiddle", "cfi"), ("CrashChainTop", "cfi")])


class FetchedByDebuginfod(unittest.TestCase):
    def test_local_server_names_frames_and_a_stopped_or_silent_one_fails_within_the_time_out(self):
        root = self.enterContext(tempfile.TemporaryDirectory(prefix="symbols-test-"))
        exe, debug = stripped_demo(root)
        build = build_id(exe)
        dump = crash_dump(exe, root)
        served = Debuginfod(os.path.dirname(debug), root)
        try:
            served.wait_serves(build)
            with Server("workers = 1\ndebuginfod_urls = %s\n" % served.url) as server:
                submit(server, dump)
                server.wait_processed(1, timeout=120)
                report, _ = report_of(server)
                self.assertEqual(module_entry(report)["symbol_state"], "found by debuginfod")
                self.assertEqual([(f[0], f[1], f[3]) for f in crashing_frames(report)[:4]], INLINED)
        finally:
            served.stop()
        # The same server stopped: refused at once, said so.
        with Server("workers = 1\ndebuginfod_urls = %s\n" % served.url) as server:
            submit(server, dump)
            server.wait_processed(1, timeout=120)
            self.assertEqual(module_entry(report_of(server)[0])["symbol_state"], "fetch failed: connection refused")

        # A server that takes the connection and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        accepted = []

        def take():
            try:
                while True:
                    accepted.append(silent.accept())
            except OSError:  # closed at the end
                pass
        threading.Thread(target=take, daemon=True).start()
        url = "http://127.0.0.1:%d" % silent.getsockname()[1]
        try:
            with Server("workers = 1\ndebuginfod_urls = %s\ndebuginfod_timeout_seconds = 2\n" % url) as server:
                submit(server, dump)
                server.wait_processed(1, timeout=120)
                report, _ = report_of(server)
                self.assertEqual(module_entry(report)["symbol_state"], "fetch failed: no answer within 2 s")
                self.assertEqual({f[0] for f in crashing_frames(report)}, {None})
                asked = len(accepted)
                self.assertGreater(asked, 0)
                # The next report of that build waits for nobody.
                submit(server, dump)
                server.wait_processed(2, timeout=120)
                states = {module_entry(get_json("%s/api/report/%s" % (server.url, r[0])))["symbol_state"]
                          for r in server.rows("SELECT crash_id FROM reports")}
                self.assertEqual(states, {"fetch failed: no answer within 2 s"})
                self.assertEqual(len(accepted), asked)
                # Stored straight into the data directory: the waiting reports are walked there and then.
                stored = run("upload-symbols", "--data", server.data, debug)
                self.assertEqual(stored.returncode, 0, stored.stderr)
                self.assertIn("reprocessed 2 of 2 waiting report(s)", stored.stdout)
                states = {module_entry(get_json("%s/api/report/%s" % (server.url, r[0])))["symbol_state"]
                          for r in server.rows("SELECT crash_id FROM reports")}
                self.assertEqual(states, {"found in store"})
        finally:
            for connection, _ in accepted:
                connection.close()
            silent.close()


class BuildIntegration(unittest.TestCase):
    def test_the_packages_cmake_function_uploads_what_names_the_shipped_build(self):
        build_dir = os.path.dirname(os.path.dirname(WRECKYARD))
        sanitized = os.environ.get("WP_SANITIZE") == "1"
        with Server("workers = 1\n") as server:
            prefix, tree = os.path.join(server.root, "prefix"), os.path.join(server.root, "example")
            subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, capture_output=True)
            token = run("token", "add", "ci", "--data", server.data).stdout.strip()
            subprocess.run(["cmake", "-S", os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "examples"),
                            "-B", tree, "-DCMAKE_PREFIX_PATH=" + prefix, "-DWRECKYARD_URL=" + server.url,
                            "-DCMAKE_C_FLAGS=" + ("-fsanitize=address" if sanitized else "")],
                           check=True, capture_output=True)
            built = subprocess.run(["cmake", "--build", tree], env=dict(os.environ, WRECKYARD_TOKEN=token),
                                   capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            exe = os.path.join(tree, "crash_reports")
            sections = subprocess.run(["readelf", "-S", exe], capture_output=True, text=True).stdout
            self.assertNotIn(".symtab", sections)
            self.assertIn(".gnu_debuglink", sections)
            listed = get_json(server.url + "/api/symbols")["symbols"]
            self.assertEqual([(s["module"], s["build_id"], s["kind"]) for s in listed],
                             [("crash_reports", build_id(exe), "debuginfo")])

            # Its crash, sent as the client would, is named from the upload.
            env = dict(crash_env(), ORV_WRECKPOST_AUTO_SUBMIT="")
            subprocess.run([exe, "http://127.0.0.1:1/submit", server.root], env=env, capture_output=True, timeout=120)
            dumps = [n for n in os.listdir(server.root) if n.endswith(".dmp")]
            self.assertEqual(len(dumps), 1)
            with open(os.path.join(server.root, dumps[0]), "rb") as f:
                submit(server, f.read())
            server.wait_processed(1, timeout=120)
            report, _ = report_of(server)
            self.assertEqual(module_entry(report, "crash_reports")["symbol_state"], "found in store")
            self.assertEqual([f[:2] for f in crashing_frames(report, "crash_reports")][:2],
                             [("divide", "crash_reports.c"), ("main", "crash_reports.c")])


if __name__ == "__main__":
    unittest.main()
