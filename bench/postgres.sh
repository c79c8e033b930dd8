#!/bin/bash
# wreckyard on PostgreSQL, each figure against a peer in the same run:
# - ingest: reports/s for a 50 KiB report from 16 concurrent clients into a
#   server on PostgreSQL against the same server on SQLite (goal >= 0.8x);
# - processing: real crash-demo dumps taken off the shared queue by one
#   `wreckyard process` with 1 worker against one with 2 (goal >= 1.7x);
# - top crashers: GET /api/topcrashers over 1 M and then 10 M generated
#   reports (generate_series, the counts filled in one GROUP BY), against the
#   bare GROUP BY over the reports in psql (goal < 100 ms, flat in the count).
# A cluster of its own in a temporary directory (tests' pgcluster.py).
# Best of RUNS interleaved runs, with the spread (worst / best).
# Usage: bench/postgres.sh BUILD_DIR [ingest|processing|topcrashers]
#        (all by default; REPORTS="1000000 10000000" to change the counts)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
only=${2:-}
case "$only" in ""|ingest|processing|topcrashers) ;; *) echo "usage: $0 BUILD_DIR [ingest|processing|topcrashers]" >&2; exit 2;; esac
for p in wreckyard crash-demo; do
    [ -x "$build/bin/$p" ] || { echo "missing $build/bin/$p (build the tree first)" >&2; exit 1; }
done
ls /usr/lib/postgresql/*/bin/initdb > /dev/null 2>&1 || { echo "PostgreSQL is not installed (scripts/install-deps)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in segv abort fpe libc thread; do
    mkdir -p "$work/dumps/$kind"
    sh -c '"$0" --crash="$1" --dump-dir="$2" --no-report' "$build/bin/crash-demo" "$kind" "$work/dumps/$kind" 2> /dev/null || true
done
echo "load average: $(cat /proc/loadavg)"
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$here/../server/tests" exec /usr/bin/python3 "$here/postgres_bench.py" "$build" "$work" "${RUNS:-3}" "$only" \
    ${REPORTS:-1000000 10000000}
