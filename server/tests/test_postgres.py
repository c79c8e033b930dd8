"""wreckyard on a PostgreSQL cluster of the test's own: two serve and two
process instances share one database and one dump directory while 8 clients
send 2,000 reports and a worker and a server are killed with SIGKILL; and
SQLite and PostgreSQL give the same answers for the same reports, before and
after a reprocess regroups some of them. Exits 77 (skipped) where PostgreSQL
is not installed."""
import collections
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from opsformat import parse_metrics
from pgcluster import Cluster, missing_reason
from wyserver import BIN_DIR, Server, dump_maker, multipart

WRECKYARD = os.path.join(BIN_DIR, "wreckyard")
CONFIG = "lease_seconds = 3\nworkers = 2\n"


def variants(root):
    """Three real dumps that differ in the crash address: app@0x1010, 0x1020, 0x1030."""
    dump = dump_maker("sample", os.path.join(root, "sample.dmp"))
    ip = struct.pack("<Q", 0x401000)
    assert dump.count(ip) == 1
    return [dump.replace(ip, struct.pack("<Q", 0x401000 + 0x10 * k)) for k in (1, 2, 3)]


class Workers:
    """wreckyard process: workers only."""

    def __init__(self, data, uri, count=2):
        self.proc = subprocess.Popen([WRECKYARD, "process", "--data", data, "--database", uri, "--workers",
                                      str(count), "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("wreckyard: processing with %d worker" % count):
            raise RuntimeError("workers did not start: %r" % line)
        self.url = self.proc.stdout.readline().rsplit(" ", 1)[-1].strip()

    def metrics(self):
        with urllib.request.urlopen(self.url + "metrics", timeout=30) as answer:
            return parse_metrics(answer.read().decode())

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


def send(servers, extra, dump, acknowledged, lock, tries=200):
    """Posts one report until a server acknowledges it, as wreckpost would."""
    body = multipart([("extra", "e.json", json.dumps(extra).encode()), ("upload_file_minidump", "d.dmp", dump)])
    for attempt in range(tries):
        server = servers[attempt % len(servers)]
        try:
            status, answer = server.post(*body, timeout=10)
        except Exception:  # refused, reset, or cut off mid-answer by a kill
            status = 0
        if status == 200:
            with lock:
                acknowledged[answer.split("\n")[0].split("=", 1)[1]] = extra
            return
        time.sleep(0.05)
    raise AssertionError("no server acknowledged %r" % extra)


def api(server, path, **query):
    with urllib.request.urlopen(server.url + path + "?" + urllib.parse.urlencode(query), timeout=30) as answer:
        return json.loads(answer.read())


def without_times(value):
    """The answer with what differs between two runs (times, crash ids) taken out."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items()
                if k not in ("first_seen", "last_seen", "received_at", "since", "until", "crash_id", "url")}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


@unittest.skipIf(missing_reason(), missing_reason())
class Postgres(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster().start()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def rows(self, sql):
        return self.cluster.psql(self.db, sql)

    def test_many_servers_and_workers_lose_nothing_and_count_once(self):
        self.db = "many"
        uri = self.cluster.create_database(self.db)
        root = tempfile.mkdtemp(prefix="wreckyard-pg-")
        data = os.path.join(root, "data")
        dumps = variants(root)
        servers = [Server(CONFIG, data_dir=data, args=["--database", uri]) for _ in range(2)]
        workers = []
        acknowledged, lock = {}, threading.Lock()
        try:
            for s in servers:
                s.start()
            workers = [Workers(data, uri), Workers(data, uri)]

            def client(number):
                for k in range(250):
                    extra = {"ProductName": "Demo", "Version": "1.0" if k % 2 else "2.0", "Client": "%d-%d" % (number, k)}
                    send(servers[number % 2:] + servers[:number % 2], extra, dumps[(number + k) % 3], acknowledged, lock)

            clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
            for c in clients:
                c.start()
            # A worker killed while it holds a report: the lease gives it back.
            victim = workers[0]
            deadline = time.time() + 120
            while not self.rows("SELECT 1 FROM reports WHERE status = 0 AND claim_owner LIKE '%%:%d:%%'"
                                % victim.proc.pid):
                self.assertLess(time.time(), deadline, "the first worker never held a report")
            victim.stop(signal.SIGKILL)
            killed_at = int(time.time())
            held = self.rows("SELECT crash_id FROM reports WHERE status = 0 AND claim_owner LIKE '%%:%d:%%'"
                             % victim.proc.pid)
            # Its reports go to the live worker when the lease runs out; only
            # then does a replacement start (whose start would free them at once).
            while self.rows("SELECT 1 FROM reports WHERE claim_owner LIKE '%%:%d:%%'" % victim.proc.pid):
                self.assertLess(time.time(), deadline, "the dead worker's reports were never taken over")
                time.sleep(0.1)
            workers.append(Workers(data, uri))
            # A server killed while uploads are in flight, then started again.
            while len(acknowledged) < 1000:
                self.assertLess(time.time(), deadline, "1000 reports not acknowledged in time")
                time.sleep(0.01)
            servers[0].kill()
            servers[0].start()
            for c in clients:
                c.join(timeout=300)
                self.assertFalse(c.is_alive())
            deadline = time.time() + 400
            while self.rows("SELECT count(*) FROM reports WHERE status = 0")[0][0] != "0":
                self.assertLess(time.time(), deadline, "reports left unprocessed")
                time.sleep(0.2)

            # A worker's own /metrics tell what it did.
            seen = workers[1].metrics()
            self.assertGreater(seen[("wreckyard_reports_processed_total", ())], 0)
            self.assertEqual(seen[("wreckyard_queue_depth", ())], 0)
            rows = self.rows("SELECT crash_id, status, attempts, signature, version, dump_path, processed_at"
                             " FROM reports")
            ids = [r[0] for r in rows]
            self.assertEqual(len(acknowledged), 2000)
            self.assertEqual(len(ids), len(set(ids)))
            self.assertTrue(set(acknowledged) <= set(ids))
            self.assertLessEqual(len(ids) - 2000, 8)  # answers cut off by the kill: stored, sent again
            self.assertEqual({r[1] for r in rows}, {"1"})
            # Exactly the reports the dead worker held were taken twice.
            self.assertTrue(held)
            # (Or finished by the statement the dead worker had already sent.)
            finished_by_victim = {r[0] for r in rows if r[2] == "1" and int(r[6]) <= killed_at}
            self.assertEqual(sorted(r[0] for r in rows if r[2] != "1"),
                             sorted(h[0] for h in held if h[0] not in finished_by_victim))
            self.assertTrue(all(os.path.getsize(os.path.join(data, r[5])) == len(dumps[0]) for r in rows))

            # The top-crashers twin counts what is stored, each report once.
            stored = collections.Counter((r[4], r[3]) for r in rows)
            sent = collections.Counter((extra["Version"], "app@0x10%d0" % (1 + (int(extra["Client"].split("-")[0]) +
                                        int(extra["Client"].split("-")[1])) % 3)) for extra in acknowledged.values())
            for version in ("1.0", "2.0"):
                view = api(servers[1], "/api/topcrashers", product="Demo", version=version)
                counts = {c["signature"]: c["count"] for c in view["crashers"]}
                self.assertEqual(counts, {s: n for (v, s), n in stored.items() if v == version})
                for (v, s), n in sent.items():
                    if v == version:
                        self.assertLessEqual(n, counts[s])
                self.assertAlmostEqual(sum(c["share"] for c in view["crashers"]), 1.0)
            self.assertEqual(sum(sent.values()), 2000)
            self.assertEqual(self.rows("SELECT sum(reports) FROM signature_counts")[0][0], str(len(ids)))
        finally:
            for w in workers:
                w.stop()
            for s in servers:
                s.__exit__(None, None, None)
            shutil.rmtree(root, ignore_errors=True)

    def test_sqlite_and_postgresql_answer_alike(self):
        self.db = "twin"
        uri = self.cluster.create_database(self.db)
        root = tempfile.mkdtemp(prefix="wreckyard-pg-")
        dumps = variants(root)
        lite = Server(CONFIG)
        post = Server(CONFIG, args=["--database", uri, "--workers", "2"])  # serve processes when asked
        try:
            lite.start()
            post.start()
            for server in (lite, post):
                acknowledged, lock = {}, threading.Lock()
                for k in range(30):
                    extra = {"ProductName": "Demo" if k % 5 else "Other", "Version": "1.%d" % (k % 3), "n": str(k)}
                    send([server], extra, dumps[(k // 3) % 3], acknowledged, lock)

            def answers():
                for server in (lite, post):
                    deadline = time.time() + 60
                    while any(r["status"] != "processed" for r in api(server, "/api/search", limit=100)["results"]):
                        self.assertLess(time.time(), deadline, "not processed in time")
                        time.sleep(0.2)
                views = [{"top": api(s, "/api/topcrashers"), "v1": api(s, "/api/topcrashers", version="1.1"),
                          "other": api(s, "/api/topcrashers", product="Other", version="1.0")} for s in (lite, post)]
                for s, view in zip((lite, post), views):
                    view["signatures"] = [api(s, "/api/signature", s=c["signature"], product="Demo", days=7,
                                              version=view["top"]["filter"]["version"])
                                          for c in view["top"]["crashers"]]
                return [without_times(v) for v in views]

            before = answers()
            self.assertEqual(before[0], before[1])
            self.assertEqual(len(before[0]["top"]["crashers"]), 3)

            # Reprocessing moves reports between signatures: the counts follow.
            moved = "SELECT dump_path FROM reports WHERE annotations LIKE '%\"n\":\"1_\"%'"
            paths = [r[0] for r in lite.rows(moved)] + [r[0] for r in self.rows(moved)]
            self.assertEqual(len(paths), 20)
            for data, path in zip([lite.data] * 10 + [post.data] * 10, paths):
                with open(os.path.join(data, path), "wb") as f:
                    f.write(dumps[0])
            for server, database in ((lite, []), (post, ["--database", uri])):
                subprocess.run([WRECKYARD, "reprocess", "--all", "--data", server.data] + database, check=True,
                               capture_output=True)
            after = answers()
            self.assertEqual(after[0], after[1])
            self.assertNotEqual(after[0]["top"], before[0]["top"])

            # Old days go whole: the reports moved three days back (on
            # PostgreSQL into that day's partition) are removed with their
            # files and counts by prune once keep_reports_days passes them.
            self.rows("SELECT wy_add_days(current_date - 5, current_date)")
            old = "annotations LIKE '%\"n\":\"2_\"%'"
            lite.rows("UPDATE reports SET received_at = received_at - 3 * 86400, day = date(day, '-3 days') WHERE " + old)
            self.rows("UPDATE reports SET received_at = received_at - 3 * 86400, day = day - 3 WHERE " + old)
            gone = [os.path.join(lite.data, r[0]) for r in lite.rows("SELECT dump_path FROM reports WHERE " + old)] + \
                [os.path.join(post.data, r[0]) for r in self.rows("SELECT dump_path FROM reports WHERE " + old)]
            partition = "reports_" + self.rows("SELECT to_char(current_date - 3, 'YYYYMMDD')")[0][0]
            self.assertEqual(self.rows("SELECT count(*) FROM %s" % partition), [("10",)])
            moved = answers()
            self.assertEqual(moved[0], moved[1])
            for server, database in ((lite, []), (post, ["--database", uri])):
                with open(os.path.join(server.data, "wreckyard.conf"), "a") as f:
                    f.write("keep_reports_days = 2\n")
                out = subprocess.run([WRECKYARD, "prune", "--data", server.data] + database, check=True,
                                     capture_output=True, text=True).stdout
                self.assertIn("removed 10 report(s) older than 2 days", out)
            self.assertEqual(self.rows("SELECT coalesce(to_regclass('%s')::text, 'none')" % partition), [("none",)])
            self.assertFalse([path for path in gone if os.path.exists(path)])
            pruned = answers()
            self.assertEqual(pruned[0], pruned[1])
            self.assertEqual(sum(p["count"] for p in pruned[0]["top"]["products"]), 20)

            # Window totals kept since three days before today's window (as
            # a server left running since then has them) move forward on the
            # next read, taking out the reports of the days that left, here
            # moved 31 days back: the per-day counts (a range with an end)
            # must agree.
            back = "annotations LIKE '%\"n\":\"1_\"%'"
            lite.rows("UPDATE reports SET received_at = received_at - 31 * 86400, day = date(day, '-31 days')"
                      " WHERE " + back)
            self.rows("UPDATE reports SET received_at = received_at - 31 * 86400, day = day - 31 WHERE " + back)
            rebuild = ("DELETE FROM window_totals; DELETE FROM window_version_totals; INSERT INTO window_totals"
                       " SELECT product, version, signature, sum(reports) FROM signature_counts WHERE day >="
                       " (SELECT first_day FROM window_state) GROUP BY product, version, signature;"
                       " INSERT INTO window_version_totals SELECT product, version, sum(reports) FROM window_totals"
                       " GROUP BY product, version;")
            for statement in ("UPDATE window_state SET first_day = date(first_day, '-3 days'); " + rebuild).split(";"):
                lite.rows(statement)
            self.rows("UPDATE window_state SET first_day = first_day - 3; " + rebuild)
            for server in (lite, post):
                server.kill()
                conf = os.path.join(server.data, "wreckyard.conf")
                with open(conf) as f:
                    kept = [line for line in f if not line.startswith("keep_reports_days")]
                with open(conf, "w") as f:
                    f.writelines(kept)
                server.start()
            today = time.strftime("%Y-%m-%d", time.gmtime())
            for server in (lite, post):
                top = api(server, "/api/topcrashers")
                by_days = api(server, "/api/topcrashers", since=top["filter"]["since"][:10], until=today)
                self.assertEqual(without_times(top), without_times(by_days))
                left = lite.rows("SELECT count(*) FROM reports WHERE %s AND product = ? AND version = ?" % back,
                                 (top["filter"]["product"], top["filter"]["version"]))[0][0]
                self.assertGreater(left, 0)
                self.assertEqual(sum(c["count"] for c in top["crashers"]),
                                 sum(c["count"] for c in pruned[0]["top"]["crashers"]) - left)
            self.assertEqual(lite.rows("SELECT first_day FROM window_state"),
                             self.rows("SELECT to_char(first_day, 'YYYY-MM-DD') FROM window_state"))
        finally:
            lite.__exit__(None, None, None)
            post.__exit__(None, None, None)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    reason = missing_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main()
