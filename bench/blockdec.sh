#!/bin/bash
# blockdec throughput: 300 frames of moving 640x480 content at a mid and a
# high-quality table setting, decoded by blockdec as a whole process with
# pipes in and out; compared with tjbench decoding 4:2:0 JPEGs of the same
# frames at about the same bits per pixel to planar YUV, and with the literal
# model decoder. Usage: bench/blockdec.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data="$here/data/blockdec"
frames=${BLOCKDEC_BENCH_FRAMES:-300}
every=10   # every tenth frame also goes to JPEG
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

printf '| setting | blockdec bpp | blockdec MP/s (wall, pipes) | blockdec MP/s (its CPU time) | JPEG quality | JPEG bpp | tjbench -yuv MP/s | ratio (wall) | model decoder MP/s |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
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

    # blockdec: best of nine whole-process runs, pipe in and pipe out; also
    # the best CPU time of the blockdec process itself in those runs (the
    # machine is shared, and wall time of a three-process pipeline on two
    # cores suffers most from other load).
    best=""
    best_cpu=""
    for run in 1 2 3 4 5 6 7 8 9; do
        t0=$(now)
        cat "$stream" | /usr/bin/time -f "%U %S" -o "$data/cpu" "$blockdec" | cat > /dev/null
        t1=$(now)
        best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
        best_cpu=$(awk -v best="$best_cpu" '{ t = $1 + $2; if (best == "" || t < best) best = t; print best }' "$data/cpu")
    done
    bd=$(awk -v t="$best" -v n="$frames" 'BEGIN { printf "%.1f", n * 640 * 480 / t / 1e6 }')
    bd_cpu=$(awk -v t="$best_cpu" -v n="$frames" 'BEGIN { printf "%.0f", n * 640 * 480 / t / 1e6 }')

    # tjbench: throughput of decoding all sampled JPEGs (harmonic mean of
    # each frame's best of two runs, as blockdec gets its best run too).
    tj=$(for f in "$dir"/frame_*.jpg; do
            for run in 1 2; do
                tjbench "$f" -yuv -benchtime 0.3 -warmup 0.1 -nowrite |
                    awk '/Decomp to YUV/ { want = 1 } want && /Throughput/ { print $2; exit }'
            done | sort -g | tail -n 1
         done | awk '{ s += 1 / $1; n++ } END { printf "%.1f", n / s }')

    ref=$("$model" "$dir/first30.bin")
    ratio=$(awk -v a="$bd" -v b="$tj" 'BEGIN { printf "%.2f", a / b }')
    printf '| %s (table quality %s) | %s | %s | %s | %s | %s | %s | %sx | %s |\n' \
        "$name" "$quality" "$bpp" "$bd" "$bd_cpu" "$jq" "$jbpp" "$tj" "$ratio" "$ref"
done
