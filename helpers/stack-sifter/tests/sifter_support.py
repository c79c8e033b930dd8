"""Shared helpers of the Python tests of crash-demo and stack-sifter: where
the programs are, how to make a real crash, and how to read the result."""
import json
import os
import platform
import struct
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("WP_BIN_DIR", "")
CHAIN = ("CrashChainBottom", "CrashChainMiddle", "CrashChainTop")
SIGNALS = {"segv": "SIGSEGV", "abort": "SIGABRT", "fpe": "SIGFPE"}
# Every crash kind: the three above, a fault inside a C library function,
# and a fault on a second thread.
ALL_KINDS = dict(SIGNALS, libc="SIGSEGV", thread="SIGSEGV")
# The demo built with frame pointers, and optimized without them.
BUILDS = ("crash-demo", "crash-demo-nofp")
# crash-demo writes dumps on x86-64 only.
CAN_CRASH = platform.machine() == "x86_64"
NO_CRASH_REASON = "crash-demo writes minidumps on x86-64 only"


def wait_for(condition, seconds=120):
    """condition's first true value within seconds, else its last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    return condition()


def program(name):
    return os.path.join(BIN_DIR, name)


def crash_env(**extra):
    env = dict(os.environ)
    # Under the sanitizers the demo's own handler must see the fatal signals.
    env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigfpe=0:handle_sigbus=0:handle_sigill=0"
    env.update(extra)
    return env


def crash(kind, dump_dir, *args, env=None, demo=None):
    """Runs crash-demo (or the program demo) --crash=kind; returns (process,
    dump path or None)."""
    before = set(os.listdir(dump_dir))
    proc = subprocess.run([demo or program("crash-demo"), "--crash=" + kind, "--dump-dir=" + dump_dir] + list(args),
                          env=env or crash_env(), capture_output=True, text=True, timeout=120)
    dumps = [n for n in set(os.listdir(dump_dir)) - before if n.endswith(".dmp")]
    return proc, (os.path.join(dump_dir, dumps[0]) if len(dumps) == 1 else None)


def sift(dump, *flags, timeout=60):
    return subprocess.run([program("stack-sifter")] + list(flags) + [dump], capture_output=True, text=True,
                          timeout=timeout)


def extra_path(dump):
    return dump[:dump.rfind(".")] + ".extra"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def symbols(binary, demangle=False):
    """{name: (start, end)} of the defined functions, from nm."""
    out = subprocess.run(["nm", "-S", "--defined-only"] + (["-C"] if demangle else []) + [binary],
                         capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tT":
            start, size = int(parts[0], 16), int(parts[1], 16)
            table[parts[3]] = (start, start + size)
    return table


def build_id(path):
    """The build id `readelf -n` prints for an ELF file."""
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "Build ID:" in line:
            return line.split("Build ID:")[1].strip()
    return None


def loaded_path(name):
    """The path of a shared library as this process has it mapped."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if os.path.basename(path) == name:
                return path
    return None


def directory(data):
    """[(type, size, rva)] of a minidump's stream directory."""
    _, _, count, rva = struct.unpack_from("<IIII", data, 0)
    return [struct.unpack_from("<III", data, rva + 12 * i) for i in range(count)]


class TempDir:
    def __enter__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="sifter-")
        return self._dir.name

    def __exit__(self, *exc):
        self._dir.cleanup()
