"""The measuring half of bench/symbols.sh (see there)."""
import glob
import hashlib
import os
import re
import resource
import subprocess
import sys
import time

build, work, runs, target_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
FRAMES_PER_MODULE = 4


def has_dwarf(path):
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True).stdout
    return ".debug_info" in out and ".text" in out


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    found = re.search(r"Build ID: ([0-9a-f]+)", out)
    return found.group(1) if found else None


# The largest unstripped programs first, until the debug files reach the size.
candidates = []
for tree in (build, build + "-asan", os.path.join(os.path.dirname(build), "build-asan")):
    for path in glob.glob(os.path.join(tree, "bin", "*")) + glob.glob(os.path.join(tree, "tests", "*")):
        if os.path.isfile(path) and os.access(path, os.X_OK) and not path.endswith((".py", ".sh")):
            candidates.append(os.path.realpath(path))
candidates = sorted(set(candidates), key=os.path.getsize, reverse=True)
store, mods = os.path.join(work, "store"), os.path.join(work, "modules")
os.makedirs(mods)
modules, total, seen = [], 0, set()


def add(path, ident, data=None):
    """Splits the program as a shipped build is: stripped module, debug file in the store."""
    global total
    source = path
    if data is not None:  # a copy of the program standing for another build of it
        source = os.path.join(work, "copy-" + ident)
        with open(source, "wb") as f:
            f.write(data)
    debug = os.path.join(store, ident, "debuginfo")
    os.makedirs(os.path.dirname(debug))
    stripped = os.path.join(mods, "%d-%s" % (len(modules), os.path.basename(path)))
    subprocess.run(["objcopy", "--only-keep-debug", source, debug], check=True)
    subprocess.run(["objcopy", "--strip-all", source, stripped], check=True)
    if data is not None:
        os.unlink(source)
    total += os.path.getsize(debug)
    modules.append((stripped, ident, debug))


real = []
for path in candidates:
    ident = build_id(path) if has_dwarf(path) else None
    if ident and ident not in seen:
        seen.add(ident)
        real.append((path, ident))
for path, ident in real:
    if total >= target_mib << 20:
        break
    add(path, ident)
# Short of the size: further builds of the largest programs (the same
# bytes under another build id), as a store holding several releases has.
copy = 0
while total < target_mib << 20 and real:
    path, ident = real[copy % min(len(real), 4)]
    copy += 1
    with open(path, "rb") as f:
        data = f.read()
    other = hashlib.sha1(("%s-%d" % (ident, copy)).encode()).hexdigest()[:len(ident)]
    add(path, other, data.replace(bytes.fromhex(ident), bytes.fromhex(other), 1))
copies = copy

# Frames: functions spread over each module's symbol table, at a point
# inside them.
addresses = []
for index, (_, _, debug) in enumerate(modules):
    out = subprocess.run(["nm", "-S", "--defined-only", debug], capture_output=True, text=True).stdout
    functions = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tT" and int(parts[1], 16) > 32:
            functions.append(int(parts[0], 16) + int(parts[1], 16) // 2)
    functions.sort()
    step = max(1, len(functions) // FRAMES_PER_MODULE)
    addresses += [(index, a) for a in functions[step // 2::step][:FRAMES_PER_MODULE]]
with open(os.path.join(work, "modules.txt"), "w") as f:
    for index, (stripped, ident, _) in enumerate(modules):
        f.write("%s %s %x %x\n" % (stripped, ident, (index + 1) << 32, 1 << 31))
with open(os.path.join(work, "addresses.txt"), "w") as f:
    for index, offset in addresses:
        f.write("%d %x\n" % (index, offset))


def ours():
    return subprocess.run([os.path.join(build, "bench", "symbolize_bench"), store, os.path.join(work, "modules.txt"),
                           os.path.join(work, "addresses.txt")], capture_output=True, text=True, check=True).stdout


def theirs():
    out = []
    for index, (_, _, debug) in enumerate(modules):
        mine = ["%x" % a for i, a in addresses if i == index]
        # (exit status 1 when an address has no name: compared below)
        out.append(subprocess.run(["eu-addr2line", "-f", "-i", "-C", "-e", debug] + mine, capture_output=True,
                                  text=True).stdout)
    return "".join(out)


def timed(run):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    text = run()
    return time.perf_counter() - start, text, before


def short(name):
    """A function's own name: no scope, template or argument list (the
    two print a DIE's name or its demangled linkage name)."""
    name = name.split(" inlined at ")[0].replace("(anonymous namespace)", "anonymous")
    name = re.sub(r"\(.*$", "", name)
    while re.search(r"<[^<>]*>", name):
        name = re.sub(r"<[^<>]*>", "", name)
    return name.split("::")[-1].replace("[abi:cxx11]", "")


def where(text):
    found = re.match(r"^(.*?):(\d+)(?::\d+)?(?: .*)?$", text)
    return (os.path.basename(found.group(1)), int(found.group(2))) if found else (text, 0)


def frames(text, ours_format):
    """[(function, file name, line)] innermost first, as each prints them."""
    found = []
    if ours_format:
        for line in text.splitlines():
            _, _, function, place = line.split("\t")
            found.append((short(function),) + where(place))
    else:
        lines = text.splitlines()
        for name, place in zip(lines[0::2], lines[1::2]):
            found.append((short(name),) + where(place))
    return found


# Warm: the store's files in the page cache, as on a server that runs.
ours(), theirs()
our_times, their_times = [], []
for _ in range(runs):
    t, text_ours, _ = timed(ours)
    our_times.append(t)
    t, text_theirs, _ = timed(theirs)
    their_times.append(t)
a, b = frames(text_ours, True), frames(text_theirs, False)
agree = sum(1 for x, y in zip(a, b) if x == y)
if os.environ.get("SHOW_DIFF"):
    for x, y in zip(a, b):
        if x != y:
            print("differ: ours %s, eu-addr2line %s" % (x, y))

# Memory and reading of one report: peak RSS, and bytes read from files.
proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", os.path.join(build, "bench", "symbolize_bench"), store,
                         os.path.join(work, "modules.txt"), os.path.join(work, "addresses.txt")],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
rss_kib = int(proc.communicate()[1].strip().splitlines()[-1])
run = subprocess.run([os.path.join(build, "bench", "symbolize_bench"), store, os.path.join(work, "modules.txt"),
                      os.path.join(work, "addresses.txt")], capture_output=True, text=True, check=True)
read, faults = [int(w) for w in run.stderr.split()[1::2]]

# eu-addr2line takes one file a run: what starting its processes alone costs.
start_up = []
for _ in range(runs):
    start = time.perf_counter()
    for _ in modules:
        subprocess.run(["eu-addr2line", "--version"], capture_output=True)
    start_up.append(time.perf_counter() - start)

print("symbols: %d modules (%d of them copies under another build id), %.0f MiB of debug files, %d frames named"
      " (%d lines), %d of %d agree with eu-addr2line" % (len(modules), copies, total / 2**20, len(addresses), len(a),
                                                          agree, len(b)))
print("symbols: per report wreckyard %.1f ms (spread %.2f), eu-addr2line %.1f ms (spread %.2f), ratio %.2fx"
      % (min(our_times) * 1000, max(our_times) / min(our_times), min(their_times) * 1000,
         max(their_times) / min(their_times), min(our_times) / min(their_times)))
print("symbols: eu-addr2line runs once per module: starting %d processes alone takes %.1f ms; without that, ratio"
      " %.2fx" % (len(modules), min(start_up) * 1000, min(our_times) / max(1e-9, min(their_times) - min(start_up))))
print("symbols: one report peak RSS %.1f MiB, read() %.1f MiB and %d page faults (%.1f MiB) of %.0f MiB of debug files"
      % (rss_kib / 1024, read / 2**20, faults, faults * 4096 / 2**20, total / 2**20))
