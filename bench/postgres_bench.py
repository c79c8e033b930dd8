"""The measuring half of bench/postgres.sh (see there)."""
import glob
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

from pgcluster import Cluster

build, work, runs, only = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
counts = [int(n) for n in sys.argv[5:]]
WRECKYARD = os.path.join(build, "bin", "wreckyard")
CLIENTS, PER_CLIENT, QUEUED = 16, 60, 120


def spread(times):
    return max(times) / min(times)


def serve(data, database, workers=0):
    """A server; the first line it prints names its URL."""
    args = [WRECKYARD, "serve", "--data", data, "--listen", "127.0.0.1:0", "--workers", str(workers)]
    proc = subprocess.Popen(args + (["--database", database] if database else []), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().split()[-1].rstrip("/")
    return proc, url


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    if proc.stdout:
        proc.stdout.close()


dumps = sorted(glob.glob(os.path.join(work, "dumps", "*", "*.dmp")))
dump = open(dumps[0], "rb").read()


def body_for(dump, size=None):
    if size:
        dump = (dump * (size // len(dump) + 1))[:size]
    extra = b'{"ProductName":"Bench","Version":"1.0","BuildID":"1","ReleaseChannel":"release"}'
    b = b"benchboundary"
    body = (b"--" + b + b'\r\nContent-Disposition: form-data; name="extra"; filename="extra.json"\r\n'
            b"Content-Type: application/json\r\n\r\n" + extra + b"\r\n--" + b +
            b'\r\nContent-Disposition: form-data; name="upload_file_minidump"; filename="a.dmp"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + dump + b"\r\n--" + b + b"--\r\n")
    return body, {"Content-Type": "multipart/form-data; boundary=" + b.decode(), "Content-Length": str(len(body)),
                  "Connection": "close"}


def post(url, body, headers):
    """None when acknowledged, else what went wrong."""
    port = int(url.rsplit(":", 1)[1])
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("POST", "/submit", body, headers)
        r = c.getresponse()
        answer = r.read()
        return None if r.status == 200 and answer.startswith(b"CrashID=") else (r.status, answer[:80])
    except OSError as e:  # a dropped connection is a failed report, not a shorter run
        return repr(e)
    finally:
        c.close()


def load(url, body, headers):
    failures = []

    def client():
        for _ in range(PER_CLIENT):
            failure = post(url, body, headers)
            if failure:
                failures.append(failure)

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise SystemExit("bench: %d failed answers, e.g. %r" % (len(failures), failures[0]))
    return elapsed


cluster = Cluster().start()
try:
    if only in ("", "ingest"):
        body, headers = body_for(dump, 50 * 1024 - 600)
        times = {"sqlite": [], "postgresql": []}
        for k in range(runs):
            for name in times:
                data = os.path.join(work, "ingest")
                shutil.rmtree(data, ignore_errors=True)
                database = cluster.create_database("ingest%d" % k) if name == "postgresql" else ""
                proc, url = serve(data, database)
                try:
                    times[name].append(load(url, body, headers))
                finally:
                    stop(proc)
        n = CLIENTS * PER_CLIENT
        rate = {name: n / min(t) for name, t in times.items()}
        print("ingest: %d reports of %d bytes from %d clients, no workers; SQLite %.0f reports/s (spread %.2f),"
              " PostgreSQL %.0f reports/s (spread %.2f), ratio %.2fx (goal 0.8x)"
              % (n, len(body), CLIENTS, rate["sqlite"], spread(times["sqlite"]), rate["postgresql"],
                 spread(times["postgresql"]), rate["postgresql"] / rate["sqlite"]))

    if only in ("", "processing"):
        uri = cluster.create_database("processing")
        data = os.path.join(work, "processing")
        proc, url = serve(data, uri)
        try:
            for k in range(QUEUED):
                body, headers = body_for(open(dumps[k % len(dumps)], "rb").read())
                failure = post(url, body, headers)
                assert not failure, failure
        finally:
            stop(proc)

        def drain(workers):
            cluster.psql("processing", "UPDATE reports SET status = 0, claimed_until = 0, claim_owner = '',"
                                       " attempts = 0")
            # One psql session polls: a psql started per poll would take CPU from the workers.
            poll = subprocess.Popen([os.path.join(cluster.bin, "psql"), "-X", "-q", "-A", "-t", "-h", cluster.root,
                                     "-U", "postgres", "-d", "processing"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, bufsize=1)

            def waiting():
                poll.stdin.write("SELECT count(*) FROM reports WHERE status = 0;\n")
                poll.stdin.flush()
                return int(poll.stdout.readline())

            start = time.perf_counter()
            proc = subprocess.Popen([WRECKYARD, "process", "--data", data, "--database", uri, "--workers",
                                     str(workers)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                while waiting():
                    time.sleep(0.05)
                elapsed = time.perf_counter() - start
            finally:
                stop(proc)
                poll.stdin.close()
                poll.wait()
            failed = cluster.psql("processing", "SELECT count(*) FROM reports WHERE status != 1")[0][0]
            if failed != "0":
                raise SystemExit("bench: %s reports not processed" % failed)
            return elapsed

        times = {1: [], 2: []}
        for _ in range(runs):
            for workers in times:
                times[workers].append(drain(workers))
        rate = {w: QUEUED / min(t) for w, t in times.items()}
        print("processing: %d crash-demo dumps off the PostgreSQL queue; 1 worker %.1f reports/s (spread %.2f),"
              " 2 workers %.1f reports/s (spread %.2f), ratio %.2fx (goal 1.7x)"
              % (QUEUED, rate[1], spread(times[1]), rate[2], spread(times[2]), rate[2] / rate[1]))

    if only in ("", "topcrashers"):
        uri = cluster.create_database("top")
        data = os.path.join(work, "top")
        subprocess.run([WRECKYARD, "token", "add", "bench", "--data", data, "--database", uri], check=True,
                       capture_output=True)
        now = int(time.time())
        since = (now - now % 86400) - 29 * 86400  # the default view: the last 30 days
        cluster.psql("top", "SELECT wy_add_days(current_date - 31, current_date)")
        generated = 0
        for total in counts:
            start = time.perf_counter()
            # Same distribution as bench/topcrashers.sh: BenchApp 80 %, its 5.0 half of those, 5,000
            # signatures (cube of a uniform number), received over the last 30 days.
            cluster.psql("top", """
ALTER TABLE reports DISABLE TRIGGER reports_counted;
INSERT INTO reports (crash_id, product, version, build_id, release_channel, received_at, day, annotations, status,
                     signature, processed)
SELECT 'bp-bench-' || i, CASE WHEN p < 80 THEN 'BenchApp' ELSE 'OtherApp' END,
       CASE WHEN v < 50 THEN '5.0' WHEN v < 70 THEN '4.2' WHEN v < 85 THEN '4.1' WHEN v < 95 THEN '4.0' ELSE '3.9' END,
       '2026120' || (v %% 10), CASE WHEN v %% 3 = 0 THEN 'beta' ELSE 'release' END,
       t, (to_timestamp(t) AT TIME ZONE 'UTC')::date, '{}', 1,
       'Bench::Function' || floor(u * u * u * 5000)::int || ' | Bench::Caller' || (i %% 7) || ' | Bench::Main', '{}'
FROM (SELECT i, random() AS u, floor(random() * 100)::int AS p, floor(random() * 100)::int AS v,
             %d - floor(random() * 30 * 86400)::bigint AS t FROM generate_series(%d, %d) i) r;
ALTER TABLE reports ENABLE TRIGGER reports_counted;
TRUNCATE signature_counts, product_versions;
INSERT INTO signature_counts SELECT product, version, day, release_channel, signature, count(*), min(received_at),
  max(received_at) FROM reports WHERE signature != '' GROUP BY 1, 2, 3, 4, 5;
INSERT INTO product_versions SELECT product, version, count(*) FROM reports GROUP BY 1, 2;
TRUNCATE window_totals, window_version_totals;
UPDATE window_state SET first_day = (now() AT TIME ZONE 'UTC')::date - 29;
INSERT INTO window_totals SELECT product, version, signature, sum(reports) FROM signature_counts
  WHERE day >= (SELECT first_day FROM window_state) GROUP BY 1, 2, 3;
INSERT INTO window_version_totals SELECT product, version, sum(reports) FROM window_totals GROUP BY 1, 2;
ANALYZE;
""" % (now, generated + 1, total))
            generated = total
            made = time.perf_counter() - start
            proc, url = serve(data, uri)
            try:
                query = ("SELECT signature, count(*) AS n FROM reports WHERE product = 'BenchApp' AND version = '5.0'"
                         " AND received_at >= %d AND signature != '' GROUP BY signature ORDER BY n DESC" % since)
                bare = {s: int(n) for s, n in cluster.psql("top", query)}

                def page():
                    start = time.perf_counter()
                    with urllib.request.urlopen(url + "/api/topcrashers", timeout=120) as answer:
                        view = json.loads(answer.read())
                    return time.perf_counter() - start, view

                def shell():
                    out = subprocess.run([os.path.join(cluster.bin, "psql"), "-X", "-h", cluster.root, "-U",
                                          "postgres", "-d", "top", "-c", "\\timing on", "-c", query + " LIMIT 50"],
                                         capture_output=True, text=True, check=True).stdout
                    return float(out.rsplit("Time: ", 1)[1].split(" ms")[0]) / 1000

                _, view = page()
                assert (view["filter"]["product"], view["filter"]["version"]) == ("BenchApp", "5.0"), view["filter"]
                assert len(view["crashers"]) == 50
                assert all(bare[c["signature"]] == c["count"] for c in view["crashers"]), "page and query disagree"
                times = {"api": [], "psql": []}
                for _ in range(7):
                    times["psql"].append(shell())
                    times["api"].append(page()[0])
                best = {k: min(v) for k, v in times.items()}
                rows = cluster.psql("top", "SELECT count(*) FROM signature_counts")[0][0]
                print("top crashers over %d reports (generated in %.0f s, %s count rows): GET /api/topcrashers best"
                      " %.1f ms (spread %.2f), psql bare GROUP BY best %.1f ms (spread %.2f), %.2fx: %s"
                      % (total, made, rows, best["api"] * 1000, spread(times["api"]), best["psql"] * 1000,
                         spread(times["psql"]), best["api"] / best["psql"],
                         "ok" if best["api"] < 0.1 else "SLOWER THAN THE GOAL (100 ms)"))
            finally:
                stop(proc)
finally:
    cluster.stop()
