#!/bin/bash
# Naming the crashing thread of a report from a warm symbol store whose
# debug files total about 200 MiB, against eu-addr2line naming the same
# addresses (function, file:line, inlined calls) from the same debug files
# in the same run. The modules are this build's own unstripped programs
# (and the sanitizer build's, when there is one, to reach the size): each
# is split as a shipped build is (stripped program, debug file stored by
# build id); the report has frames spread over all of them. One process
# per report for both, as the server runs one walk child per report; best
# wall time of RUNS interleaved runs, the spread (worst / best), the peak
# RSS, and how many bytes of the debug files a report reads (from /proc).
# Usage: bench/symbols.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
target_mib=${DEBUG_MIB:-200}
[ -x "$build/bench/symbolize_bench" ] || { echo "missing $build/bench/symbolize_bench (build the tree first)" >&2; exit 1; }
command -v eu-addr2line > /dev/null || { echo "eu-addr2line is not installed (scripts/install-deps: elfutils)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load average: $(cat /proc/loadavg)"
exec /usr/bin/python3 "$(dirname "$0")/symbols_bench.py" "$build" "$work" "$runs" "$target_mib"
