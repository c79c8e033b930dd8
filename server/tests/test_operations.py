"""/health, /metrics and the event log of a real wreckyard: counters and
queue depth follow real uploads and real walks, the exposition and every
log line parse strictly, and /health turns 503 when the database goes."""
import http.client
import json
import os
import time
import unittest

from opsformat import histogram, parse_log_line, parse_metrics
from wyserver import Server, dump_maker, multipart

HOSTILE_PRODUCT = 'Demo "x"\nlevel=error event=forged\\'


def get(server, path):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def scrape(server):
    status, content_type, text = get(server, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4"), (status, content_type)
    return parse_metrics(text)


def health(server):
    status, content_type, text = get(server, "/health")
    assert content_type == "application/json", content_type
    return status, json.loads(text)


def report(product, dump):
    return multipart([("extra", "e.json", json.dumps({"ProductName": product, "Version": "3"}).encode()),
                      ("upload_file_minidump", "d.dmp", dump)])


class Operations(unittest.TestCase):
    def test_counters_queue_health_and_log_follow_a_real_run(self):
        config = ("max_report_bytes = 2000000\nworkers = 1\nwalk_cpu_seconds = 1\nwalk_memory_mib = 16384\n"
                  "accept_rate.Dropped = 0\n")
        with Server(config) as server:
            heavy = dump_maker("heavy", os.path.join(server.root, "heavy.dmp"))
            sample = dump_maker("sample", os.path.join(server.root, "sample.dmp"))
            before = scrape(server)
            self.assertEqual(before[("wreckyard_reports_received_total", ())], 0)
            self.assertEqual(before[("wreckyard_queue_depth", ())], 0)
            self.assertEqual(health(server), (200, {"database": "ok", "queue_depth": 0,
                                                    "oldest_unprocessed_age_seconds": None}))

            # Two dumps that each keep the one worker busy for a second of
            # CPU, so the three behind them are seen waiting.
            started = time.time()
            ids = []
            for product, dump in [("Demo", heavy), ("Demo", heavy), ("Demo", sample), (HOSTILE_PRODUCT, sample),
                                  ("Demo", sample)]:
                status, answer = server.post(*report(product, dump))
                self.assertEqual(status, 200, answer)
                ids.append(answer.split("\n")[0].split("=", 1)[1])
            self.assertEqual(server.post(*report("Dropped", sample)), (200, "Discarded=1\n"))
            self.assertEqual(server.post(*report("Demo", b"MDMP" + bytes(2000000)))[0], 413)
            self.assertEqual(server.post(*multipart([("extra", "e.json", b'{"ProductName":"Demo"}')]))[0], 400)
            status, body = health(server)
            waiting = scrape(server)
            self.assertEqual((status, body["database"], body["queue_depth"]), (200, "ok", 5))
            self.assertLessEqual(body["oldest_unprocessed_age_seconds"], time.time() - started + 1)
            self.assertEqual(waiting[("wreckyard_queue_depth", ())], 5)
            expected = {"received": 8, "accepted": 5, "throttled": 1}
            for name, count in expected.items():
                self.assertEqual(waiting[("wreckyard_reports_%s_total" % name, ())], count, name)
            rejected = {dict(labels)["reason"]: value for (name, labels), value in waiting.items()
                        if name == "wreckyard_reports_rejected_total"}
            self.assertEqual(rejected, {"too_large": 1, "malformed": 1, "length_required": 0, "store_failed": 0})

            deadline = time.time() + 180
            while health(server)[1]["queue_depth"] and time.time() < deadline:
                time.sleep(0.2)
            self.assertEqual(health(server), (200, {"database": "ok", "queue_depth": 0,
                                                    "oldest_unprocessed_age_seconds": None}))
            done = scrape(server)
            self.assertEqual((done[("wreckyard_reports_processed_total", ())],
                              done[("wreckyard_reports_failed_total", ())]), (3, 2))
            self.assertEqual(done[("wreckyard_queue_depth", ())], 0)
            buckets = histogram(done, "wreckyard_processing_seconds")
            self.assertEqual(buckets[-1][1], 5)
            # The two walks stopped at a second of CPU took at least that long.
            self.assertLessEqual(dict(buckets)[1.0], 3)
            self.assertGreaterEqual(done[("wreckyard_processing_seconds_sum", ())], 2.0)

            # The database file gone: the server says so, and recovers with it.
            db = os.path.join(server.data, "wreckyard.db")
            os.rename(db, db + ".away")
            self.assertEqual(health(server), (503, {"database": "unreachable", "queue_depth": None,
                                                    "oldest_unprocessed_age_seconds": None}))
            gone = scrape(server)
            self.assertEqual(gone[("wreckyard_database_up", ())], 0)
            self.assertNotIn(("wreckyard_queue_depth", ()), gone)
            os.rename(db + ".away", db)
            self.assertEqual(health(server)[0], 200)
            server.stop()

            events = [dict(parse_log_line(line)) for line in server.log]
            names = [e["event"] for e in events]
            self.assertEqual((names[:2], names[-2:]), (["started", "configuration"], ["stopping", "stopped"]))
            self.assertEqual((events[1]["max_report_bytes"], events[1]["workers"], events[1]["accept_rate_by_product"]),
                             ("2000000", "1", "Dropped:0"))
            accepted = [e for e in events if e["event"] == "report_accepted"]
            self.assertEqual([e["crash_id"] for e in accepted], ids)
            self.assertEqual(accepted[3]["product"], HOSTILE_PRODUCT)  # quoted, not a forged line
            self.assertEqual([(e["level"], e["reason"], e["status"]) for e in events if e["event"] == "report_rejected"],
                             [("warn", "too_large", "413"), ("warn", "malformed", "400")])
            self.assertEqual([e["product"] for e in events if e["event"] == "report_throttled"], ["Dropped"])
            failed = [e for e in events if e["event"] == "report_failed"]
            self.assertEqual([e["crash_id"] for e in failed], ids[:2])
            self.assertIn("CPU time", failed[0]["reason"])
            self.assertEqual(sorted(e["crash_id"] for e in events if e["event"] == "report_processed"),
                             sorted(ids[2:]))
            self.assertEqual(events[-1]["clean"], "yes")


if __name__ == "__main__":
    unittest.main()
