"""End to end: crash-demo really crashes, starts wreckpost, which runs
stack-sifter, sends the crash ping and submits the report to the local
collector."""
import json
import os
import subprocess
import sys
import unittest

SOURCE = os.environ.get("WP_SOURCE_DIR", "../../..")
sys.path.insert(0, os.path.join(SOURCE, "client", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "collector"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "stack-sifter", "tests"))
import wptest  # noqa: E402
from collector_control import Collector  # noqa: E402
from sifter_support import CAN_CRASH, NO_CRASH_REASON, CHAIN, crash_env, program, symbols, wait_for  # noqa: E402


def chain_functions(traces):
    """Names of crash-demo's functions on the crashing thread, innermost first."""
    table = symbols(program("crash-demo"))
    demo = [i for i, m in enumerate(traces["modules"]) if m["filename"] == "crash-demo"]
    names = []
    for frame in traces["threads"][0]["frames"]:
        if demo and frame.get("module_index") == demo[0]:
            offset = int(frame["module_offset"], 16)
            names += [n for n, (start, end) in table.items() if start <= offset < end]
    return names


@unittest.skipUnless(os.access(wptest.wreckpost_path(), os.X_OK), "wreckpost is not built")
@unittest.skipUnless(CAN_CRASH, NO_CRASH_REASON)
class CrashReachesTheCollector(unittest.TestCase):
    def test_report_ping_and_event_file_of_a_real_crash(self):
        with wptest.Sandbox() as sb, Collector(os.path.join(sb.root, "store")) as server:
            env = sb.env(ORV_WRECKPOST_NO_DELETE_DUMP="1")
            env["ASAN_OPTIONS"] = crash_env()["ASAN_OPTIONS"]
            proc = subprocess.run(
                [program("crash-demo"), "--crash=segv", "--dump-dir=" + sb.crash_dir, "--server-url=" + server.url,
                 "--telemetry-url=" + server.base_url, "--wait-report"],
                env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual(proc.returncode, -11, proc.stderr)

            reports = wait_for(server.reports)
            self.assertEqual(len(reports), 1, proc.stderr)
            pings = wait_for(server.pings)
            self.assertEqual(len(pings), 1, proc.stderr)

            # The report travels without the traces (the client strips them).
            with open(os.path.join(reports[0], "extra.json")) as f:
                extra = json.load(f)
            self.assertEqual(extra["ProductName"], "CrashDemo")
            self.assertNotIn("StackTraces", extra)
            self.assertNotIn("TelemetryClientId", extra)

            # The minidump arrives exactly as written (kept in pending).
            local_id = [n for n in os.listdir(os.path.join(sb.data_dir, "pending")) if n.endswith(".dmp")]
            self.assertEqual(len(local_id), 1)
            with open(os.path.join(sb.data_dir, "pending", local_id[0]), "rb") as f:
                written = f.read()
            with open(os.path.join(reports[0], "upload_file_minidump"), "rb") as f:
                self.assertEqual(f.read(), written)
            self.assertEqual(written[:4], b"MDMP")

            # The crash event file and the ping carry the same traces.
            with open(os.path.join(sb.events_dir, local_id[0][:-4])) as f:
                lines = f.read().split("\n", 3)
            self.assertEqual(lines[:2], ["crash.main.3", "crash"])
            event_traces = json.loads(lines[3])["StackTraces"]
            with open(pings[0]) as f:
                ping = json.load(f)
            self.assertEqual(ping["payload"]["crashId"], local_id[0][:-4])
            self.assertEqual(ping["payload"]["stackTraces"], event_traces)
            self.assertEqual(event_traces["status"], "OK")
            self.assertEqual(event_traces["crash_info"]["reason"], "SIGSEGV")
            self.assertEqual(chain_functions(event_traces)[:3], list(CHAIN))
            # The names stack-sifter gave the frames travel with them.
            named = [f.get("function") for f in event_traces["threads"][0]["frames"]]
            self.assertEqual(named[:3], list(CHAIN))


if __name__ == "__main__":
    unittest.main()
