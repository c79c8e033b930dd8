"""A stripped build of crash-demo with its debug file split off, the frames
a walk or a debugger gives, and a local debuginfod, for the symbol tests."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import urllib.request

SOURCE = os.environ.get("WP_SOURCE_DIR", "../../..")
sys.path.insert(0, os.path.join(SOURCE, "server", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "helpers", "stack-sifter", "tests"))
from sifter_support import build_id, crash_env, program, wait_for  # noqa: E402


def stripped_demo(root):
    """(executable, debug file): crash-demo stripped in ROOT/app (with the
    report client beside it), its debug file in ROOT/debug, where no walker
    looks by itself."""
    app, debug = os.path.join(root, "app"), os.path.join(root, "debug")
    os.makedirs(app)
    os.makedirs(debug)
    exe, dbg = os.path.join(app, "crash-demo"), os.path.join(debug, "crash-demo.debug")
    shutil.copy(program("crash-demo"), exe)
    subprocess.run(["objcopy", "--only-keep-debug", exe, dbg], check=True)
    subprocess.run(["strip", "--strip-all", exe], check=True)
    # The report client and what it reads beside itself.
    for name in os.listdir(os.path.dirname(program("wreckpost"))):
        if name.startswith(("wreckpost", "Throbber", "stack-sifter", "beaconer")):
            os.symlink(program(name), os.path.join(app, name))
    return exe, dbg


def get_json(url, token=None):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token} if token else {})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)


def crashing_frames(report, module="crash-demo"):
    """[(function without arguments, file name, line, inlined)] of MODULE's
    frames on the crashing thread, innermost first."""
    processed = report["processed"]
    modules = [m["filename"] for m in processed["modules"]]
    thread = [t for t in processed["threads"] if t["index"] == processed["crash_info"]["crashing_thread"]][0]
    return [(re.sub(r"\(.*$", "", f["function"]) if "function" in f else None,
             os.path.basename(f["file"]) if "file" in f else None, f.get("line"),
             bool(f.get("inlined"))) for f in thread["frames"]
            if f.get("module_index") is not None and modules[f["module_index"]] == module]


def module_entry(report, name="crash-demo"):
    return [m for m in report["processed"]["modules"] if m["filename"] == name][0]


def lldb_frames(exe, debug, dump, module="crash-demo"):
    """The same list as LLDB shows it for the crashed thread, with DEBUG added."""
    out = subprocess.run(["lldb", "--batch", "--no-lldbinit", "-o", "settings set script-lang none",
                          "-o", "target create %s --core %s" % (exe, dump), "-o", "target symbols add " + debug,
                          "-o", "thread backtrace"], capture_output=True, text=True, timeout=300).stdout
    frames = []
    pattern = r"frame #\d+: 0x[0-9a-f]+ %s`(?:::)?(.*?)(?: at ([^:\s]+):(\d+)|$)" % re.escape(module)
    for line in out[out.rfind("(lldb) thread backtrace"):].splitlines():
        found = re.search(pattern, line)
        if not found:
            continue
        what = found.group(1)
        inlined = "[inlined] " in what
        name = what.split("[inlined] ")[-1]
        name = re.sub(r"(\(.*| \+ \d+)$", "", name).lstrip(":")
        line = int(found.group(3)) if found.group(3) else None
        frames.append((name, found.group(2), line, inlined))
    return frames, out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Debuginfod:
    """`debuginfod -F DIR` on a free port, until stop()."""

    def __init__(self, directory, root):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(["debuginfod", "-F", "-p", str(self.port), "-d", os.path.join(root, "dbfile.db"),
                                      "-t", "0", "-g", "0", directory], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=root)

    def wait_serves(self, build):
        def served():
            try:
                with urllib.request.urlopen("%s/buildid/%s/debuginfo" % (self.url, build), timeout=5) as answer:
                    return answer.status == 200
            except OSError:
                return False
        if not wait_for(served, 120):
            raise AssertionError("debuginfod never served " + build)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=60)


__all__ = ["build_id", "crash_env", "program", "stripped_demo", "get_json", "wait_for", "crashing_frames", "module_entry",
           "lldb_frames", "Debuginfod", "free_port"]
