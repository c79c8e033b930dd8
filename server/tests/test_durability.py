"""kill -9 of wreckyard while 8 clients send 200 reports each: after a
restart every acknowledged report is there and processed, none twice, and
no file is left that no report names."""
import json
import os
import socket
import threading
import time
import unittest

from wyserver import Server, dump_maker, multipart


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Durability(unittest.TestCase):
    def test_kill_while_clients_send(self):
        port = free_port()
        server = Server("workers = 2\n", listen="127.0.0.1:%d" % port)
        dump = dump_maker("sample", os.path.join(server.root, "sample.dmp"))
        server.start()
        acknowledged, lock = [], threading.Lock()

        def client(number):
            for k in range(200):
                extra = json.dumps({"ProductName": "Demo", "Version": "1", "Client": "%d-%d" % (number, k)}).encode()
                for attempt in range(100):  # a report that got no CrashID is sent again, as wreckpost would
                    try:
                        status, answer = server.post(*multipart([("extra", "e.json", extra),
                                                                 ("upload_file_minidump", "d.dmp", dump)]), timeout=10)
                    except Exception:  # refused, reset, or cut off mid-answer by the kill
                        status = 0
                    if status == 200:
                        with lock:
                            acknowledged.append(answer.split("\n")[0].split("=", 1)[1])
                        break
                    time.sleep(0.05)

        clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for c in clients:
            c.start()
        try:
            deadline = time.time() + 120
            while len(acknowledged) < 300:
                self.assertLess(time.time(), deadline, "300 reports not acknowledged in time")
                self.assertTrue(any(c.is_alive() for c in clients), "every client gave up")
                time.sleep(0.01)
            server.kill()
            killed_at = len(acknowledged)
            server.start()
            for c in clients:
                c.join(timeout=120)
            # Every row, not only the acknowledged ones: a report committed just
            # before the kill, whose answer was lost, is processed too.
            server.wait_processed(server.rows("SELECT count(*) FROM reports")[0][0], timeout=180)
            rows = server.rows("SELECT crash_id, status, dump_path, failure_reason FROM reports")
            ids = [r[0] for r in rows]
            self.assertEqual(len(ids), len(set(ids)))
            self.assertEqual(len(acknowledged), 1600)
            self.assertEqual(len(set(acknowledged)), 1600)
            self.assertTrue(set(acknowledged) <= set(ids))  # a killed answer may leave one row more
            self.assertEqual([r for r in rows if r[1] != 1][:5], [])
            named = sorted(os.path.join(server.data, r[2]) for r in rows)
            self.assertEqual(server.files(), named)
            self.assertLess(killed_at, 1600)
        finally:
            server.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
