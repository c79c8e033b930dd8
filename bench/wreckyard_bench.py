"""The measuring half of bench/wreckyard.sh (see there)."""
import glob
import http.client
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
only = sys.argv[4] if len(sys.argv) > 4 else ""
WRECKYARD = os.path.join(build, "bin", "wreckyard")
CLIENTS, PER_CLIENT = 16, 150


def spread(times):
    return max(times) / min(times)


# --- processing -----------------------------------------------------------
dumps = sorted(glob.glob(os.path.join(work, "dumps", "*", "*.dmp")))
exe = os.path.join(build, "bin", "crash-demo")


# As a worker walks: with the inflated copies of compressed debug files the
# server keeps after a module's first report (made here as it makes them).
unpacked = os.path.join(work, "unpacked")


def prepare_unpacked():
    import json
    for d in dumps:
        walked = json.loads(subprocess.run([WRECKYARD, "walk", d], capture_output=True, check=True).stdout)
        for m in walked["modules"]:
            target = os.path.join(unpacked, m["code_id"], "debuginfo")
            if m.get("debug_file") and not os.path.exists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                subprocess.run(["objcopy", "--decompress-debug-sections", m["debug_file"], target], check=True)


def walk_all():
    start = time.perf_counter()
    for d in dumps:
        subprocess.run([WRECKYARD, "walk", d, "--unpacked", unpacked], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def lldb_all():
    start = time.perf_counter()
    for d in dumps:
        subprocess.run(["lldb", "--batch", "--no-lldbinit", "-c", d, exe, "-o", "thread backtrace all"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def bench_processing():
    prepare_unpacked()
    ours, peer = [], []
    for _ in range(runs):
        ours.append(walk_all())
        peer.append(lldb_all())
    ours_rate, peer_rate = len(dumps) / min(ours), len(dumps) / min(peer)
    print("processing: %d crash-demo dumps; wreckyard walk %.1f dumps/s (spread %.2f), lldb %.2f dumps/s (spread %.2f),"
          " ratio %.1fx" % (len(dumps), ours_rate, spread(ours), peer_rate, spread(peer), ours_rate / peer_rate))


if only != "ingest":
    bench_processing()
if only == "processing":
    sys.exit(0)

# --- ingest ---------------------------------------------------------------
dump = open(dumps[0], "rb").read()
dump = (dump * (50 * 1024 // len(dump) + 1))[:50 * 1024 - 600]
extra = b'{"ProductName":"Bench","Version":"1.0","BuildID":"1","ReleaseChannel":"release"}'
boundary = b"benchboundary"
body = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="extra"; filename="extra.json"\r\n'
        b"Content-Type: application/json\r\n\r\n" + extra + b"\r\n--" + boundary +
        b'\r\nContent-Disposition: form-data; name="upload_file_minidump"; filename="a.dmp"\r\n'
        b"Content-Type: application/octet-stream\r\n\r\n" + dump + b"\r\n--" + boundary + b"--\r\n")
headers = {"Content-Type": "multipart/form-data; boundary=" + boundary.decode(), "Content-Length": str(len(body)),
           "Connection": "close"}


def load(port):
    failures = []

    def client():
        for _ in range(PER_CLIENT):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                c.request("POST", "/submit", body, headers)
                r = c.getresponse()
                answer = r.read()
                if r.status != 200 or not answer.startswith(b"CrashID="):
                    failures.append((r.status, answer[:80]))
            except OSError as e:  # a dropped connection is a failed report, not a shorter run
                failures.append(("error", repr(e)))
            finally:
                c.close()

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


def start_wreckyard(data):
    shutil.rmtree(data, ignore_errors=True)
    proc = subprocess.Popen([WRECKYARD, "serve", "--data", data, "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(proc.stdout.readline().strip().rstrip("/").rsplit(":", 1)[1])
    # The processing workers run as in service; they hold their walks back
    # while uploads keep coming (see catch_up).
    return proc, port


def catch_up(data, limit=600):
    """Seconds from the burst's end until every report is processed or failed."""
    start = time.perf_counter()
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "wreckyard.db"), uri=True, timeout=30)
    try:
        while time.perf_counter() - start < limit:
            if db.execute("SELECT count(*) FROM reports WHERE status = 0").fetchone()[0] == 0:
                return time.perf_counter() - start
            time.sleep(0.2)
    finally:
        db.close()
    raise SystemExit("bench: reports still unprocessed %d s after the burst" % limit)


def start_nginx(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "bodies"))
    port = 18000 + os.getpid() % 1000
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; user root; worker_processes 2; pid %(r)s/nginx.pid; error_log %(r)s/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path %(r)s/bodies; client_max_body_size 64m;
  server { listen 127.0.0.1:%(p)d;
    location /submit { client_body_in_file_only on; proxy_pass_request_body off; proxy_pass http://127.0.0.1:%(q)d/ok; }
  }
  server { listen 127.0.0.1:%(q)d; location /ok { return 200 "CrashID=bp-00000000-0000-4000-8000-000000000000\\n"; } }
}
""" % {"r": root, "p": port, "q": port + 1})
    proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", root],
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            http.client.HTTPConnection("127.0.0.1", port, timeout=1).connect()
            break
        except OSError:
            time.sleep(0.05)
    return proc, port


ours, peer, caught_up = [], [], []
for _ in range(runs):
    proc, port = start_wreckyard(os.path.join(work, "yard"))
    try:
        ours.append(load(port))
        if not caught_up:  # once: walking 2400 dumps takes minutes on a busy machine
            caught_up.append(catch_up(os.path.join(work, "yard")))
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    proc, port = start_nginx(os.path.join(work, "nginx"))
    try:
        peer.append(load(port))
    finally:
        proc.send_signal(signal.SIGQUIT)
        proc.wait()
    stored = len(glob.glob(os.path.join(work, "nginx", "bodies", "*")))
    if stored != CLIENTS * PER_CLIENT:
        raise SystemExit("bench: nginx stored %d bodies, not %d" % (stored, CLIENTS * PER_CLIENT))
n = CLIENTS * PER_CLIENT
print("ingest: %d reports of %d bytes from %d clients; wreckyard %.0f reports/s (spread %.2f), nginx to files %.0f"
      " reports/s (spread %.2f), ratio %.2fx" % (n, len(body), CLIENTS, n / min(ours), spread(ours), n / min(peer),
                                                spread(peer), (n / min(ours)) / (n / min(peer))))
print("processing after the burst (first run): every report walked %.1f s after the last acknowledgement"
      % caught_up[0])
