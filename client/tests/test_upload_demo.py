"""`make demo` without a display: a real crash reaches the crash server, which
walks it, names it and links its crash ping."""
import os
import re
import subprocess
import unittest

import wptest


class DemoTest(unittest.TestCase):
    def test_demo_submits_and_reports(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # Pictures of the dialog too, although the demo's display is private.
        env["DEMO_SCREENSHOTS"] = "1"
        shots = os.path.join(os.path.dirname(wptest.BIN_DIR), "screenshots")
        for name in ("dialog.png", "details.png", "top-crashers.png", "report.png"):
            if os.path.exists(os.path.join(shots, name)):
                os.unlink(os.path.join(shots, name))
        result = subprocess.run([os.path.join(wptest.SOURCE_DIR, "scripts", "demo"),
                                 os.path.dirname(wptest.BIN_DIR)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=300)
        out = result.stdout
        self.assertEqual(result.returncode, 0, out)
        crash_id = re.search(r"^Report page: http://127\.0\.0\.1:\d+/report/(bp-[0-9a-f-]{36}) \(processed\)$",
                             out, re.M)
        self.assertIsNotNone(crash_id, out)
        crash_id = crash_id.group(1)
        self.assertIn("submitted/%s.txt" % crash_id, out)
        self.assertRegex(out, r"\n  true\n  %s\n" % crash_id)
        # The server walked the stack and named the crash by its innermost
        # meaningful frame; the ping arrived and was linked to the report.
        self.assertRegex(out, r"\nSignature: +CrashChainBottom\n")
        self.assertRegex(out, r"\nCrash: +SIGSEGV at 0x10\n")
        self.assertRegex(out, r"\nCrash ping: +received\n")
        # The crashing thread's frames, innermost first, as the client's walk
        # recorded them.
        frames = re.findall(r"^  #\d+ .* (CrashChain\w+)\+0x[0-9a-f]+ +\[(\w+)\]$", out, re.M)
        self.assertEqual([name for name, _ in frames[:3]],
                         ["CrashChainBottom", "CrashChainMiddle", "CrashChainTop"], out)
        self.assertEqual(frames[0][1], "context")
        # A report that failed while the server was down goes out when the
        # application next starts (its pending run needs no display).
        self.assertRegex(out, r"Server down.*\n\[.*\] Crash report submission failed: .*\n"
                              r"pending: \S+\.dmp \S+\.extra \n\n== Server back; the application starts again"
                              r".*\n(?:.*\n)*?crash-demo: running normally.*\n"
                              r"\[.*\] Crash report submitted successfully\npending: \n"
                              r"server reports: 1 before, 2 after\n")
        # A stripped build: unnamed, then named once its debug file is uploaded.
        self.assertRegex(out, r"A shipped \(stripped\) build crashes\n.*\n  crash-demo \w+: symbols not found\n"
                              r"    \(unnamed\) ")
        self.assertRegex(out, r"debuginfo stored, \d+ report\(s\) reprocessing\n  crash-demo \w+: symbols found in "
                              r"store\n    CrashInlineLeaf +crash_inline\.cpp:\d+ +0x[0-9a-f]+  \[inlined\]\n"
                              r"    CrashInlineMiddle +crash_inline\.cpp:\d+ .*\[inlined\]\n    CrashInlineOuter ")
        for name in ("dialog.png", "details.png", "top-crashers.png", "report.png"):
            with open(os.path.join(shots, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)


if __name__ == "__main__":
    unittest.main()
