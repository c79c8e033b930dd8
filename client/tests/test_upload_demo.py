"""`make demo` without a display: a real crash reaches the collector, with its
stack trace printed from the crash ping."""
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
        for name in ("dialog.png", "details.png"):
            if os.path.exists(os.path.join(shots, name)):
                os.unlink(os.path.join(shots, name))
        result = subprocess.run([os.path.join(wptest.SOURCE_DIR, "scripts", "demo"),
                                 os.path.dirname(wptest.BIN_DIR)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=300)
        out = result.stdout
        self.assertEqual(result.returncode, 0, out)
        crash_id = re.search(r"^report (bp-[0-9a-f-]{36}): POST /submit", out, re.M)
        self.assertIsNotNone(crash_id, out)
        crash_id = crash_id.group(1)
        self.assertIn("submitted/%s.txt" % crash_id, out)
        self.assertRegex(out, r"\n  true\n  %s\n" % crash_id)
        self.assertRegex(out, r"field upload_file_minidump +file [0-9a-f-]{36}\.dmp .* \d+ bytes")
        self.assertIn('ProductName = "CrashDemo"', out)
        # The crashing thread's frames, innermost first, named as the ping
        # carried them.
        frames = re.findall(r"^  #\d+ .* (CrashChain\w+)\+0x[0-9a-f]+ +\[(\w+)\]$", out, re.M)
        self.assertEqual([name for name, _ in frames[:3]],
                         ["CrashChainBottom", "CrashChainMiddle", "CrashChainTop"], out)
        self.assertEqual(frames[0][1], "context")
        self.assertIn("from the crash ping the collector received", out)
        # The ping carries the identifier that the crash event file records.
        ping = re.search(r"^ping ([0-9a-f-]{36}): type 'crash'", out, re.M)
        self.assertIsNotNone(ping, out)
        self.assertIn('"CrashPingUUID":"%s"' % ping.group(1), out)
        # A report that failed while the collector was down goes out when
        # the application next starts (its pending run needs no display).
        self.assertRegex(out, r"Collector down.*\n\[.*\] Crash report submission failed: .*\n"
                              r"pending: \S+\.dmp \S+\.extra \n\n== Collector back; the application starts again"
                              r".*\n(?:.*\n)*?crash-demo: running normally.*\n"
                              r"\[.*\] Crash report submitted successfully\npending: \n"
                              r"collector reports: 1 before, 2 after\n")
        for name in ("dialog.png", "details.png"):
            with open(os.path.join(shots, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)


if __name__ == "__main__":
    unittest.main()
