#!/bin/bash
# Top crashers over 1,000,000 stored reports: the page's JSON twin (and the
# HTML page) served by wreckyard against the bare GROUP BY the view needs,
# run in the sqlite3 shell on the same database (its own ".timer", so the
# shell's start is not counted). Best wall time over RUNS interleaved runs,
# and the spread (worst / best).
# Usage: bench/topcrashers.sh BUILD_DIR   (REPORTS=N to change the count)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-7}
reports=${REPORTS:-1000000}
[ -x "$build/bin/wreckyard" ] || { echo "missing $build/bin/wreckyard (build the tree first)" >&2; exit 1; }
command -v sqlite3 > /dev/null || { echo "sqlite3 is not installed (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2> /dev/null; wait 2> /dev/null; rm -rf "$work"' EXIT
data="$work/data"
# The server's own schema: any command that opens the store creates it.
"$build/bin/wreckyard" token add bench --data "$data" > /dev/null 2>&1
db="$data/wreckyard.db"
now=$(date +%s)

# One transaction; the indexes are dropped first and rebuilt from their own
# definitions afterwards, which sorts once instead of inserting a million
# times into each. Distribution: BenchApp has 80 % of the reports, its newest
# version 5.0 half of those; 5,000 signatures, the first ones far more
# frequent (cube of a uniform number); received over the last 30 days. The
# random values are materialized once per row: day must be received_at's
# UTC day, as the server writes it (the per-day counts are kept by it).
generate_start=$(date +%s.%N)
indexes=$(sqlite3 "$db" "SELECT sql || ';' FROM sqlite_master WHERE type = 'index' AND tbl_name = 'reports' AND sql IS NOT NULL")
sqlite3 "$db" > /dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
$(sqlite3 "$db" "SELECT 'DROP INDEX ' || name || ';' FROM sqlite_master WHERE type = 'index' AND tbl_name = 'reports' AND sql IS NOT NULL")
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $reports),
r AS MATERIALIZED (SELECT i, (abs(random()) % 1000000) / 1000000.0 AS u, abs(random()) % 100 AS p,
             abs(random()) % 100 AS v, $now - abs(random()) % (30 * 86400) AS t FROM n)
INSERT INTO reports (crash_id, product, version, build_id, release_channel, received_at, day, annotations,
                     status, signature, processed)
SELECT printf('bp-bench-%08d', i),
       CASE WHEN p < 80 THEN 'BenchApp' ELSE 'OtherApp' END,
       CASE WHEN v < 50 THEN '5.0' WHEN v < 70 THEN '4.2' WHEN v < 85 THEN '4.1' WHEN v < 95 THEN '4.0' ELSE '3.9' END,
       '2026120' || (v % 10), CASE WHEN v % 3 = 0 THEN 'beta' ELSE 'release' END,
       t, strftime('%Y-%m-%d', t, 'unixepoch'), '{}', 1,
       printf('Bench::Function%d | Bench::Caller%d | Bench::Main', CAST(u * u * u * 5000 AS INTEGER), i % 7),
       '{}'
FROM r;
COMMIT;
$indexes
ANALYZE;
SQL
generate_end=$(date +%s.%N)
echo "generated $reports reports in $(echo "$generate_end - $generate_start" | bc) s ($(du -sh "$db" | cut -f1))"

"$build/bin/wreckyard" serve --data "$data" --listen 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do grep -q http "$work/serve.out" 2> /dev/null && break; sleep 0.1; done
url=$(grep -o -m1 'http://[^ /]*' "$work/serve.out") || { cat "$work/serve.err" >&2; exit 1; }

python3 - "$url" "$db" "$runs" "$now" <<'PY'
import json, re, subprocess, sys, time, urllib.request

url, db, runs, now = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
since = (now - now % 86400) - 29 * 86400  # the default view: the last 30 days
query = ("SELECT signature, count(*) AS n FROM reports WHERE product = 'BenchApp' AND version = '5.0' "
         "AND received_at >= %d AND signature != '' GROUP BY signature ORDER BY n DESC LIMIT 50;" % since)


def page(path):
    start = time.perf_counter()
    with urllib.request.urlopen(url + path, timeout=60) as answer:
        body = answer.read()
    return time.perf_counter() - start, body


def shell():
    out = subprocess.run(["sqlite3", db], input=".timer on\n" + query + "\n", capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"Run Time: real ([0-9.]+)", out).group(1)), out


# What the default view shows must be what the bare query counts.
_, body = page("/api/topcrashers")
view = json.loads(body)
out = subprocess.run(["sqlite3", db, query.replace(" LIMIT 50", "")], capture_output=True, text=True).stdout
bare = {s: int(n) for s, n in (line.rsplit("|", 1) for line in out.splitlines())}
assert (view["filter"]["product"], view["filter"]["version"]) == ("BenchApp", "5.0"), view["filter"]
assert len(view["crashers"]) == 50
assert all(bare[c["signature"]] == c["count"] for c in view["crashers"]), "the page and the bare query disagree"
assert [c["count"] for c in view["crashers"]] == sorted(bare.values(), reverse=True)[:50]
page("/")  # warm both once

times = {"api": [], "html": [], "sqlite3": []}
for _ in range(runs):
    times["sqlite3"].append(shell()[0])
    times["api"].append(page("/api/topcrashers")[0])
    times["html"].append(page("/")[0])
best = {k: min(v) for k, v in times.items()}
for name, label in (("sqlite3", "sqlite3 shell GROUP BY"), ("api", "GET /api/topcrashers"), ("html", "GET /")):
    print("%-24s best %7.1f ms  spread %.2f" % (label, best[name] * 1000, max(times[name]) / best[name]))
for name in ("api", "html"):
    ratio = best[name] / best["sqlite3"]
    verdict = "ok" if ratio <= 2 and best[name] < 0.2 else "SLOWER THAN THE GOAL (2x, 200 ms)"
    print("%-24s %.2fx the bare query: %s" % (("GET /api/topcrashers" if name == "api" else "GET /"), ratio, verdict))
PY
