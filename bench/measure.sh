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

# Best wall time in seconds of RUNS runs of a command (output discarded).
best_time() {
    local best=
    for _ in $(seq "$RUNS"); do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" > /dev/null 2>&1
        t1=$(date +%s.%N)
        best=$(echo "$t0 $t1 ${best:-}" | awk '{d = $2 - $1; if ($3 != "" && $3 < d) d = $3; printf "%.4f", d}')
    done
    echo "$best"
}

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
    t_cat=$(best_time cat "$ref" "$dis")
    t_cat1=$(best_time cat "$ref")
    t_psnr=$(best_time "$bin/psnr" "$fmt" "$ref" "$dis" $W $H)
    t_moment=$(best_time "$bin/moment" 2 "$fmt" "$ref" $W $H)
    t_peer=$(best_time ffmpeg -nostdin -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$ref" \
        -f rawvideo -pix_fmt "$fmt" -s ${W}x${H} -i "$dis" -lavfi psnr -f null -)
    r_cat=$(mbps $both "$t_cat") r_psnr=$(mbps $both "$t_psnr") r_peer=$(mbps $both "$t_peer")
    r_cat1=$(mbps $one "$t_cat1") r_moment=$(mbps $one "$t_moment")
    table+="
| $fmt | $r_cat | $r_psnr | $(ratio "$r_psnr" "$r_cat")x | $r_peer | $(ratio "$r_psnr" "$r_peer")x | $r_moment | $(ratio "$r_moment" "$r_cat1")x |"
    rm -f "$ref" "$dis"
done

section="Command: \`bench/measure.sh build --record\` ($(date -u +%Y-%m-%d), best of $RUNS runs, files in
the page cache, load average $load_before at the start). ${W}x${H}, $FRAMES frames per file; MB/s are
bytes of the input files (both files for cat and psnr, one file for moment) per second of wall time.
The ffmpeg command is \`ffmpeg -f rawvideo -pix_fmt <fmt> -s ${W}x${H} -i ref -f rawvideo ... -i dis
-lavfi psnr -f null -\`.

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
