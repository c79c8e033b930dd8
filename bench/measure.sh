#!/bin/bash
# Throughput of psnr and moment on a 1920x1080 pair of 120 frames, 8-bit
# (yuv420p) and 10-bit (yuv420p10le), read from the page cache, against the
# read limit (cat of both files) and ffmpeg's psnr filter on the same pair.
# Usage: bench/measure.sh <build dir> [--record]   (--record rewrites the
# measure section of bench/RESULTS.md)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
record=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
W=1920 H=1080 FRAMES=120 RUNS=${MEASURE_RUNS:-3}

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

# Smaller of two times.
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

mbps() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / 1e6 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
table="| format | cat ref dis (MB/s) | psnr (MB/s) | psnr / cat | ffmpeg psnr filter (MB/s) | psnr / ffmpeg | moment 2 (MB/s) | moment 2 / cat of one file |
|---|---|---|---|---|---|---|---|"
for fmt in yuv420p yuv420p10le; do
    make_pair "$fmt"
    ref=$data/ref_$fmt.yuv dis=$data/dis_$fmt.yuv
    one=$(stat -c %s "$ref")
    both=$((one + $(stat -c %s "$dis")))
    cat "$ref" "$dis" > /dev/null  # into the page cache
    # Rounds of every command in turn, best of each: the machine is shared,
    # and interleaving spreads other load evenly over the commands.
    declare -A wall=() cpu=()
    for _ in $(seq "$RUNS"); do
        for name in cat cat1 psnr moment peer; do
            case $name in
                cat) cmd=(cat "$ref" "$dis") ;;
                cat1) cmd=(cat "$ref") ;;
                psnr) cmd=("$bin/psnr" "$fmt" "$ref" "$dis" $W $H) ;;
                moment) cmd=("$bin/moment" 2 "$fmt" "$ref" $W $H) ;;
                peer) cmd=(ffmpeg -nostdin -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$ref"
                           -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$dis" -lavfi psnr -f null -) ;;
            esac
            read -r w c < <(timed "${cmd[@]}")
            wall[$name]=$(least "${wall[$name]:-}" "$w")
            cpu[$name]=$(least "${cpu[$name]:-}" "$c")
        done
    done
    t_cat=${wall[cat]} t_cat1=${wall[cat1]} t_psnr=${wall[psnr]} t_moment=${wall[moment]} t_peer=${wall[peer]}
    r_cat=$(mbps $both "$t_cat") r_psnr=$(mbps $both "$t_psnr") r_peer=$(mbps $both "$t_peer")
    r_cat1=$(mbps $one "$t_cat1") r_moment=$(mbps $one "$t_moment")
    table+="
| $fmt | $r_cat | $r_psnr | $(ratio "$r_psnr" "$r_cat")x ($(ratio "${cpu[cat]}" "${cpu[psnr]}")x) | $r_peer | $(ratio "$r_psnr" "$r_peer")x ($(ratio "${cpu[peer]}" "${cpu[psnr]}")x) | $r_moment | $(ratio "$r_moment" "$r_cat1")x ($(ratio "${cpu[cat1]}" "${cpu[moment]}")x) |"
    rm -f "$ref" "$dis"
done

section="Command: \`bench/measure.sh build --record\` ($(date -u +%Y-%m-%d), best of $RUNS runs, files in
the page cache, load average $load_before at the start). ${W}x${H}, $FRAMES frames per file; MB/s are
bytes of the input files (both files for cat and psnr, one file for moment) per second of wall time;
in brackets the same ratio from CPU time (user + system), which other load on the machine disturbs less.
The ffmpeg command is \`ffmpeg -f rawvideo -pix_fmt <fmt> -s ${W}x${H} -i ref -f rawvideo ... -i dis
-lavfi psnr -f null -\`. Targets: psnr at least 0.8x the cat rate and at least 5x the ffmpeg filter.

$table"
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
