#!/bin/bash
# Minidump hash: ComputeDumpHash through libksl3.so against sha256sum on the
# same 256 MiB file (page cache warm). Prints the best of RUNS wall times of
# each whole process and their ratio (target: at most 1.1).
# Usage: bench/dump-hash.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
driver="$build/bench/client_hash_bench"
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
[ -x "$driver" ] || { echo "missing $driver (build the tree first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/dump.dmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
best() { sort -g | head -n1; }

ours_hash=""
ours_times=()
tool_times=()
for ((i = 0; i < runs; i++)); do
    t0=$(now)
    ours_hash=$("$driver" "$file" | cut -d' ' -f1)
    t1=$(now)
    tool_hash=$(sha256sum "$file" | cut -d' ' -f1)
    t2=$(now)
    ours_times+=("$(calc "$t1 - $t0")")
    tool_times+=("$(calc "$t2 - $t1")")
done
if [ "$ours_hash" != "$tool_hash" ]; then
    echo "hash mismatch: $ours_hash vs $tool_hash" >&2
    exit 1
fi
ours=$(printf '%s\n' "${ours_times[@]}" | best)
tool=$(printf '%s\n' "${tool_times[@]}" | best)
ratio=$(calc "$ours / $tool")
mib_s() { calc "$size_mib / $1"; }
printf '%-32s %10s %10s\n' "dump-hash ($size_mib MiB, best of $runs)" "seconds" "MiB/s"
printf '%-32s %10.3f %10.0f\n' "ComputeDumpHash (libksl3.so)" "$ours" "$(mib_s "$ours")"
printf '%-32s %10.3f %10.0f\n' "sha256sum" "$tool" "$(mib_s "$tool")"
printf 'ratio ComputeDumpHash / sha256sum: %.3f (target <= 1.1)\n' "$ratio"
