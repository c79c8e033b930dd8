#!/bin/bash
# wreckyard's two costs, each against a peer measured in the same run:
# - ingest: reports/s for a 50 KiB report from 16 concurrent clients, against
#   nginx storing the same request bodies to files (client_body_in_file_only);
#   wreckyard answers only once the dump is fsync'ed and its row committed.
# - processing: real crash-demo dumps walked and symbolized per second by
#   `wreckyard walk` (what each worker runs in its limited child, with the
#   inflated debug files the server keeps), against
#   `lldb --batch -c DUMP EXE -o 'thread backtrace all'` on the same dumps.
# Best of RUNS interleaved runs, with the spread (worst / best).
# Usage: bench/wreckyard.sh BUILD_DIR [ingest|processing]   (both by default)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
only=${2:-}
case "$only" in ""|ingest|processing) ;; *) echo "usage: $0 BUILD_DIR [ingest|processing]" >&2; exit 2;; esac
runs=${RUNS:-3}
for p in wreckyard crash-demo; do
    [ -x "$build/bin/$p" ] || { echo "missing $build/bin/$p (build the tree first)" >&2; exit 1; }
done
[ "$only" = ingest ] || command -v lldb > /dev/null || { echo "lldb is not installed (scripts/install-deps)" >&2; exit 1; }
[ "$only" = processing ] || command -v nginx > /dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in segv abort fpe libc thread inline; do
    mkdir -p "$work/dumps/$kind"
    sh -c '"$0" --crash="$1" --dump-dir="$2" --no-report' "$build/bin/crash-demo" "$kind" "$work/dumps/$kind" 2> /dev/null || true
done
echo "load average: $(cat /proc/loadavg)"
exec /usr/bin/python3 "$(dirname "$0")/wreckyard_bench.py" "$build" "$work" "$runs" "$only"
