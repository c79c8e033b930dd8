"""wreckpost in a current desktop session: the desktop's proxy from a real
dconf-backed GSettings and from GConf (each inside a private D-Bus session)
with a real tinyproxy, a collector behind HTTPS whose self-signed
certificate the user trusts through the environment, the program started by
name through PATH, and the dialog of a German session on a small screen,
read over the accessibility bus."""
import json
import os
import shlex
import shutil
import ssl
import subprocess
import sys
import unittest

import wptest
from test_dialog_e2e import wait_for
from test_proxy import RecordingProxy, Tinyproxy, free_port

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector  # noqa: E402

LOCAL_ID = "0d15c0de-session"
TOOLS = ("dbus-run-session", "gsettings", "gconftool-2", "tinyproxy", "openssl", "xdotool")
MISSING = [tool for tool in TOOLS if shutil.which(tool) is None]
START_TIMEOUT = 90 if wptest.SANITIZE else 45
LONG_PRODUCT = "Advanced Document Composition & Publishing Suite Enterprise2"  # 60 characters


def read_strings(path):
    with open(path, encoding="utf-8") as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def gsettings(schema, key, value):
    return "gsettings set %s %s %s" % (schema, key, shlex.quote(value))


def gconf(key, kind, value, list_type=None):
    extra = " --list-type %s" % list_type if list_type else ""
    return "gconftool-2 --type %s%s --set /system/http_proxy/%s %s" % (
        kind, extra, key, shlex.quote(str(value)))


@unittest.skipIf(MISSING, "needs %s (scripts/install-deps installs them)" % ", ".join(MISSING))
class DesktopProxy(unittest.TestCase):
    def send(self, commands, host, **env):
        """Sets up the desktop's settings and submits one report to the
        collector under the given host name, all in one private D-Bus
        session with its own HOME. True when the server accepted it."""
        with wptest.Sandbox() as sandbox, Collector(os.path.join(sandbox.root, "store")) as server:
            url = server.url.replace("127.0.0.1", host)
            dump = sandbox.make_report(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=url),
                                       local_id=LOCAL_ID)
            script = " && ".join(commands + ['exec "$0" "$@"'])
            run_env = sandbox.env(XDG_CURRENT_DESKTOP="GNOME", **env)
            result = subprocess.run(["dbus-run-session", "--", "sh", "-c", script,
                                     wptest.wreckpost_path(), dump],
                                    env=run_env, capture_output=True, text=True, timeout=180,
                                    cwd=sandbox.root)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(sandbox.events_dir, LOCAL_ID + "-submission")) as f:
                accepted = f.read().split("\n")[3] == "true"
            self.assertEqual(len(server.reports()), 1 if accepted else 0)
            return accepted

    def test_the_desktop_settings_that_apply_decide_the_route(self):
        sandbox = wptest.Sandbox()
        self.addCleanup(sandbox.cleanup)
        proxy = Tinyproxy(sandbox.root)
        self.addCleanup(proxy.stop)
        dead = free_port()

        manual = [gsettings("org.gnome.system.proxy", "mode", "manual"),
                  gsettings("org.gnome.system.proxy.http", "host", "127.0.0.1"),
                  gsettings("org.gnome.system.proxy.http", "port", str(proxy.port)),
                  gsettings("org.gnome.system.proxy", "ignore-hosts", "['localhost']")]
        stale_gconf = [gconf("use_http_proxy", "bool", "true"),
                       gconf("host", "string", "127.0.0.1"), gconf("port", "int", dead)]
        gconf_only = [gconf("use_http_proxy", "bool", "true"),
                      gconf("host", "string", "127.0.0.1"),
                      gconf("port", "int", proxy.port),
                      gconf("ignore_hosts", "list", "[localhost,*.example.invalid]", "string")]
        dead_manual = manual[:2] + [gsettings("org.gnome.system.proxy.http", "port", str(dead))]
        cases = [
            # label, commands, host of the server, env, expected through the proxy
            ("GSettings manual", manual + stale_gconf, "127.0.0.1", {}, True),
            ("GSettings manual, ignored host", manual, "localhost", {}, False),
            ("GSettings none set by the user beats GConf",
             [gsettings("org.gnome.system.proxy", "mode", "none")] + stale_gconf,
             "127.0.0.1", {}, False),
            ("GConf only", gconf_only, "127.0.0.1", {}, True),
            ("GConf only, ignored host", gconf_only, "localhost", {}, False),
            ("http_proxy beats the desktop", dead_manual + stale_gconf, "127.0.0.1",
             {"http_proxy": "http://127.0.0.1:%d/" % proxy.port}, True),
        ]
        for label, commands, host, env, proxied in cases:
            with self.subTest(label):
                before = len(proxy.requests())
                self.assertTrue(self.send(commands, host, **dict({"http_proxy": None}, **env)))
                self.assertEqual(len(proxy.requests()) > before, proxied, proxy.requests())


class TlsCollector(RecordingProxy):
    """A loopback HTTPS server with a fresh self-signed certificate for
    127.0.0.1 that accepts every report."""

    def __init__(self, directory):
        self.cert = os.path.join(directory, "cert.pem")
        key = os.path.join(directory, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", key, "-out", self.cert, "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        super().__init__(answer=b"CrashID=bp-trusted\n")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/submit" % self.port

    @property
    def received(self):
        return [request["body"] for request in self.requests]


@unittest.skipIf(MISSING, "needs %s (scripts/install-deps installs them)" % ", ".join(MISSING))
class TrustedCertificateThroughPath(unittest.TestCase):
    def test_started_by_name_it_keeps_an_untrusted_report_and_sends_it_once_trusted(self):
        sandbox = wptest.Sandbox()
        self.addCleanup(sandbox.cleanup)
        server = TlsCollector(sandbox.root).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        dump = sandbox.make_report(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=server.url),
                                   local_id=LOCAL_ID)
        # By name, as a scheduled job starts it: argv[0] is "wreckpost" and
        # the current directory holds nothing of it.
        path = wptest.BIN_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env = sandbox.env(PATH=path, http_proxy="", CURL_CA_BUNDLE=None, SSL_CERT_FILE=None)

        def run(args, **overrides):
            result = subprocess.run(["wreckpost"] + args, env=dict(env, **overrides),
                                    capture_output=True, text=True, timeout=120,
                                    cwd=sandbox.root)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result

        first = run([dump])
        pending = os.path.join(sandbox.data_dir, "pending", LOCAL_ID + ".dmp")
        self.assertTrue(os.path.isfile(pending), "the untrusted send must keep the report")
        self.assertEqual(server.received, [])
        self.assertNotIn("Failed to open curl lib", first.stderr)
        with open(os.path.join(sandbox.data_dir, "submit.log")) as f:
            log = f.read()
        self.assertIn("Failed to open curl lib from binary, use libcurl.so instead", log)
        self.assertIn("Crash report submission failed: SSL peer certificate", log)
        with open(os.path.join(sandbox.data_dir, "wreckpost.ini"), "w") as f:
            f.write("[Wreck Post]\nSubmitReport=1\n")
        # A missing CURL_CA_BUNDLE gives way to SSL_CERT_FILE.
        run(["--submit-pending", sandbox.data_dir],
            CURL_CA_BUNDLE=os.path.join(sandbox.root, "missing.pem"), SSL_CERT_FILE=server.cert)
        self.assertEqual(len(server.received), 1)
        self.assertIn(b'"ProductName":"DemoApp"', server.received[0])
        self.assertFalse(os.path.exists(pending))
        with open(os.path.join(sandbox.data_dir, "submitted", "bp-trusted.txt")) as f:
            self.assertEqual(f.read(), "Crash ID: bp-trusted\n")


ACCESSIBILITY_PROBE = r'''
import json, subprocess, sys, time
import pyatspi
program, dump, title = sys.argv[1:4]
proc = subprocess.Popen([program, dump], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
found = None
deadline = time.monotonic() + float(sys.argv[4])
while found is None and time.monotonic() < deadline and proc.poll() is None:
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        for frame in (app or []):
            if frame is not None and frame.name == title:
                found = frame
    time.sleep(0.3)
result = {"title": None, "buttons": [], "checks": []}
if found is not None:
    result["title"] = found.name
    def walk(node):
        for child in node:
            if child is None:
                continue
            role = child.getRole()
            if role in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX):
                box = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                entry = {"name": child.name, "box": [box.x, box.y, box.width, box.height]}
                result["buttons" if role == pyatspi.ROLE_PUSH_BUTTON else "checks"].append(entry)
            walk(child)
    walk(found)
proc.terminate()
proc.wait(timeout=30)
print(json.dumps(result))
'''


@unittest.skipIf(MISSING, "needs %s (scripts/install-deps installs them)" % ", ".join(MISSING))
class SmallScreenDialog(unittest.TestCase):
    def annotations(self):
        return dict(wptest.DEFAULT_ANNOTATIONS, ProductName=LONG_PRODUCT,
                    URL="https://example.org/page")

    def sandbox_with_report(self):
        sandbox = wptest.Sandbox()
        self.addCleanup(sandbox.cleanup)
        os.makedirs(sandbox.data_dir)
        with open(os.path.join(sandbox.data_dir, "wreckpost.ini"), "w") as f:
            f.write("[Wreck Post]\nSubmitReport=1\nEmailMe=1\n")
        return sandbox, sandbox.make_report(self.annotations())

    def assert_inside(self, box, width, height, what):
        x, y, w, h = box
        self.assertTrue(x >= 0 and y >= 0 and x + w <= width and y + h <= height,
                        "%s at %s leaves the %dx%d screen" % (what, box, width, height))

    def test_german_session_reads_german_and_fits_800x600(self):
        self.assertEqual(len(LONG_PRODUCT), 60)
        german = read_strings(os.path.join(wptest.BIN_DIR, "wreckpost.de.ini"))
        sandbox, dump = self.sandbox_with_report()
        display = self.enterDisplay("800x600x24")
        title = german["WreckpostVendorTitle"].replace("%s", "DemoVendor")
        env = sandbox.env(ORV_WRECKPOST_AUTO_SUBMIT=None, DISPLAY=display, LANG="de_DE.UTF-8",
                          LANGUAGE=None, LC_ALL=None, ORV_WRECKPOST_RESTART_ARG_0="/bin/true",
                          NO_AT_BRIDGE=None, GTK_A11Y=None)
        result = subprocess.run(["dbus-run-session", "--", sys.executable, "-c",
                                 ACCESSIBILITY_PROBE, wptest.wreckpost_path(), dump, title,
                                 str(START_TIMEOUT)],
                                env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["title"], title, result.stderr)
        names = [button["name"] for button in seen["buttons"]]
        # Long names are cut on the buttons; the accessible name is the whole text.
        self.assertEqual(names, [german["Details"], german["Quit2"].replace("%s", LONG_PRODUCT),
                                 german["Restart"].replace("%s", LONG_PRODUCT)])
        self.assertIn(german["CheckSendReport"].replace("%s", "DemoVendor"),
                      [check["name"] for check in seen["checks"]])
        for widget in seen["buttons"] + seen["checks"]:
            self.assert_inside(widget["box"], 800, 600, widget["name"])

    def test_scaled_screen_keeps_the_window_inside(self):
        sandbox, dump = self.sandbox_with_report()
        display = self.enterDisplay("1024x768x24")
        env = sandbox.env(ORV_WRECKPOST_AUTO_SUBMIT=None, DISPLAY=display, GDK_SCALE="2")
        process = subprocess.Popen([wptest.wreckpost_path(), dump], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        xdotool = lambda *args: subprocess.run(  # noqa: E731
            ["xdotool"] + list(args), capture_output=True, text=True, timeout=30,
            env=dict(os.environ, DISPLAY=display)).stdout.split()
        window = wait_for(lambda: xdotool("search", "--onlyvisible", "--name",
                                          "^DemoVendor Crash Reporter$"), START_TIMEOUT, 0.2)
        self.assertTrue(window, "no dialog appeared")
        geometry = dict(line.split("=") for line in
                        xdotool("getwindowgeometry", "--shell", window[0]))
        box = [int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]
        self.assert_inside(box, 1024, 768, "the dialog")

    def enterDisplay(self, screen):
        stack = wptest.contextlib.ExitStack()
        self.addCleanup(stack.close)
        return stack.enter_context(wptest.xvfb(screen))


if __name__ == "__main__":
    unittest.main()
