"""How the client finds libcurl when it is not part of the process: the names
it tries in turn, and the error text the failed upload is logged with. A
preloaded dlopen wrapper decides which of those names can be opened, so the
machine's own libcurl is used only where a test lets it through."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import wptest

sys.path.insert(0, os.path.join(wptest.SOURCE_DIR, "helpers", "collector"))
from collector_control import Collector  # noqa: E402

LOAD_LINE = "Failed to open curl lib from binary, use libcurl.so instead"
LOCAL_ID = "3f1e0c2a-report"
FALLBACK_NAMES = ["libcurl.so", "libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so.3"]

# Every libcurl name is recorded; the one named by CURL_ALLOW opens
# CURL_TARGET, every other one a path that does not exist (so the loader
# writes its usual message for it).
WRAPPER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void* (*dlopen_fn)(const char*, int);

void* dlopen(const char* name, int flags) {
    dlopen_fn real = (dlopen_fn)dlsym(RTLD_NEXT, "dlopen");
    if (name == NULL || strstr(name, "libcurl") == NULL) return real(name, flags);
    const char* log = getenv("DLOPEN_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (f) {
        fprintf(f, "%s\n", name);
        fclose(f);
    }
    const char* allow = getenv("CURL_ALLOW");
    if (allow && strcmp(name, allow) == 0) return real(getenv("CURL_TARGET"), flags);
    char missing[512];
    snprintf(missing, sizeof missing, "/nonexistent/%s", name);
    return real(missing, flags);
}
"""

# A libcurl whose easy handle can never be made.
NO_HANDLE_CURL = r"""
void* curl_easy_init(void) { return 0; }
int curl_easy_setopt(void* handle, int option, ...) { (void)handle; (void)option; return 0; }
void curl_easy_cleanup(void* handle) { (void)handle; }
"""


@unittest.skipIf(shutil.which("cc") is None, "needs a C compiler to build the dlopen wrapper")
class CurlLoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = tempfile.mkdtemp(prefix="wp-curl-loading-")
        cls.wrapper = cls.compile("dlopen_wrapper", WRAPPER, "-ldl")
        cls.no_handle = cls.compile("no_handle_curl", NO_HANDLE_CURL)

    @classmethod
    def compile(cls, name, code, *libraries):
        source = os.path.join(cls.build_dir, name + ".c")
        with open(source, "w") as f:
            f.write(code)
        library = os.path.join(cls.build_dir, name + ".so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source] + list(libraries),
                       check=True)
        return library

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build_dir, ignore_errors=True)

    def run_client(self, allow=None, target=None):
        """One automatic submission; returns (stderr, libcurl names tried,
        submission log lines, event outcome, reports the collector stored)."""
        with wptest.Sandbox() as sandbox:
            store = os.path.join(sandbox.root, "store")
            os.mkdir(store)
            log = os.path.join(sandbox.root, "dlopen.log")
            with Collector(store) as collector:
                sandbox.make_report(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=collector.url),
                                    local_id=LOCAL_ID)
                env = sandbox.env(DLOPEN_LOG=log, http_proxy="", LD_PRELOAD=self.wrapper,
                                  # The wrapper becomes dlopen's caller, so the
                                  # client's own run path no longer applies.
                                  LD_LIBRARY_PATH=wptest.BIN_DIR)
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
                if allow:
                    env["CURL_ALLOW"] = allow
                    env["CURL_TARGET"] = target
                result = sandbox.run([os.path.join(sandbox.crash_dir, LOCAL_ID + ".dmp")], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                reports = collector.reports()
            names = []
            if os.path.exists(log):
                with open(log) as f:
                    names = f.read().splitlines()
            with open(os.path.join(sandbox.data_dir, "submit.log")) as f:
                lines = [line.split("] ", 1)[1] for line in f.read().splitlines()]
            with open(os.path.join(sandbox.events_dir, LOCAL_ID + "-submission")) as f:
                outcome = f.read().split("\n")[3]
            return result.stderr, names, lines, outcome, reports

    def test_no_libcurl_at_all_logs_the_loader_message_for_the_first_name(self):
        stderr, names, lines, outcome, reports = self.run_client()
        # The fallback is noted in the submission log, not on the terminal.
        self.assertNotIn(LOAD_LINE, stderr)
        self.assertEqual(names, FALLBACK_NAMES)
        # The message of the first failure, not of the last one tried.
        self.assertEqual(lines, [LOAD_LINE,
                                 "Crash report submission failed: /nonexistent/libcurl.so: "
                                 "cannot open shared object file: No such file or directory"])
        self.assertEqual(outcome, "false")
        self.assertEqual(reports, [])

    def test_a_later_name_is_used_when_the_earlier_ones_are_missing(self):
        stderr, names, lines, outcome, reports = self.run_client(
            allow="libcurl-gnutls.so.4", target="libcurl.so.4")
        self.assertNotIn(LOAD_LINE, stderr)
        self.assertEqual(names, FALLBACK_NAMES[:3])
        self.assertEqual(lines, [LOAD_LINE, "Crash report submitted successfully"])
        self.assertEqual(outcome, "true")
        self.assertEqual(len(reports), 1)

    def test_a_library_that_makes_no_handle_fails_with_no_error(self):
        _, names, lines, outcome, reports = self.run_client(allow="libcurl.so",
                                                            target=self.no_handle)
        self.assertEqual(names, FALLBACK_NAMES[:1])
        self.assertEqual(lines, [LOAD_LINE, "Crash report submission failed: No Error"])
        self.assertEqual(outcome, "false")
        self.assertEqual(reports, [])


if __name__ == "__main__":
    unittest.main()
