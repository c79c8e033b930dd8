#!/bin/bash
# Report upload: a 64 MiB minidump sent to the local report collector by
#   1. wreckpost in automatic submission (the whole run: strings, hash,
#      ping, move into "pending", upload, outcome files),
#   2. PostReportForm alone (bench/client_upload_bench), and
#   3. curl -F posting the same two parts ("extra" and the minidump),
# each timed as wall time per upload, page cache warm, the collector's store
# emptied between uploads. Prints the median of RUNS of each and the ratios
# to curl (target for the upload: at most 1.2), then the two steps of the
# whole run that read the minidump before the upload, each timed alone:
# stack-sifter and ComputeDumpHash (bench/client_hash_bench).
# wreckpost needs a display even in automatic submission: without DISPLAY a
# private Xvfb is started for the run.
# Usage: bench/upload.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
driver="$build/bench/client_upload_bench"
hash_driver="$build/bench/client_hash_bench"
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-64}
for program in "$bin/wreckpost" "$bin/report-collector" "$bin/stack-sifter" "$driver" "$hash_driver"; do
    [ -x "$program" ] || { echo "missing $program (build the tree first)" >&2; exit 1; }
done

work=$(mktemp -d)
collector_pid=""
xvfb_pid=""
cleanup() {
    [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

display=${DISPLAY:-}
if [ -z "$display" ]; then
    command -v Xvfb > /dev/null || { echo "no DISPLAY and no Xvfb" >&2; exit 1; }
    Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3> "$work/display" 2> /dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    display=":$(cat "$work/display")"
fi

mkdir -p "$work/store" "$work/crashes" "$work/events" "$work/home/.benchvendor/benchapp"
"$bin/report-collector" --store "$work/store" > "$work/collector.out" &
collector_pid=$!
for _ in $(seq 100); do
    grep -q '^PORT ' "$work/collector.out" 2>/dev/null && break
    sleep 0.1
done
port=$(awk '/^PORT /{print $2; exit}' "$work/collector.out")
[ -n "$port" ] || { echo "report collector did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/submit"

dump="$work/source.dmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$dump"
annotations='{"ProductName":"BenchApp","Vendor":"BenchVendor","Version":"1.0","BuildID":"20261208000000","ReleaseChannel":"nightly","ServerURL":"'"$url"'"}'
# What wreckpost sends as "extra" for these annotations.
printf '%s' '{"BuildID":"20261208000000","ProductName":"BenchApp","ReleaseChannel":"nightly","Throttleable":"1","Vendor":"BenchVendor","Version":"1.0"}' > "$work/extra.json"
data_dir="$work/home/.benchvendor/benchapp/Crash Reports"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
stored_reports() { find "$work/store/reports" -mindepth 1 -maxdepth 1 -type d | wc -l; }
empty_store() { rm -rf "$work/store/reports"/*; }

# Each upload must arrive whole, or the time means nothing.
check_stored() {
    local report
    report=$(find "$work/store/reports" -mindepth 1 -maxdepth 1 -type d | head -n1)
    if [ "$(stored_reports)" != 1 ] || ! cmp -s "$report/upload_file_minidump" "$dump"; then
        echo "upload by $1 did not arrive intact" >&2
        exit 1
    fi
    empty_store
}

client_times=()
form_times=()
curl_times=()
sifter_times=()
hash_times=()
cat "$dump" > /dev/null
for ((i = 0; i < runs; i++)); do
    cp "$dump" "$work/crashes/r$i.dmp"
    printf '%s' "$annotations" > "$work/crashes/r$i.extra"
    t0=$(now)
    env -i PATH="$PATH" HOME="$work/home" DISPLAY="$display" ORV_WRECKPOST_AUTO_SUBMIT=1 \
        ORV_WRECKPOST_EVENTS_DIRECTORY="$work/events" http_proxy= \
        "$bin/wreckpost" "$work/crashes/r$i.dmp" 2>/dev/null
    t1=$(now)
    client_times+=("$(calc "$t1 - $t0")")
    grep -q "^true$" "$work/events/r$i-submission" || { echo "wreckpost upload failed" >&2; exit 1; }
    check_stored wreckpost

    form_times+=("$(http_proxy= "$driver" "$url" "$work/extra.json" "$dump" 1 2>/dev/null)")
    check_stored PostReportForm

    t0=$(now)
    http_proxy= curl -s -S -o /dev/null --fail \
        -F "extra=@$work/extra.json;type=application/json" \
        -F "upload_file_minidump=@$dump" "$url"
    t1=$(now)
    curl_times+=("$(calc "$t1 - $t0")")
    check_stored curl

    cp "$dump" "$work/crashes/s.dmp"
    printf '%s' "$annotations" > "$work/crashes/s.extra"
    t0=$(now)
    "$bin/stack-sifter" "$work/crashes/s.dmp" 2>/dev/null || true
    t1=$(now)
    sifter_times+=("$(calc "$t1 - $t0")")
    rm -f "$work/crashes/s.dmp" "$work/crashes/s.extra"
    hash_times+=("$("$hash_driver" "$dump" | awk '{print $2}')")
done

client=$(printf '%s\n' "${client_times[@]}" | median)
form=$(printf '%s\n' "${form_times[@]}" | median)
tool=$(printf '%s\n' "${curl_times[@]}" | median)
printf '%-44s %10s\n' "upload ($size_mib MiB minidump, median of $runs)" "seconds"
printf '%-44s %10.3f\n' "wreckpost, automatic submission (whole run)" "$client"
printf '%-44s %10.3f\n' "PostReportForm alone" "$form"
printf '%-44s %10.3f\n' "curl -F, same two parts" "$tool"
printf 'ratio PostReportForm / curl: %.3f (target <= 1.2)\n' "$(calc "$form / $tool")"
printf 'ratio whole wreckpost run / curl: %.3f\n' "$(calc "$client / $tool")"
sifter=$(printf '%s\n' "${sifter_times[@]}" | median)
hashing=$(printf '%s\n' "${hash_times[@]}" | median)
printf '%-44s %10.3f\n' "  of the run: stack-sifter alone" "$sifter"
printf '%-44s %10.3f\n' "  of the run: ComputeDumpHash alone" "$hashing"
