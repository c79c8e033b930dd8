"""The transfer options the client hands to libcurl, seen from inside the
process: a small interposer (built here, preloaded into wreckpost) records
every curl_easy_setopt call and passes it on. Preloading also puts libcurl in
the program's own namespace, so the client must use it from there."""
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

INTERPOSER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*setopt_fn)(void*, int, ...);

int curl_easy_setopt(void* handle, int option, ...) {
    setopt_fn real = (setopt_fn)dlsym(RTLD_NEXT, "curl_easy_setopt");
    const char* path = getenv("OPTION_LOG");
    FILE* log = path ? fopen(path, "a") : NULL;
    va_list args;
    va_start(args, option);
    int result;
    if (option < 10000) {
        long value = va_arg(args, long);
        if (log) fprintf(log, "%d %ld\n", option, value);
        result = real(handle, option, value);
    } else if (option < 30000) {
        void* value = va_arg(args, void*);
        int text = option == 10002 || option == 10018 || option == 10004 || option == 10006 ||
                   option == 10065 || option == 10318 || option == 10319;
        if (log) fprintf(log, "%d %s\n", option, text && value ? (const char*)value
                                                  : value ? "<pointer>" : "<null>");
        result = real(handle, option, value);
    } else {
        long long value = va_arg(args, long long);
        if (log) fprintf(log, "%d %lld\n", option, value);
        result = real(handle, option, value);
    }
    va_end(args);
    if (log) fclose(log);
    return result;
}
"""


@unittest.skipIf(shutil.which("cc") is None, "needs a C compiler to build the interposer")
class CurlOptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = tempfile.mkdtemp(prefix="wp-interposer-")
        source = os.path.join(cls.build_dir, "setopt_log.c")
        with open(source, "w") as f:
            f.write(INTERPOSER)
        cls.library = os.path.join(cls.build_dir, "setopt_log.so")
        # The interposer pulls libcurl in itself, so it is there from the start.
        subprocess.run(["cc", "-shared", "-fPIC", "-o", cls.library, source,
                        "-Wl,--no-as-needed", "-l:libcurl.so.4", "-ldl"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build_dir, ignore_errors=True)

    def run_client(self, preload):
        with wptest.Sandbox() as sandbox:
            store = os.path.join(sandbox.root, "store")
            os.mkdir(store)
            log = os.path.join(sandbox.root, "options.log")
            with Collector(store) as collector:
                sandbox.make_report(dict(wptest.DEFAULT_ANNOTATIONS, ServerURL=collector.url))
                env = sandbox.env(OPTION_LOG=log, http_proxy="")
                if preload:
                    env["LD_PRELOAD"] = self.library
                    # The sanitizer runtime otherwise insists on being first.
                    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
                result = sandbox.run([os.path.join(sandbox.crash_dir, "3f1e0c2a-report.dmp")],
                                     env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(collector.reports()), 1, result.stderr)
                url = collector.url
            options = []
            if os.path.exists(log):
                with open(log) as f:
                    options = [tuple(line.rstrip("\n").split(" ", 1)) for line in f]
            with open(os.path.join(sandbox.data_dir, "submit.log")) as f:
                self.submit_log = f.read()
            return result, options, url

    def test_options_in_order_with_time_limits(self):
        result, options, url = self.run_client(preload=True)
        self.assertNotIn(LOAD_LINE, result.stderr)
        self.assertEqual(options, [
            ("10002", url),                     # URL
            ("10318", "http,https"),            # only these schemes ...
            ("10319", "http,https"),            # ... also for redirects
            ("10018", "Breakpad/1.0 (Linux)"),  # user agent
            ("99", "1"),                        # no signals
            ("64", "1"),                        # certificates are checked ...
            ("81", "2"),                        # ... against the host name
            ("10024", "<pointer>"),             # the form
            ("10023", "<pointer>"),             # headers: "Expect:"
            ("20011", "<pointer>"),             # write callback
            ("10001", "<pointer>"),             # its target
            ("45", "1"),                        # HTTP errors fail the transfer
            ("78", "30"),                       # connect time-out
            ("19", "1024"),                     # abort below 1 KiB/s ...
            ("20", "60"),                       # ... for 60 s
            ("20219", "<pointer>"),             # the answer deadline's watch
            ("10057", "<pointer>"),             # its clock
            ("43", "0"),                        # progress calls switched on
        ])

    def test_without_libcurl_in_the_process_it_is_loaded_by_name(self):
        result, options, _ = self.run_client(preload=False)
        self.assertNotIn(LOAD_LINE, result.stderr)
        self.assertIn(LOAD_LINE, self.submit_log)
        self.assertEqual(options, [])


if __name__ == "__main__":
    unittest.main()
