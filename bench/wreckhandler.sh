#!/bin/bash
# libwreckhandler: time from the fault to the end of a demo-like process
# (its minidump and annotation file complete by then), dump size, a hang
# dump of a waiting process against LLDB's `process save-core --style
# minidump` on the same process, and the cost of wh_set_annotation with
# four threads against a mutex-guarded table. Where LLDB cannot write a
# minidump of a Linux process (LLDB 14 cannot), gdb's gcore is the peer. Best and median of RUNS,
# interleaved. Then large processes: fault to exit with 500 idle threads and
# with 3000 extra mappings, and a hang dump of a process with 1000 threads,
# each against the plain process of the same run (ratio); fault to exit with
# HEAP_MIB (2048) MiB of touched heap against the same crash without a
# handler. Targets: fault to dump under 50 ms, the 1000-thread dump under
# 1 s, the large heap at most 1.3x the crash without a handler, under 200 ns
# per call.
# Usage: bench/wreckhandler.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
driver="$build/bench/wreckhandler_bench"
[ -x "$driver" ] || { echo "missing $driver (build the tree first)" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
RUNS=${RUNS:-9} CALLS=${CALLS:-2000000} HEAP_MIB=${HEAP_MIB:-2048} python3 - "$driver" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

driver = sys.argv[1]
runs, calls, heap = int(os.environ["RUNS"]), int(os.environ["CALLS"]), os.environ["HEAP_MIB"]
work = tempfile.mkdtemp(prefix="wh-bench-")
env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:handle_segv=0")

def fresh(name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d

def only_dump(d):
    dumps = [os.path.join(d, n) for n in os.listdir(d) if n.endswith(".dmp") or n.endswith(".core")]
    return dumps[0] if len(dumps) == 1 else None

def line(label, values, unit):
    print("%-46s best %9.2f  median %9.2f  max %9.2f %s" % (label, min(values), statistics.median(values),
                                                             max(values), unit))

crash_ms, crash_kib, hang_ms, hang_kib, lldb_ms, lldb_kib, attach_ms = [], [], [], [], [], [], []
peer = "lldb" if shutil.which("lldb") else ("gcore" if shutil.which("gdb") else None)
peer_used = None
waiting = subprocess.Popen([driver, "wait", fresh("hang")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, env=env)
assert waiting.stdout.readline().strip() == "ready"
for _ in range(runs):
    d = fresh("crash")
    proc = subprocess.run([driver, "crash", d], capture_output=True, text=True, env=env)
    ended = time.time_ns()
    assert proc.returncode == -11, proc.stderr
    crash_ms.append((ended - int(proc.stdout.split()[0])) / 1e6)
    crash_kib.append(os.path.getsize(only_dump(d)) / 1024)

    d = fresh("hang")
    waiting.stdin.write("go\n"); waiting.stdin.flush()
    took = waiting.stdout.readline().split()
    hang_ms.append(int(took[1]) / 1000)
    hang_kib.append(os.path.getsize(os.path.join(os.path.dirname(d), "hang", took[2] + ".dmp")) / 1024)

    # The peer dumps the same waiting process from outside: LLDB's minidump
    # where this LLDB can write one, else gdb's gcore (an ELF core). Its
    # start and attach alone are measured beside it.
    if peer == "lldb":
        base = ["lldb", "--batch", "--no-lldbinit", "-p", str(waiting.pid)]
        core = os.path.join(fresh("peer"), "peer.dmp")
        alone, save = base + ["-o", "process detach"], base + [
            "-o", "process save-core --style minidump " + core, "-o", "process detach"]
    elif peer == "gcore":
        base = ["gdb", "--batch", "-nx", "-p", str(waiting.pid)]
        core = os.path.join(fresh("peer"), "peer.core")
        alone, save = base + ["-ex", "detach"], base + ["-ex", "gcore " + core, "-ex", "detach"]
    if peer:
        t0 = time.monotonic()
        subprocess.run(alone, capture_output=True)
        t1 = time.monotonic()
        out = subprocess.run(save, capture_output=True, text=True)
        t2 = time.monotonic()
        if not os.path.exists(core):
            print("%s peer: no dump written: %s" % (peer, (out.stdout + out.stderr).strip().splitlines()[-1:]))
            peer = "gcore" if peer == "lldb" and shutil.which("gdb") else None
            continue
        peer_used = peer
        attach_ms.append((t1 - t0) * 1000)
        lldb_ms.append((t2 - t1) * 1000)
        lldb_kib.append(os.path.getsize(core) / 1024)
waiting.stdin.close()
waiting.wait()

print("runs: %d, interleaved" % runs)
line("crash: fault -> process ended, dump complete", crash_ms, "ms  (target < 50)")
line("crash: minidump size", crash_kib, "KiB")
line("hang dump: wh_write_dump, waiting process", hang_ms, "ms")
line("hang dump: size", hang_kib, "KiB")
if lldb_ms:
    what = {"lldb": "lldb process save-core --style minidump", "gcore": "gdb gcore (ELF core)"}[peer_used]
    line("peer: " + what + ", whole run", lldb_ms, "ms")
    line("peer: its start + attach + detach alone", attach_ms, "ms")
    line("peer: dump size", lldb_kib, "KiB")
    own = statistics.median(lldb_ms) - statistics.median(attach_ms)
    if own > 0:
        print("peer's own dump time (median difference): %.1f ms; ratio wh_write_dump / peer (medians): %.3f"
              % (own, statistics.median(hang_ms) / own))
    else:
        print("peer's own dump time is below the noise of its start-up (median difference %.1f ms)" % own)

# Large processes, interleaved with the plain one (the peer of the ratio);
# the large heap is interleaved with the same crash without a handler.
heap_label, bare_label = "%s MiB heap" % heap, "%s MiB heap, no handler" % heap
big = {"plain": [], "500 threads": [], "3000 mappings": [], heap_label: [], bare_label: []}
for _ in range(max(3, runs // 2)):
    for label, extra in (("plain", []), ("500 threads", ["500"]), ("3000 mappings", ["0", "3000"]),
                         (heap_label, ["0", "0", heap]), (bare_label, None)):
        d = fresh("big")
        argv = [driver, "crash", d] + extra if extra is not None else [driver, "bare", heap]
        proc = subprocess.run(argv, capture_output=True, text=True, env=env)
        ended = time.time_ns()
        assert proc.returncode == -11 and (extra is None or only_dump(d)), proc.stderr
        big[label].append((ended - int(proc.stdout.split()[0])) / 1e6)
for label in ("500 threads", "3000 mappings"):
    line("crash with %s: fault -> process ended" % label, big[label], "ms")
    print("  ratio to the plain process (medians): %.2f" % (statistics.median(big[label]) / statistics.median(big["plain"])))
line("crash with %s: fault -> process ended" % heap_label, big[heap_label], "ms")
line("peer: the same crash, no handler", big[bare_label], "ms")
print("  ratio to the crash without a handler: medians %.2f, bests %.2f (target <= 1.3)"
      % (statistics.median(big[heap_label]) / statistics.median(big[bare_label]),
         min(big[heap_label]) / min(big[bare_label])))
many = subprocess.Popen([driver, "wait", fresh("many"), "1000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True, env=env)
assert many.stdout.readline().strip() == "ready"
thousand = []
for _ in range(max(3, runs // 2)):
    many.stdin.write("go\n"); many.stdin.flush()
    took = many.stdout.readline().split()
    assert took[2] != "failed"
    thousand.append(int(took[1]) / 1000)
many.stdin.close()
many.wait()
line("hang dump with 1000 threads: wh_write_dump", thousand, "ms  (target < 1000)")
print("  ratio to the 2-thread hang dump (medians): %.1f" % (statistics.median(thousand) / statistics.median(hang_ms)))

for mode in ("", "mutex"):
    results = []
    for _ in range(max(3, runs // 3)):
        out = subprocess.run([driver, "annotate", "4", str(calls)] + ([mode] if mode else []), capture_output=True,
                             text=True, env=env, check=True).stdout.split()
        results.append((float(out[1]), float(out[3])))
    label = "wh_set_annotation, 4 threads" if not mode else "peer: mutex-guarded table, 4 threads"
    line(label + " (CPU per call)", [r[0] for r in results], "ns" + ("  (target < 200)" if not mode else ""))
    line(label + " (wall per call)", [r[1] for r in results], "ns")
shutil.rmtree(work, ignore_errors=True)
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
