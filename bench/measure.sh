#!/bin/bash
# Throughput of psnr and moment on a 1920x1080 pair of 120 frames, 8-bit
# (yuv420p) and 10-bit (yuv420p10le), read from the page cache, against the
# read limit (dd bs=1M of both files, of one file for moment) and ffmpeg's
# psnr filter on the same pair.
# Usage: bench/measure.sh <build dir> [--record]   (--record rewrites the
# measure section of bench/RESULTS.md)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
record=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
W=1920 H=1080 FRAMES=120 RUNS=${MEASURE_RUNS:-7}

for tool in psnr moment; do
    [ -x "$bin/$tool" ] || { echo "measure.sh: $bin/$tool is missing" >&2; exit 1; }
done
if ! command -v ffmpeg > /dev/null; then
    echo "measure.sh: ffmpeg is needed to make the video and as the peer (Debian package ffmpeg)" >&2
    exit 1
fi
data=$(mktemp -d "${TMPDIR:-/tmp}/measure-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT

# A moving test pattern, and the same with temporal noise as the distorted video.
make_pair() {
    local fmt=$1
    ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=${W}x${H}:rate=30" -frames:v $FRAMES \
        -pix_fmt "$fmt" -f rawvideo "$data/ref_$fmt.yuv"
    ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$data/ref_$fmt.yuv" \
        -vf "noise=alls=12:allf=t" -pix_fmt "$fmt" -f rawvideo "$data/dis_$fmt.yuv"
}

# Wall and CPU (user + system) seconds of one run of a command, output
# discarded.
timed() {
    python3 -c '
import os, resource, subprocess, sys, time
before = resource.getrusage(resource.RUSAGE_CHILDREN)
t0 = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
wall = time.perf_counter() - t0
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print("%.5f %.5f" % (wall, cpu))' "$@"
}

# Smaller and larger of two times.
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

mbps() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpus=$(nproc)
table="| format | dd both (MB/s) | psnr (MB/s) | psnr / dd both | ffmpeg psnr filter (MB/s) | psnr / ffmpeg | dd one (MB/s) | moment 2 (MB/s) | moment / dd one | moment / ffmpeg |
|---|---|---|---|---|---|---|---|---|---|"
spread="| format | dd both | psnr | ffmpeg | dd one | moment 2 |
|---|---|---|---|---|---|"
for fmt in yuv420p yuv420p10le; do
    make_pair "$fmt"
    ref=$data/ref_$fmt.yuv dis=$data/dis_$fmt.yuv
    one=$(stat -c %s "$ref")
    both=$((one + $(stat -c %s "$dis")))
    cat "$ref" "$dis" > /dev/null  # into the page cache
    # Rounds of every command in turn, best (and worst) of each: the machine
    # is shared, and interleaving spreads other load evenly over the
    # commands. dd of both files is the sum of its two runs in the round.
    declare -A wall=() cpu=() worst=()
    for _ in $(seq "$RUNS"); do
        declare -A round=() round_cpu=()
        for name in dd_ref dd_dis psnr moment peer; do
            case $name in
                dd_ref) cmd=(dd if="$ref" of=/dev/null bs=1M) ;;
                dd_dis) cmd=(dd if="$dis" of=/dev/null bs=1M) ;;
                psnr) cmd=("$bin/psnr" "$fmt" "$ref" "$dis" $W $H) ;;
                moment) cmd=("$bin/moment" 2 "$fmt" "$ref" $W $H) ;;
                peer) cmd=(ffmpeg -nostdin -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$ref"
                           -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$dis" -lavfi psnr -f null -) ;;
            esac
            read -r w c < <(timed "${cmd[@]}")
            round[$name]=$w
            round_cpu[$name]=$c
        done
        round[dd]=$(add "${round[dd_ref]}" "${round[dd_dis]}")
        round_cpu[dd]=$(add "${round_cpu[dd_ref]}" "${round_cpu[dd_dis]}")
        for name in dd dd_ref psnr moment peer; do
            wall[$name]=$(least "${wall[$name]:-}" "${round[$name]}")
            worst[$name]=$(most "${worst[$name]:-}" "${round[$name]}")
            cpu[$name]=$(least "${cpu[$name]:-}" "${round_cpu[$name]}")
        done
    done
    r_dd=$(mbps $both "${wall[dd]}") r_psnr=$(mbps $both "${wall[psnr]}") r_peer=$(mbps $both "${wall[peer]}")
    r_dd1=$(mbps $one "${wall[dd_ref]}") r_moment=$(mbps $one "${wall[moment]}")
    table+="
| $fmt | $r_dd | $r_psnr | $(ratio "$r_psnr" "$r_dd")x | $r_peer | $(ratio "$r_psnr" "$r_peer")x ($(ratio "${cpu[peer]}" "${cpu[psnr]}")x) | $r_dd1 | $r_moment | $(ratio "$r_moment" "$r_dd1")x | $(ratio "$r_moment" "$r_peer")x |"
    spread+="
| $fmt | $(mbps $both "${worst[dd]}")-$r_dd | $(mbps $both "${worst[psnr]}")-$r_psnr | $(mbps $both "${worst[peer]}")-$r_peer | $(mbps $one "${worst[dd_ref]}")-$r_dd1 | $(mbps $one "${worst[moment]}")-$r_moment |"
    rm -f "$ref" "$dis"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

section="### psnr and moment

Command: \`bench/measure.sh build --record\` ($(date -u '+%Y-%m-%d %H:%M') UTC, $cpus CPUs, best of $RUNS
interleaved rounds, files in the page cache, load average $load_before at the start and
$load_after at the end). ${W}x${H}, $FRAMES frames per file; MB/s are bytes of the input files
(both files for dd both, psnr and ffmpeg; one file for dd one and moment) per second of wall
time. dd both is \`dd if=ref of=/dev/null bs=1M\` plus the same for dis, timed apart in the same
round; dd one is the first of them. The ffmpeg command is \`ffmpeg -f rawvideo -pix_fmt <fmt> -s
${W}x${H} -i ref -f rawvideo ... -i dis -lavfi psnr -f null -\`; in brackets the ratio of CPU
times (user + system), which other load disturbs less. Targets: psnr at least 0.9x dd both,
moment at least 0.9x dd one, both at least 5x the ffmpeg filter.

$table

Spread over the rounds (MB/s, worst round to best round):

$spread"
echo "$section"

if [ "$record" = "--record" ]; then
    python3 - "$here/RESULTS.md" "$section" <<'PY'
import sys
path, section = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- begin measure -->", "<!-- end measure -->"
i, j = text.index(begin) + len(begin), text.index(end)
open(path, "w").write(text[:i] + "\n" + section + "\n" + text[j:])
PY
fi
