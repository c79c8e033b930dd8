"""A debugger nobody here wrote reads crash-demo's minidumps: it must see
the same threads and modules, and stack-sifter's frames must be its
backtraces exactly, for every crash kind of both builds."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("WP_SOURCE_DIR", "../../.."), "helpers", "stack-sifter", "tests"))
from sifter_support import (ALL_KINDS, BUILDS, CAN_CRASH, NO_CRASH_REASON, CHAIN, TempDir, crash, extra_path,  # noqa: E402
                            program, read_json, sift, symbols)

WORKER = ("CrashDemoWorkerWait", "CrashDemoWorkerLoop")
# Where each thread's stack begins: the debugger stops there too.
OUTERMOST = ("_start", "__clone3")


def lldb(build, dump):
    proc = subprocess.run(
        ["lldb", "--batch", "--no-lldbinit",
         "-o", "target create %s --core %s" % (program(build), dump),
         "-o", "thread list", "-o", "image list", "-o", "bt all"],
        capture_output=True, text=True, timeout=300)
    return proc.stdout


def backtraces(out):
    """[[(address, module)] per thread] from the output of `bt all`.

    With a C library debug file installed the debugger also shows a call
    its DWARF says was inlined as a frame of its own, under the same
    function name as the frame it sits in; stack-sifter lists the frames on
    the stack, so those are left out."""
    text = out[out.rfind("(lldb) bt all"):]
    threads, previous = [], None
    for line in text.splitlines():
        if re.match(r"^\*? *thread #\d+", line.strip()):
            threads.append([])
            previous = None
        found = re.search(r"frame #\d+: (0x[0-9a-f]+) ([^`\s]+)`([^(\s]+)", line)
        if found and threads:
            where = (found.group(2), found.group(3))
            if where != previous:
                threads[-1].append((int(found.group(1), 16), found.group(2)))
            previous = where
    return threads


def consecutive(needles, haystack):
    n = len(needles)
    return any(tuple(haystack[i:i + n]) == tuple(needles) for i in range(len(haystack) - n + 1))


@unittest.skipIf(shutil.which("lldb") is None, "lldb is not installed (scripts/install-deps installs it)")
@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class LldbReadsOurDumps(unittest.TestCase):
    def test_threads_modules_and_every_frame_agree(self):
        with TempDir() as d:
            for build in BUILDS:
                names = symbols(program(build), demangle=True)
                for kind, signal in ALL_KINDS.items():
                    with self.subTest(build=build, kind=kind):
                        self.check(build, kind, signal, names, d)

    def check(self, build, kind, signal, names, d):
        proc, dump = crash(kind, d, "--no-report", demo=program(build))
        self.assertIsNotNone(dump, proc.stderr)
        result = sift(dump, "--full")
        self.assertEqual(result.returncode, 0, result.stderr)
        ours = read_json(extra_path(dump))["StackTraces"]
        self.assertEqual(ours["status"], "OK")
        self.assertEqual(ours["crash_info"]["crashing_thread"], 0)
        out = lldb(build, dump)

        threads = re.findall(r"thread #\d+: tid = (\d+),[^\n]*?(?:stop reason = signal (\w+))?$", out, re.M)
        self.assertEqual(threads, [(str(t["thread_id"]), signal if t["index"] == 0 else "")
                                   for t in ours["threads"]], out)
        theirs = set()
        for uuid, base, path in re.findall(r"^\[\s*\d+\] (\S+) (0x[0-9a-f]+) (\S+)", out, re.M):
            theirs.add((os.path.basename(path), int(base, 16), uuid.replace("-", "").lower()))
        modules = ours["modules"]
        self.assertEqual(theirs, {(m["filename"], int(m["base_address"], 16), m["code_id"]) for m in modules}, out)

        traces = backtraces(out)
        self.assertEqual(len(traces), len(ours["threads"]), out)
        named = []
        for thread, frames in zip(ours["threads"], traces):
            # Frame for frame: same module and offset, nothing more or less.
            mine = [(modules[f["module_index"]]["filename"], int(f["ip"], 16)) if "module_index" in f
                    else ("?", int(f["ip"], 16)) for f in thread["frames"]]
            self.assertEqual(mine, [(module, address) for address, module in frames], out)
            # Every module's file is here: the first frame is the context,
            # the callers all come from call-frame information.
            self.assertEqual([f["found_by"] for f in thread["frames"]],
                             ["context"] + ["cfi"] * (len(thread["frames"]) - 1))
            # Parts of a function the compiler moved away keep its name.
            functions = [re.sub(r"\.(cold|part\.\d+)$", "", f.get("function", "")) for f in thread["frames"]]
            self.assertIn(functions[-1], OUTERMOST)
            named.append(functions)
            # The program's own frames are named as nm names them, at the
            # offset from the function's start.
            for f in thread["frames"]:
                if modules[f["module_index"]]["filename"] != build:
                    continue
                offset = int(f["module_offset"], 16)
                start, end = names[f["function"]]
                self.assertEqual(offset - int(f["function_offset"], 16), start, f)
                self.assertTrue(start <= offset <= end, f)
        crashed = named[0]
        self.assertTrue(consecutive(CHAIN, crashed), crashed)
        self.assertTrue(any(consecutive(WORKER, functions) for functions in named[1:]), named)
        if kind == "libc":
            # The fault is in the C library (behind the sanitizer's wrapper
            # in a sanitizer build), called from the chain.
            own = [modules[f["module_index"]]["filename"] == build for f in ours["threads"][0]["frames"]]
            first = own.index(True)
            self.assertGreaterEqual(first, 1)
            self.assertEqual(crashed[first], CHAIN[0])
        if kind == "thread":
            self.assertEqual(crashed[:4], list(CHAIN) + ["CrashChainThread"])
            self.assertEqual(crashed[-2:], ["start_thread", "__clone3"])
            # The main thread waits for it.
            self.assertTrue(any(consecutive(("RunCrashChain(CrashKind)", "main"), functions)
                                for functions in named[1:]), named)


if __name__ == "__main__":
    unittest.main()
