"""Processing and the other commands against the real binary: a dump that
exhausts the walker's memory or CPU time ends as failed with the reason and
the next report is processed; reprocess, prune, delete, token and the
command-line errors."""
import json
import os
import subprocess
import unittest

from wyserver import BIN_DIR, Server, dump_maker, multipart

WRECKYARD = os.path.join(BIN_DIR, "wreckyard")


def run(*args):
    return subprocess.run([WRECKYARD] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=300)


class Processing(unittest.TestCase):
    def test_hostile_dumps_fail_alone_and_commands(self):
        server = Server("walk_memory_mib = 256\nworkers = 1\n")
        rules = os.path.join(server.data, "signature-rules.txt")
        with open(os.path.join(BIN_DIR, "signature-rules.txt")) as f:
            shipped = f.read()
        with open(rules, "w") as f:
            f.write(shipped)
        with server:
            heavy = dump_maker("heavy", os.path.join(server.root, "heavy.dmp"))
            sample = dump_maker("sample", os.path.join(server.root, "sample.dmp"))
            # The rules file is read again once edited: a broken edit keeps
            # the rules before it, a good one applies to the next report.
            ids = []
            for dump, edit in ((heavy, None), (sample, "prefix (\n"), (sample, "prefix ^app@\n")):
                if edit:
                    with open(rules, "w") as f:
                        f.write(shipped + edit)
                extra = json.dumps({"ProductName": "Demo", "Version": "1"}).encode()
                status, answer = server.post(*multipart([("extra", "e.json", extra),
                                                         ("upload_file_minidump", "d.dmp", dump)]))
                self.assertEqual(status, 200, answer)
                ids.append(answer.split("\n")[0].split("=", 1)[1])
                server.wait_processed(len(ids), timeout=120)
            rows = dict((r[0], r[1:]) for r in server.rows("SELECT crash_id, status, failure_reason, signature FROM reports"))
            self.assertEqual(rows[ids[0]], (2, "the walk ran out of memory (limit 256 MiB)", ""))
            self.assertEqual(rows[ids[1]], (1, "", "app@0x1000"))
            self.assertEqual(rows[ids[2]], (1, "", "app@0x1000 | app@0x1100 | app@0x1200 | app@0x1300"))
            self.assertIsNone(server.proc.poll())
            server.stop()
            self.assertEqual(run("delete", ids.pop(1), "--data", server.data).returncode, 0)

            # Reprocess outside the server, under a tight CPU limit this time,
            # with rules from the data directory that group differently.
            with open(os.path.join(server.data, "wreckyard.conf"), "w") as f:
                f.write("walk_cpu_seconds = 1\nwalk_memory_mib = 16384\n")
            with open(rules, "w") as f:
                f.write("skip-module ^app$\n")
            done = run("reprocess", "--all", "--data", server.data)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("1/2 %s failed: the walk used more than 1 s of CPU time" % ids[0], done.stdout)
            self.assertIn("2/2 %s processed" % ids[1], done.stdout)
            self.assertIn("reprocessed 2 report(s), 1 failed", done.stdout)
            self.assertEqual(server.rows("SELECT signature FROM reports WHERE crash_id = ?", (ids[1],)),
                             [("app@0x1000",)])  # every frame skipped: the top one

            # Tokens, deletion, retention and the errors that exit 2.
            token = run("token", "add", "ci", "--data", server.data)
            self.assertEqual(token.returncode, 0, token.stderr)
            self.assertRegex(token.stdout, r"^wy_[0-9a-f]{48}\n$")
            self.assertEqual(len(server.rows("SELECT hash FROM tokens")[0][0]), 64)
            self.assertEqual(run("token", "add", "ci", "--data", server.data).returncode, 1)
            self.assertEqual(run("delete", ids[0], "--data", server.data).returncode, 0)
            self.assertEqual(len(server.files()), 1)
            self.assertEqual(run("delete", ids[0], "--data", server.data).returncode, 1)
            server.rows("UPDATE reports SET received_at = received_at - 31 * 86400")
            pruned = run("prune", "--data", server.data)
            self.assertIn("removed the raw dumps of 1 report(s)", pruned.stdout)
            self.assertEqual(server.files(), [])
            self.assertEqual(server.rows("SELECT signature, dump_path FROM reports"), [("app@0x1000", "")])
            with open(os.path.join(server.data, "wreckyard.conf"), "a") as f:
                f.write("accept_rate = 2\n")
            for args, says in [(["serve", "--data", server.data], "wreckyard.conf:3: accept_rate must be a number"),
                               (["reprocess", "--data", server.data], "reprocess: choose --all"),
                               (["reprocess", "--since", "yesterday", "--data", server.data], "--since wants"),
                               (["serve", "--listen", "nowhere", "--data", server.data], "--listen wants"),
                               (["process", "--listen", "nowhere", "--data", server.data], "--listen wants"),
                               (["token", "add", "x", "--data", server.data, "--database", "mysql://x"], "--database wants"),
                               (["frobnicate"], "unknown command"), (["delete", "--data", server.data], "expected 1")]:
                result = run(*args)
                self.assertEqual((result.returncode, result.stderr.count("\n")), (2, 1), result.stderr)
                self.assertIn(says, result.stderr)
            helped = run("--help")
            for command in ("serve", "process", "reprocess", "token add", "delete", "prune", "walk"):
                self.assertIn("  " + command, helped.stdout)


if __name__ == "__main__":
    unittest.main()
