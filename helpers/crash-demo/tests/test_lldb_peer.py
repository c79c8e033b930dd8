"""A debugger nobody here wrote reads crash-demo's minidumps: it must see
the same crashing thread, the same modules and the crashing functions."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "helpers", "stack-sifter", "tests"))
from sifter_support import CHAIN, SIGNALS, TempDir, crash, extra_path, program, read_json, sift  # noqa: E402


def lldb(dump):
    proc = subprocess.run(
        ["lldb", "--batch", "--no-lldbinit",
         "-o", "target create %s --core %s" % (program("crash-demo"), dump),
         "-o", "thread list", "-o", "image list", "-o", "bt"],
        capture_output=True, text=True, timeout=300)
    return proc.stdout


@unittest.skipIf(shutil.which("lldb") is None, "lldb is not installed (scripts/install-deps installs it)")
class LldbReadsOurDumps(unittest.TestCase):
    def test_thread_modules_and_backtrace_agree(self):
        with TempDir() as d:
            for kind, signal in SIGNALS.items():
                with self.subTest(kind=kind):
                    proc, dump = crash(kind, d, "--no-report")
                    self.assertIsNotNone(dump, proc.stderr)
                    self.assertEqual(sift(dump).returncode, 0)
                    ours = read_json(extra_path(dump))["StackTraces"]
                    crashed = ours["threads"][0]
                    out = lldb(dump)

                    threads = re.findall(r"thread #\d+: tid = (\d+),.*stop reason = signal (\w+)", out)
                    self.assertEqual(threads, [(str(crashed["thread_id"]), signal)], out)

                    theirs = set()
                    for uuid, base, path in re.findall(r"^\[\s*\d+\] (\S+) (0x[0-9a-f]+) (\S+)", out, re.M):
                        theirs.add((os.path.basename(path), int(base, 16), uuid.replace("-", "").lower()))
                    mine = {(m["filename"], int(m["base_address"], 16), m["code_id"]) for m in ours["modules"]}
                    self.assertEqual(theirs, mine, out)

                    backtrace = out[out.rfind("(lldb) bt"):]
                    for name in CHAIN:
                        self.assertRegex(backtrace, r"crash-demo`(::)?%s\b" % name)
                    # Up to main, its frames are ours, address for address.
                    addresses = re.findall(r"frame #\d+: (0x[0-9a-f]+) (\S+)", backtrace)
                    upto = next(i for i, (_, where) in enumerate(addresses) if where.startswith("crash-demo`main"))
                    ours_ips = [int(f["ip"], 16) for f in crashed["frames"]]
                    theirs_ips = [int(a, 16) for a, _ in addresses]
                    if kind != "abort":
                        # Found through frame pointers: the same frames exactly.
                        self.assertEqual(theirs_ips[:upto + 1], ours_ips[:upto + 1], out)
                    # Scanning may add stale frames (abort starts in libc,
                    # which keeps no frame pointers), but every frame the
                    # debugger found is among ours, in order.
                    rest = iter(ours_ips)
                    self.assertTrue(all(ip in rest for ip in theirs_ips), (theirs_ips, ours_ips))


if __name__ == "__main__":
    unittest.main()
