#!/bin/bash
# blockdec throughput: 300 frames of moving 640x480 content at a mid and a
# high-quality table setting, decoded by blockdec as a whole process with
# pipes in and out, single-threaded (BLOCKDEC_THREADS=1) and with its default
# of one decoder per CPU; compared with tjbench decoding 4:2:0 JPEGs of the
# same frames at about the same bits per pixel to planar YUV, in the same
# interleaved rounds, and with the literal model decoder.
# Usage: bench/blockdec.sh BUILD_DIR   (BLOCKDEC_BENCH_ROUNDS, default 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data="$here/data/blockdec"
frames=${BLOCKDEC_BENCH_FRAMES:-300}
every=10   # every tenth frame also goes to JPEG
rounds=${BLOCKDEC_BENCH_ROUNDS:-5}
blockdec="$build/bin/blockdec"
gen="$build/tools/blockdec/blockdec_bench_frames"
model="$build/tools/blockdec/blockdec_bench_reference"
for tool in "$blockdec" "$gen" "$model"; do
    [ -x "$tool" ] || { echo "blockdec.sh: missing $tool (build the tree first)" >&2; exit 1; }
done
for tool in tjbench cjpeg; do
    command -v $tool > /dev/null || { echo "blockdec.sh: $tool not installed (libjpeg-turbo-progs)" >&2; exit 1; }
done
mkdir -p "$data"

now() { date +%s.%N; }

# Prints the mean bits per pixel of the JPEGs of a directory's PPM frames.
jpeg_bpp() {  # dir quality
    local total=0 n=0 f
    for f in "$1"/frame_*.ppm; do
        cjpeg -quality "$2" -sample 2x2 "$f" > "${f%.ppm}.jpg"
        total=$((total + $(stat -c %s "${f%.ppm}.jpg")))
        n=$((n + 1))
    done
    awk -v t=$total -v n=$n 'BEGIN { printf "%.4f", t * 8 / (n * 640 * 480) }'
}

echo "$(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; best of $rounds interleaved rounds"
printf '| setting | blockdec bpp | 1 thread MP/s | default MP/s | JPEG quality | JPEG bpp | tjbench -yuv MP/s | 1 thread / tjbench | default / tjbench | default / 1 thread | model decoder MP/s |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
spreads=""
for setting in mid:50 high:90; do
    name=${setting%%:*}
    quality=${setting##*:}
    dir="$data/$name"
    mkdir -p "$dir"
    stream="$dir/stream.bin"
    if [ ! -s "$stream" ] || [ "$gen" -nt "$stream" ] || [ ! -s "$dir/bpp" ] ||
       [ "$(cat "$dir/frames" 2>/dev/null)" != "$frames" ]; then
        rm -f "$dir"/frame_*.ppm "$dir"/frame_*.jpg
        "$gen" "$stream" "$frames" "$quality" "$dir" "$every" > "$dir/bpp"
        "$gen" "$dir/first30.bin" 30 "$quality" > /dev/null
        echo "$frames" > "$dir/frames"
    fi
    bpp=$(cat "$dir/bpp")

    # JPEG quality with the closest bits per pixel (bisection; bpp grows with quality).
    lo=5 hi=98
    while [ $((hi - lo)) -gt 1 ]; do
        mid=$(((lo + hi) / 2))
        if awk -v a="$(jpeg_bpp "$dir" $mid)" -v b="$bpp" 'BEGIN { exit !(a < b) }'; then lo=$mid; else hi=$mid; fi
    done
    lo_bpp=$(jpeg_bpp "$dir" $lo)
    hi_bpp=$(jpeg_bpp "$dir" $hi)
    if awk -v l="$lo_bpp" -v h="$hi_bpp" -v b="$bpp" 'BEGIN { exit !((b - l) < (h - b)) }'; then
        jq=$lo
        jbpp=$(jpeg_bpp "$dir" $lo)
    else
        jq=$hi
        jbpp=$hi_bpp
    fi

    # Whole-process runs, pipe in and pipe out, with one thread and with the
    # default, alternating; each round ends with one tjbench pass over the
    # sampled JPEGs (harmonic mean of each frame's throughput). Best of the
    # rounds for each, and the per-round ratios for the spread.
    pipeline_mps() {  # threads ('' for the default)
        local t0 t1
        t0=$(now)
        cat "$stream" | BLOCKDEC_THREADS=$1 "$blockdec" | cat > /dev/null
        t1=$(now)
        awk -v a="$t0" -v b="$t1" -v n="$frames" 'BEGIN { printf "%.1f", n * 640 * 480 / (b - a) / 1e6 }'
    }
    best1="" bestd="" besttj="" per_round=""
    for round in $(seq "$rounds"); do
        r1="" rd=""
        for run in 1 2 3; do
            r1=$(awk -v a="$r1" -v b="$(pipeline_mps 1)" 'BEGIN { print (a == "" || b > a) ? b : a }')
            rd=$(awk -v a="$rd" -v b="$(pipeline_mps '')" 'BEGIN { print (a == "" || b > a) ? b : a }')
        done
        rtj=$(for f in "$dir"/frame_*.jpg; do
                tjbench "$f" -yuv -benchtime 0.2 -warmup 0.05 -nowrite |
                    awk '/Decomp to YUV/ { want = 1 } want && /Throughput/ { print $2; exit }'
              done | awk '{ s += 1 / $1; n++ } END { printf "%.1f", n / s }')
        per_round+=" $r1/$rd/$rtj"
        best1=$(awk -v a="$best1" -v b="$r1" 'BEGIN { print (a == "" || b > a) ? b : a }')
        bestd=$(awk -v a="$bestd" -v b="$rd" 'BEGIN { print (a == "" || b > a) ? b : a }')
        besttj=$(awk -v a="$besttj" -v b="$rtj" 'BEGIN { print (a == "" || b > a) ? b : a }')
    done
    ratios=$(echo $per_round | tr ' ' '\n' | awk -F/ '
        { a = $1 / $3; b = $2 / $3; c = $2 / $1
          if (NR == 1 || a < a0) a0 = a; if (NR == 1 || a > a1) a1 = a
          if (NR == 1 || b < b0) b0 = b; if (NR == 1 || b > b1) b1 = b
          if (NR == 1 || c < c0) c0 = c; if (NR == 1 || c > c1) c1 = c }
        END { printf "1 thread / tjbench %.2f-%.2f, default / tjbench %.2f-%.2f, default / 1 thread %.2f-%.2f", a0, a1, b0, b1, c0, c1 }')
    spreads+="- $name: per round (1 thread / default / tjbench MP/s):$per_round; ratios within a round: $ratios
"
    ref=$("$model" "$dir/first30.bin")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    printf '| %s (table quality %s) | %s | %s | %s | %s | %s | %s | %sx | %sx | %sx | %s |\n' \
        "$name" "$quality" "$bpp" "$best1" "$bestd" "$jq" "$jbpp" "$besttj" \
        "$(ratio "$best1" "$besttj")" "$(ratio "$bestd" "$besttj")" "$(ratio "$bestd" "$best1")" "$ref"
done
echo
echo "Spread over the rounds (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end):"
printf '%s' "$spreads"
