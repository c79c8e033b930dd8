"""Shared helpers for the end-to-end tests of wreckpost and its siblings.

Every test file imports this module; it finds the build's bin directory,
builds throw-away report sandboxes and runs the real binary in a clean
environment.
"""
import atexit
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("WP_BIN_DIR", "")
SOURCE_DIR = os.environ.get("WP_SOURCE_DIR", "")
SANITIZE = os.environ.get("WP_SANITIZE", "0") == "1"

DEFAULT_ANNOTATIONS = {
    "ProductName": "DemoApp",
    "Vendor": "DemoVendor",
    "Version": "1.0",
    "BuildID": "20261208000000",
    "ReleaseChannel": "nightly",
    "ServerURL": "http://127.0.0.1:9/submit",
}

DEFAULT_DUMP = b"MDMP" + bytes(range(60))


def wreckpost_path():
    return os.path.join(BIN_DIR, "wreckpost")


class Sandbox:
    """A temporary tree for one run: HOME, the crashed application's report
    directory, a crash data directory (not created) and the events and ping
    directories (created). Removed on exit."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="wp-sandbox-")
        self.home = os.path.join(self.root, "home")
        self.crash_dir = os.path.join(self.root, "crashes")
        self.data_dir = os.path.join(self.root, "data", "Crash Reports")
        self.events_dir = os.path.join(self.root, "events")
        self.ping_dir = os.path.join(self.root, "pings")
        for d in (self.home, self.crash_dir, os.path.dirname(self.data_dir),
                  self.events_dir, self.ping_dir):
            os.makedirs(d, exist_ok=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        # Reports may be left read-only by a test; make them removable.
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:
                with contextlib.suppress(OSError):
                    os.chmod(os.path.join(dirpath, d), 0o700)
        shutil.rmtree(self.root, ignore_errors=True)

    def make_report(self, annotations=None, local_id="3f1e0c2a-report", dump=DEFAULT_DUMP,
                    memory_report=None, raw_extra=None):
        if annotations is None:
            annotations = dict(DEFAULT_ANNOTATIONS)
        base = os.path.join(self.crash_dir, local_id)
        with open(base + ".dmp", "wb") as f:
            f.write(dump)
        with open(base + ".extra", "wb") as f:
            f.write(raw_extra if raw_extra is not None else json.dumps(annotations).encode())
        if memory_report is not None:
            with open(base + ".memory.json.gz", "wb") as f:
                f.write(memory_report)
        return base + ".dmp"

    def make_event_file(self, local_id, data=None, header=("crash.main.3", "crash", "1765180800")):
        path = os.path.join(self.events_dir, local_id)
        with open(path, "w") as f:
            f.write("\n".join(header) + "\n" + json.dumps(data if data is not None else {}))
        return path

    def env(self, **overrides):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "ORV_WRECKPOST_DATA_DIRECTORY": self.data_dir,
            "ORV_WRECKPOST_EVENTS_DIRECTORY": self.events_dir,
            "ORV_WRECKPOST_PING_DIRECTORY": self.ping_dir,
            "ORV_WRECKPOST_AUTO_SUBMIT": "1",
            # wreckpost needs a display even to submit automatically; tests
            # about the missing display pass DISPLAY=None.
            "DISPLAY": shared_display(),
        }
        # The sanitizer build needs its options passed on to the child.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        for key, value in overrides.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run(self, args, env=None, timeout=120, display=None, program=None):
        if env is None:
            env = self.env()
        env = dict(env)
        if display is not None:
            env["DISPLAY"] = display
        return subprocess.run([program or wreckpost_path()] + list(args), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout, cwd=self.root)


CURL_LOAD_LINE = "Failed to open curl lib from binary, use libcurl.so instead"


def read_submit_log(path):
    """The submission log without the lines that note libcurl being loaded
    by name (one before every upload of a process that does not link it)."""
    with open(path) as f:
        return "".join(line for line in f.read().splitlines(True) if CURL_LOAD_LINE not in line)


_shared_display = {}


def shared_display():
    """One private X server for the whole test process, started on first use
    and stopped when the process ends."""
    if "name" not in _shared_display:
        stack = contextlib.ExitStack()
        _shared_display["name"] = stack.enter_context(xvfb())
        atexit.register(stack.close)
    return _shared_display["name"]


@contextlib.contextmanager
def xvfb(screen="1280x1024x24"):
    """Starts a private X server and yields its DISPLAY string. The server
    picks a free display number itself (-displayfd), so parallel tests never
    race for one. Without -noreset the server resets whenever its last client
    leaves, and a client that connects during that reset is refused: a test
    polling with xdotool then sees the program end as if it had no display."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", screen,
                             "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_fd,))
    os.close(write_fd)
    try:
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        yield ":" + number.decode().strip()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


FAKE_SIFTER = r'''#!{python}
# Stand-in stack-sifter: records its arguments, then adds "StackTraces" to
# the annotation file beside the minidump when that file holds an object.
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "sifter.log"), "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
dump = sys.argv[-1]
if "." in dump:
    extra = dump.rsplit(".", 1)[0] + ".extra"
    try:
        with open(extra) as f:
            data = json.load(f)
    except Exception:
        sys.exit(0)
    if isinstance(data, dict):
        data["StackTraces"] = {{"status": "OK", "crashing_thread": 0}}
        with open(extra, "w") as f:
            json.dump(data, f)
'''


def private_client(directory, name="wreckpost", strings=True, provider=True, sifter=True):
    """Copies wreckpost into directory (under another name if asked), with or
    without its strings file and crypto provider, and with a recording
    stand-in stack-sifter. Returns the program path; the sifter's log is
    directory/sifter.log (one JSON argument list per run)."""
    import sys
    os.makedirs(directory, exist_ok=True)
    program = os.path.join(directory, name)
    shutil.copy2(wreckpost_path(), program)
    if strings:
        shutil.copy2(os.path.join(BIN_DIR, "wreckpost.ini"), program + ".ini")
    if provider:
        shutil.copy2(os.path.join(BIN_DIR, "libksl3.so"), os.path.join(directory, "libksl3.so"))
    if sifter:
        path = os.path.join(directory, "stack-sifter")
        with open(path, "w") as f:
            f.write(FAKE_SIFTER.format(python=sys.executable))
        os.chmod(path, 0o755)
    return program


def sifter_runs(directory):
    """The argument lists the stand-in stack-sifter was started with."""
    path = os.path.join(directory, "sifter.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
