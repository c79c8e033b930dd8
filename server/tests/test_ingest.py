"""wreckyard ingest against the real binary: what wreckpost sends, crash
pings, throttling, and hostile uploads."""
import gzip
import hashlib
import json
import os
import socket
import unittest

from wyserver import Server, dump_maker, multipart
import wptest

EXTRA = json.dumps({"ProductName": "Demo", "Version": "2.0", "BuildID": "20261209", "ReleaseChannel": "beta",
                    "Email": "user@example.org", "Comments": "it broke"}).encode()


class WreckpostToWreckyard(unittest.TestCase):
    def test_reports_pings_and_throttling(self):
        with Server("accept_rate.Throttled = 0\n") as server, wptest.Sandbox() as box:
            dump = dump_maker("sample", os.path.join(box.root, "sample.dmp"))
            annotations = dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=server.url + "/submit",
                               TelemetryClientId="c-1", TelemetrySessionId="s-1", TelemetryServerURL=server.url)
            box.make_report(annotations, local_id="aaaa-1", dump=dump, memory_report=b"\x1f\x8bmemory")
            run = box.run(["%s/aaaa-1.dmp" % box.crash_dir])
            self.assertEqual(run.returncode, 0, run.stderr)
            submitted = os.listdir(os.path.join(box.data_dir, "submitted"))
            self.assertEqual(len(submitted), 1, run.stderr)
            crash_id = submitted[0][:-4]
            self.assertTrue(crash_id.startswith("bp-"))
            (dump_path, memory_path, product, email, annotations_text, dump_sha), = server.rows(
                "SELECT dump_path, memory_report_path, product, email, annotations, dump_sha256 FROM reports"
                " WHERE crash_id = ?", (crash_id,))
            with open(os.path.join(server.data, dump_path), "rb") as f:
                self.assertEqual(f.read(), dump)  # byte for byte
            with open(os.path.join(server.data, memory_path), "rb") as f:
                self.assertEqual(f.read(), b"\x1f\x8bmemory")
            self.assertEqual(product, "DemoApp")
            self.assertNotIn("Email", json.loads(annotations_text))
            self.assertEqual(dump_sha, hashlib.sha256(dump).hexdigest())
            # The ping beaconer posted is stored and names this dump.
            pings = server.rows("SELECT ping_id, dump_sha256 FROM pings")
            self.assertEqual(len(pings), 1)
            self.assertEqual(pings[0][1], dump_sha)
            # Processing: walked, signed, each module says why it has no symbols.
            server.wait_processed(1)
            (status, signature, processed), = server.rows(
                "SELECT status, signature, processed FROM reports WHERE crash_id = ?", (crash_id,))
            self.assertEqual((status, signature), (1, "app@0x1000"))
            modules = json.loads(processed)["modules"]
            self.assertEqual(modules[0]["symbols_missing_reason"], "no file with that build id (nothing at /opt/demo/app)")

            # A throttled product: the client is told it is discarded and never retries.
            box.make_report(dict(annotations, ProductName="Throttled"), local_id="bbbb-2", dump=dump)
            run = box.run(["%s/bbbb-2.dmp" % box.crash_dir])
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(len(os.listdir(os.path.join(box.data_dir, "submitted"))), 1)
            extra = json.dumps({"ProductName": "Throttled", "Throttleable": "0"}).encode()
            status, answer = server.post(*multipart([("extra", "extra.json", extra),
                                                     ("upload_file_minidump", "x.dmp", dump)]))
            self.assertEqual(status, 200)
            self.assertTrue(answer.startswith("CrashID=bp-"), answer)
            self.assertEqual(server.rows("SELECT count(*) FROM reports")[0][0], 2)


class HostileUploads(unittest.TestCase):
    def test_each_refused_without_a_trace(self):
        with Server("max_extra_bytes = 4096\n") as server:
            dump = dump_maker("sample", os.path.join(server.root, "sample.dmp"))
            good = [("extra", "extra.json", EXTRA), ("upload_file_minidump", "a.dmp", dump)]
            body, headers = multipart(good)
            fields = [("f%d" % k, None, b"v") for k in range(10000)]
            deep = b"[" * 1000 + b"]" * 1000
            bomb = gzip.compress(multipart([good[0], ("upload_file_minidump", "b.dmp", b"MDMP" + bytes(80 << 20))])[0])
            cases = [
                ("truncated multipart", body[:len(body) // 2], dict(headers, **{"Content-Length": str(len(body) // 2)}), 400),
                ("no minidump part", *multipart(good[:1]), 400),
                ("no extra part", *multipart(good[1:]), 400),
                ("not a minidump", *multipart([good[0], ("upload_file_minidump", "a.dmp", b"ELF" + bytes(100))]), 400),
                ("a short minidump", *multipart([good[0], ("upload_file_minidump", "a.dmp", b"MDMP")]), 400),
                ("1000-deep extra", *multipart([("extra", "e.json", deep), good[1]]), 400),
                ("extra not an object", *multipart([("extra", "e.json", b"[1,2]"), good[1]]), 400),
                ("extra without product", *multipart([("extra", "e.json", b"{}"), good[1]]), 400),
                ("extra over its limit", *multipart([("extra", "e.json", b'{"a":"' + b"x" * 5000 + b'"}'), good[1]]), 413),
                ("path in a field name", *multipart([("../../extra", "e.json", EXTRA), good[1]]), 400),
                ("path in the dump's file name", *multipart([good[0], ("upload_file_minidump", "../../x.dmp", dump)]), 400),
                ("path in extra's file name", *multipart([("extra", "/etc/passwd", EXTRA), good[1]]), 400),
                ("10k fields", *multipart(good + fields), 400),
                ("two dumps", *multipart(good + good[1:]), 400),
                ("not multipart", b"x=1", {"Content-Type": "application/x-www-form-urlencoded", "Content-Length": "3"}, 400),
                ("no Content-Length", body, {"Content-Type": headers["Content-Type"], "Transfer-Encoding": "chunked"}, 411),
                ("gzip bomb", bomb, dict(headers, **{"Content-Encoding": "gzip", "Content-Length": str(len(bomb))}), 413),
            ]
            for name, case_body, case_headers, expected in cases:
                with self.subTest(name):
                    if case_headers.get("Transfer-Encoding") == "chunked":
                        case_body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(case_body), case_body)
                    status, answer = server.post(case_body, case_headers)
                    self.assertEqual(status, expected, answer)
                    self.assertEqual(answer.count("\n"), 1, answer)  # one line, saying why
                    self.assertEqual(server.files(), [])
            # A declared 2 GB body is refused on its headers alone, at once.
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(b"POST /submit HTTP/1.1\r\nHost: x\r\nContent-Type: " + headers["Content-Type"].encode() +
                          b"\r\nContent-Length: 2147483648\r\n\r\n" + body[:100])
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413"))
            self.assertEqual(server.rows("SELECT count(*) FROM reports")[0][0], 0)
            # Still serving, and a gzip'ed report is taken as well.
            packed = gzip.compress(body)
            status, answer = server.post(packed, dict(headers, **{"Content-Encoding": "gzip",
                                                                 "Content-Length": str(len(packed))}))
            self.assertEqual(status, 200, answer)
            files = server.files()
            self.assertEqual(len(files), 1)
            with open(files[0], "rb") as f:
                self.assertEqual(f.read(), dump)
            # Crash pings: the id must be the path's.
            ping = json.dumps({"id": "p-1", "payload": {}}).encode()
            route = "/submit/telemetry/%s/crash/Demo/2.0/beta/1?v=4"
            self.assertEqual(server.post(ping, {"Content-Length": str(len(ping))}, route % "p-1")[0], 200)
            self.assertEqual(server.post(ping, {"Content-Length": str(len(ping))}, route % "p-2")[0], 400)
            self.assertEqual(server.post(deep, {"Content-Length": str(len(deep))}, route % "p-3")[0], 400)
            self.assertEqual(server.rows("SELECT ping_id FROM pings"), [("p-1",)])
            self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
