#!/bin/bash
# Minidump hash: ComputeDumpHash through libksl3.so against `openssl dgst
# -sha256` (the same libcrypto SHA-256, so the ratio is the cost of our
# reading) and sha256sum, on the same 256 MiB file (page cache warm). Runs
# are interleaved; prints the best of RUNS whole-process wall times of each,
# the spread (worst / best) and the ratio of the bests (target: at most 0.9
# against openssl).
# Usage: bench/dump-hash.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
driver="$build/bench/client_hash_bench"
runs=${RUNS:-9}
size_mib=${SIZE_MIB:-256}
[ -x "$driver" ] || { echo "missing $driver (build the tree first)" >&2; exit 1; }
command -v openssl > /dev/null || { echo "openssl is not installed (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/dump.dmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
best() { sort -g | head -n1; }
worst() { sort -g | tail -n1; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
ours_hash="" openssl_hash="" sum_hash=""
ours_times=() openssl_times=() sum_times=()
for ((i = 0; i < runs; i++)); do
    t0=$(now)
    ours_hash=$("$driver" "$file" | cut -d' ' -f1)
    t1=$(now)
    openssl_hash=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
    t2=$(now)
    sum_hash=$(sha256sum "$file" | cut -d' ' -f1)
    t3=$(now)
    ours_times+=("$(calc "$t1 - $t0")")
    openssl_times+=("$(calc "$t2 - $t1")")
    sum_times+=("$(calc "$t3 - $t2")")
done
if [ "$ours_hash" != "$openssl_hash" ] || [ "$ours_hash" != "$sum_hash" ]; then
    echo "hash mismatch: $ours_hash vs $openssl_hash (openssl) vs $sum_hash (sha256sum)" >&2
    exit 1
fi
mib_s() { calc "$size_mib / $1"; }
row() {
    local label=$1
    shift
    local b w
    b=$(printf '%s\n' "$@" | best)
    w=$(printf '%s\n' "$@" | worst)
    printf '%-32s %10.3f %10.0f %9.2fx\n' "$label" "$b" "$(mib_s "$b")" "$(calc "$w / $b")"
}
printf '%-32s %10s %10s %10s\n' "dump-hash ($size_mib MiB, best of $runs)" "seconds" "MiB/s" "spread"
row "ComputeDumpHash (libksl3.so)" "${ours_times[@]}"
row "openssl dgst -sha256" "${openssl_times[@]}"
row "sha256sum" "${sum_times[@]}"
ours=$(printf '%s\n' "${ours_times[@]}" | best)
peer=$(printf '%s\n' "${openssl_times[@]}" | best)
sum=$(printf '%s\n' "${sum_times[@]}" | best)
printf 'ratio ComputeDumpHash / openssl dgst: %.3f (target <= 0.9)\n' "$(calc "$ours / $peer")"
printf 'ratio ComputeDumpHash / sha256sum: %.3f\n' "$(calc "$ours / $sum")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
