"""A debugger nobody here wrote reads crash-demo's minidumps: it must see
the same threads, the same modules and the crashing functions, and its
backtraces must agree with stack-sifter's."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "helpers", "stack-sifter", "tests"))
from sifter_support import CAN_CRASH, NO_CRASH_REASON, CHAIN, SIGNALS, TempDir, crash, extra_path, program, read_json, sift  # noqa: E402

WORKER = ("CrashDemoWorkerWait", "CrashDemoWorkerLoop")


def lldb(dump):
    proc = subprocess.run(
        ["lldb", "--batch", "--no-lldbinit",
         "-o", "target create %s --core %s" % (program("crash-demo"), dump),
         "-o", "thread list", "-o", "image list", "-o", "bt all"],
        capture_output=True, text=True, timeout=300)
    return proc.stdout


def backtraces(out):
    """[[(address, where)] per thread] from the output of `bt all`."""
    text = out[out.rfind("(lldb) bt all"):]
    threads = []
    for line in text.splitlines():
        if re.match(r"^\*? *thread #\d+", line.strip()):
            threads.append([])
        found = re.search(r"frame #\d+: (0x[0-9a-f]+) (\S+)", line)
        if found and threads:
            threads[-1].append((int(found.group(1), 16), found.group(2)))
    return threads


def in_order(needles, haystack):
    rest = iter(haystack)
    return all(n in rest for n in needles)


@unittest.skipIf(shutil.which("lldb") is None, "lldb is not installed (scripts/install-deps installs it)")
@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class LldbReadsOurDumps(unittest.TestCase):
    def test_threads_modules_and_backtraces_agree(self):
        with TempDir() as d:
            for kind, signal in SIGNALS.items():
                with self.subTest(kind=kind):
                    proc, dump = crash(kind, d, "--no-report")
                    self.assertIsNotNone(dump, proc.stderr)
                    self.assertEqual(sift(dump, "--full").returncode, 0)
                    ours = read_json(extra_path(dump))["StackTraces"]
                    out = lldb(dump)

                    threads = re.findall(r"thread #\d+: tid = (\d+),[^\n]*?(?:stop reason = signal (\w+))?$", out,
                                         re.M)
                    self.assertEqual(threads, [(str(t["thread_id"]), signal if t["index"] == 0 else "")
                                               for t in ours["threads"]], out)
                    self.assertEqual(ours["crash_info"]["crashing_thread"], 0)

                    theirs = set()
                    for uuid, base, path in re.findall(r"^\[\s*\d+\] (\S+) (0x[0-9a-f]+) (\S+)", out, re.M):
                        theirs.add((os.path.basename(path), int(base, 16), uuid.replace("-", "").lower()))
                    mine = {(m["filename"], int(m["base_address"], 16), m["code_id"]) for m in ours["modules"]}
                    self.assertEqual(theirs, mine, out)

                    traces = backtraces(out)
                    self.assertEqual(len(traces), len(ours["threads"]), out)
                    for thread, frames in zip(ours["threads"], traces):
                        ips = [int(f["ip"], 16) for f in thread["frames"]]
                        theirs_ips = [a for a, _ in frames]
                        # Scanning may add stale frames, but every frame the
                        # debugger found is among ours, in order.
                        self.assertTrue(in_order(theirs_ips, ips), (theirs_ips, ips))
                        wanted = CHAIN if thread["index"] == 0 else WORKER
                        names = [re.sub(r"^crash-demo`(::)?", "", w) for _, w in frames]
                        self.assertTrue(in_order(wanted, [re.split(r"[(\s]", n)[0] for n in names]), frames)
                    if kind != "abort":
                        # Found through frame pointers: exactly the debugger's
                        # frames up to main.
                        crashed = [a for a, _ in traces[0]]
                        upto = next(i for i, (_, w) in enumerate(traces[0]) if w.startswith("crash-demo`main"))
                        self.assertEqual(crashed[:upto + 1],
                                         [int(f["ip"], 16) for f in ours["threads"][0]["frames"][:upto + 1]])


if __name__ == "__main__":
    unittest.main()
