// crash-demo: a small application that really crashes when asked, leaving a
// minidump and an annotation file and starting the report client.
#include "crash_chain.h"
#include "worker_thread.h"
#include "wreckhandler.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Every caller returns exit status 2 right after this: an unknown switch, a malformed annotation
// or an unknown crash name.
void Usage() {
  std::fprintf(stderr,
               "usage: crash-demo [--crash=segv|abort|fpe|libc|thread|inline] [--dump-dir=DIR] [--server-url=URL]\n"
               "                  [--telemetry-url=URL] [--annotation=NAME=VALUE]... [--no-report]\n"
               "                  [--wait-report]\n");
}

// readlink does not add a terminating NUL, so the string is built from the returned length, with
// one byte of the buffer kept spare; a failure or an empty link yields "", which main treats as
// fatal only for crash runs.
std::string OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Accepts both "--name=value" and "--name value". The second form advances i past the value, so
// for "--dump-dir /tmp/d" out becomes "/tmp/d" and the loop resumes after it. A bare "--name" as
// the last argument returns false and ends up at Usage. The prefix includes "=", so "--crashx"
// never matches "--crash".
bool TakeValue(const std::string& arg, const char* name, int& i, int argc, char** argv, std::string& out) {
  std::string prefix = std::string(name) + "=";
  if (arg.compare(0, prefix.size(), prefix) == 0) {
    out = arg.substr(prefix.size());
    return true;
  }
  if (arg == name && i + 1 < argc) {
    out = argv[++i];
    return true;
  }
  return false;
}

using AnnotationList = std::vector<std::pair<std::string, std::string>>;

// A repeated name keeps its first position but takes the newest value: "--annotation A=1
// --annotation A=2" leaves one entry, A=2.
void SetAnnotation(AnnotationList& list, const std::string& name, const std::string& value) {
  for (auto& entry : list)
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  list.emplace_back(name, value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string crash, dumpDir, serverUrl = "http://127.0.0.1:8080/submit", telemetryUrl;
  // The variable counts only when it is set and non-empty; "--no-report" can also turn this on,
  // but nothing turns it off.
  bool noReport = getenv("CRASH_DEMO_NO_REPORT") != nullptr && *getenv("CRASH_DEMO_NO_REPORT") != '\0';
  bool waitReport = false;
  AnnotationList overrides;
  std::vector<std::string> restartArgs;  // the command line without --crash
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    // Remembers where this switch began, so that both words of a two-word switch are copied into
    // restartArgs.
    int first = i;
    // The continue skips the copy into restartArgs, so the restart command line carries no crash
    // request. A repeated --crash keeps the last value.
    if (TakeValue(arg, "--crash", i, argc, argv, crash)) continue;
    if (TakeValue(arg, "--dump-dir", i, argc, argv, dumpDir)) {
    } else if (TakeValue(arg, "--server-url", i, argc, argv, serverUrl)) {
    } else if (TakeValue(arg, "--telemetry-url", i, argc, argv, telemetryUrl)) {
    } else if (TakeValue(arg, "--annotation", i, argc, argv, value)) {
      // eq == 0 rejects an empty name; an empty value, as in "X=", is allowed.
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        Usage();
        return 2;
      }
      SetAnnotation(overrides, value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--no-report") {
      noReport = true;
    } else if (arg == "--wait-report") {
      waitReport = true;
    } else {
      Usage();
      return 2;
    }
    for (int k = first; k <= i; ++k) restartArgs.push_back(argv[k]);
  }

  // An empty value, as from "--crash=", counts as no crash request and the program runs normally.
  bool crashing = !crash.empty();
  CrashKind kind = CrashKind::Segv;
  if (crash == "segv") kind = CrashKind::Segv;
  else if (crash == "abort") kind = CrashKind::Abort;
  else if (crash == "fpe") kind = CrashKind::Fpe;
  else if (crash == "libc") kind = CrashKind::Libc;
  else if (crash == "thread") kind = CrashKind::Thread;
  else if (crash == "inline") kind = CrashKind::Inline;
  else if (crashing) {
    Usage();
    return 2;
  }
#if !defined(__x86_64__)
  if (crashing) {
    std::fprintf(stderr, "crash-demo: crash reports are only written on x86-64 machines; this one is not\n");
    return 1;
  }
#endif

  std::string self = OwnPath();
  if (self.empty()) {
    std::fprintf(stderr, "crash-demo: cannot find my own path\n");
    // Without its own path the handler is never installed; only a crash request turns that into a
    // failure.
    return crashing ? 1 : 0;
  }
  // The client restarts the application from these: this program, same
  // switches, minus the crash request.
  std::vector<const char*> restart = {self.c_str()};
  // restart holds pointers into self and restartArgs, both of which live until main returns; the
  // trailing null ends the list in argv form.
  for (const std::string& arg : restartArgs) restart.push_back(arg.c_str());
  restart.push_back(nullptr);
  // The client is looked for beside the executable: /opt/demo/crash-demo gives
  // /opt/demo/wreckpost. The /proc link holds an absolute path, so a '/' is present.
  std::string client = self.substr(0, self.rfind('/') + 1) + "wreckpost";

  wh_options options = {};
  options.dump_dir = dumpDir.empty() ? nullptr : dumpDir.c_str();
  options.server_url = serverUrl.c_str();
  options.product_name = "CrashDemo";
  options.vendor = "DemoVendor";
  options.version = "1.0";
  options.build_id = "20261208000000";
  options.release_channel = "nightly";
  options.telemetry_server_url = telemetryUrl.empty() ? nullptr : telemetryUrl.c_str();
  options.restart_argv = restart.data();
  options.report_client = client.c_str();
  // Each switch maps to its own flag, and the two combine freely.
  options.flags = (noReport ? WH_NO_CLIENT : 0u) | (waitReport ? WH_WAIT_FOR_CLIENT : 0u);
  if (wh_install(&options) != 0) {
    std::perror("crash-demo: cannot install the crash handler");
    return 1;
  }
  // Reports an earlier run could not deliver go out now, in the background;
  // the client sends only what the user agreed to send.
  if (!noReport) wh_submit_pending();
  if (!crashing) {
    std::printf("crash-demo: running normally; nothing to do (start with --crash=segv|abort|fpe|libc|thread|inline to crash)\n");
    return 0;
  }
  // Command-line annotations are set only for crash runs, and only once the handler is installed.
  for (const auto& [name, value] : overrides) wh_set_annotation(name.c_str(), value.c_str());
  // The dump is the record of this crash; a core file on top is noise.
  struct rlimit noCore {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  // A missing worker is not fatal; the crash still happens, with a single thread in the dump.
  if (!StartIdleWorker()) std::fprintf(stderr, "crash-demo: no worker thread; the dump will hold one thread\n");
  RunCrashChain(kind);
  return 1;
}
