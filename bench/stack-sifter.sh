#!/bin/bash
# stack-sifter on a real crash-demo minidump (--full: every thread, every
# frame named) against LLDB's `bt all` on the same dump with the same
# binaries; then on a valid 512 MiB minidump made from the same dump (a
# large memory block added), which must cost what the small one costs.
# Prints the best wall time and the peak RSS of each whole process over RUNS
# interleaved runs, and the spread (worst / best). A 64 MiB file that is
# no minidump is timed too: it is judged by its first bytes. Then --full on
# dumps of the handler's bench process with 500 idle threads and with one,
# each from its original annotation file: wall and CPU time (target: 500
# threads at most 3x one).
# Usage: bench/stack-sifter.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-7}
big_mib=${BIG_MIB:-512}
for p in bin/crash-demo bin/stack-sifter bench/wreckhandler_bench; do
    [ -x "$build/$p" ] || { echo "missing $build/$p (build the tree first)" >&2; exit 1; }
done
command -v lldb > /dev/null || { echo "lldb is not installed (scripts/install-deps)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is not installed (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# In a shell of its own, whose report of the crash goes nowhere.
sh -c '"$0" --crash=segv --dump-dir="$1" --no-report' "$build/bin/crash-demo" "$work" 2> /dev/null || true
dump=$(ls "$work"/*.dmp)
cp "${dump%.dmp}.extra" "$work/big.extra"
for n in 1 500; do
    mkdir "$work/threads-$n"
    # One idle worker besides main, and n - 1 more idle threads.
    sh -c '"$0" crash "$1" "$2"' "$build/bench/wreckhandler_bench" "$work/threads-$n" $((n - 1)) \
        > /dev/null 2>&1 || true
    cp "$work"/threads-$n/*.extra "$work/threads-$n/original"
done
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$build" "$dump" "$work/big.dmp" "$runs" "$big_mib" "$work" <<'PY'
import glob, json, os, resource, shutil, struct, subprocess, sys, time

build, dump, big, runs, big_mib, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

# The big dump: the same streams, plus one memory block of big_mib MiB
# (listed in a rewritten memory list, behind a rewritten directory).
data = open(dump, "rb").read()
_, _, count, rva = struct.unpack_from("<IIII", data, 0)
entries = [list(struct.unpack_from("<III", data, rva + 12 * i)) for i in range(count)]
block_rva, block_size = (len(data) + 15) & ~15, big_mib << 20
with open(big, "wb") as out:
    out.write(data + bytes(block_rva - len(data)))
    chunk = bytes(range(256)) * 4096
    for _ in range(block_size // len(chunk)):
        out.write(chunk)
    listing = b""
    for e in entries:
        if e[0] == 5:
            n, = struct.unpack_from("<I", data, e[2])
            listing = (struct.pack("<I", n + 1) + data[e[2] + 4:e[2] + 4 + 16 * n] +
                       struct.pack("<QII", 0x100000000000, block_size, block_rva))
            e[1], e[2] = len(listing), block_rva + block_size
    out.write(listing)
    directory = block_rva + block_size + len(listing)
    for e in entries:
        out.write(struct.pack("<III", *e))
    out.seek(12)
    out.write(struct.pack("<I", directory))
with open(big, "rb") as f:  # page cache warm, as for the small one
    while f.read(1 << 24):
        pass
# And a 64 MiB file that is no minidump at all.
other = os.path.join(os.path.dirname(big), "other.dmp")
with open(other, "wb") as f:
    for _ in range(64):
        f.write(b"\x7fELF" + bytes((1 << 20) - 4))
with open(other[:-4] + ".extra", "w") as f:
    f.write("{}")

def run(argv):
    start = time.monotonic()
    if subprocess.call(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return time.monotonic() - start


def peak_rss(argv):
    """MiB, through GNU time: a child forked from this interpreter would
    count the interpreter's pages as its own."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    return int(out.strip().splitlines()[-1]) / 1024.0

sifter = os.path.join(build, "bin", "stack-sifter")
commands = {
    "stack-sifter --full (demo dump)": [sifter, "--full", dump],
    "lldb bt all (same dump)": ["lldb", "--batch", "--no-lldbinit", "-o",
                                "target create %s --core %s" % (os.path.join(build, "bin", "crash-demo"), dump),
                                "-o", "bt all"],
    "stack-sifter (demo dump)": [sifter, dump],
    "stack-sifter (%d MiB dump)" % big_mib: [sifter, big],
    "stack-sifter (64 MiB non-minidump)": [sifter, other],
}
times = {name: [] for name in commands}
rss = {name: 0.0 for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        times[name].append(run(argv))
        rss[name] = max(rss[name], peak_rss(argv))

print("%-34s %10s %10s %12s" % ("stack-sifter (best of %d)" % runs, "seconds", "spread", "peak RSS MiB"))
for name in commands:
    best = min(times[name])
    print("%-34s %10.4f %9.2fx %12.1f" % (name, best, max(times[name]) / best, rss[name]))
ours, lldb = min(times["stack-sifter --full (demo dump)"]), min(times["lldb bt all (same dump)"])
print("ratio stack-sifter / lldb: %.3f (must be < 1; target < 100 ms, < 30 MiB)" % (ours / lldb))
small, large = "stack-sifter (demo dump)", "stack-sifter (%d MiB dump)" % big_mib
print("%d MiB dump: %.1f ms, %.1f MiB peak RSS against %.1f MiB for the demo dump (target < 20 ms, same RSS)"
      % (big_mib, 1000 * min(times[large]), rss[large], rss[small]))

# --full over every thread: each run starts from the original annotation
# file (a run adds the traces to it, which the next would read again).
wall, cpu = {1: [], 500: []}, {1: [], 500: []}
for _ in range(runs):
    for n in (1, 500):
        d = os.path.join(work, "threads-%d" % n)
        dmp = glob.glob(os.path.join(d, "*.dmp"))[0]
        shutil.copy(os.path.join(d, "original"), dmp[:-4] + ".extra")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall[n].append(run([sifter, "--full", dmp]))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[n].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
with open(dmp[:-4] + ".extra") as f:
    walked = len(json.load(f)["StackTraces"]["threads"])
print("%-34s %10s %10s %12s" % ("stack-sifter --full (best of %d)" % runs, "wall s", "spread", "CPU s"))
for n in (1, 500):
    print("%-34s %10.4f %9.2fx %12.4f" % ("handler bench dump, %d threads" % (n + 1), min(wall[n]),
                                          max(wall[n]) / min(wall[n]), min(cpu[n])))
print("500 threads / 1 (%d threads walked): wall %.2f, CPU %.2f (target <= 3)"
      % (walked, min(wall[500]) / min(wall[1]), min(cpu[500]) / min(cpu[1])))
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
