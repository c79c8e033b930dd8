// crash-demo: a small application that really crashes when asked, leaving a
// minidump and an annotation file and starting the report client.
#include "annotation_text.h"
#include "crash_chain.h"
#include "crash_handler.h"
#include "worker_thread.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char kRestartPrefix[] = "ORV_WRECKPOST_RESTART_ARG_";

void Usage() {
  std::fprintf(stderr,
               "usage: crash-demo [--crash=segv|abort|fpe|libc|thread] [--dump-dir=DIR] [--server-url=URL]\n"
               "                  [--telemetry-url=URL] [--annotation=NAME=VALUE]... [--no-report]\n"
               "                  [--wait-report]\n");
}

std::string RandomUuid() {
  unsigned char b[16] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
    if (fd >= 0) close(fd);
    return "";
  }
  close(fd);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// "scheme://host[:port]" of a URL: where telemetry goes when not given.
std::string UrlOrigin(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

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
  bool noReport = getenv("CRASH_DEMO_NO_REPORT") != nullptr && *getenv("CRASH_DEMO_NO_REPORT") != '\0';
  bool waitReport = false;
  AnnotationList overrides;
  std::vector<std::string> restartArgs;  // the command line without --crash
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    int first = i;
    if (TakeValue(arg, "--crash", i, argc, argv, crash)) continue;
    if (TakeValue(arg, "--dump-dir", i, argc, argv, dumpDir)) {
    } else if (TakeValue(arg, "--server-url", i, argc, argv, serverUrl)) {
    } else if (TakeValue(arg, "--telemetry-url", i, argc, argv, telemetryUrl)) {
    } else if (TakeValue(arg, "--annotation", i, argc, argv, value)) {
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

  if (crash.empty()) {
    std::printf("crash-demo: running normally; nothing to do (start with --crash=segv|abort|fpe|libc|thread to crash)\n");
    return 0;
  }
  CrashKind kind;
  if (crash == "segv") kind = CrashKind::Segv;
  else if (crash == "abort") kind = CrashKind::Abort;
  else if (crash == "fpe") kind = CrashKind::Fpe;
  else if (crash == "libc") kind = CrashKind::Libc;
  else if (crash == "thread") kind = CrashKind::Thread;
  else {
    Usage();
    return 2;
  }
#if !defined(__x86_64__)
  std::fprintf(stderr, "crash-demo: crash reports are only written on x86-64 machines; this one is not\n");
  return 1;
#endif

  std::string self = OwnPath();
  std::string id = RandomUuid();
  if (self.empty() || id.empty()) {
    std::fprintf(stderr, "crash-demo: cannot find my own path or make a report id\n");
    return 1;
  }
  if (dumpDir.empty()) {
    const char* tmp = getenv("TMPDIR");
    dumpDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (telemetryUrl.empty()) telemetryUrl = UrlOrigin(serverUrl);

  CrashPlan plan;
  plan.dumpPath = dumpDir + "/" + id + ".dmp";
  plan.extraPath = dumpDir + "/" + id + ".extra";

  AnnotationList annotations = {
      {"ProductName", "CrashDemo"},
      {"Vendor", "DemoVendor"},
      {"Version", "1.0"},
      {"BuildID", "20261208000000"},
      {"ReleaseChannel", "nightly"},
      {"ServerURL", serverUrl},
      {"StartupCrash", "0"},
      {"TelemetryClientId", RandomUuid()},
      {"TelemetryServerURL", telemetryUrl},
      {"TelemetrySessionId", RandomUuid()},
  };
  for (const auto& [name, value] : overrides) SetAnnotation(annotations, name, value);
  ComposeAnnotationText(annotations, "CrashTime", plan.extraBeforeTime, plan.extraAfterTime);

  // The crash event file: three lines (event version, type, time) and the
  // event data, read and extended later by the report client.
  const char* events = getenv("ORV_WRECKPOST_EVENTS_DIRECTORY");
  if (events != nullptr && *events != '\0') {
    plan.eventPath = std::string(events) + "/" + id;
    plan.eventBeforeTime = "crash.main.3\ncrash\n";
    plan.eventAfterTime = "\n{\"ProcessType\":\"main\",\"CrashDemoKind\":" + JsonQuote(crash) + "}\n";
  }

  plan.startReporter = !noReport;
  plan.waitForReporter = waitReport;
  plan.reporterPath = self.substr(0, self.rfind('/') + 1) + "wreckpost";
  plan.reporterArguments = {plan.reporterPath, plan.dumpPath};
  // The client restarts the application from these: this program, same
  // switches, minus the crash request.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kRestartPrefix, sizeof kRestartPrefix - 1) != 0) plan.reporterEnvironment.push_back(*e);
  plan.reporterEnvironment.push_back(std::string(kRestartPrefix) + "0=" + self);
  for (size_t k = 0; k < restartArgs.size(); ++k)
    plan.reporterEnvironment.push_back(std::string(kRestartPrefix) + std::to_string(k + 1) + "=" + restartArgs[k]);

  if (!InstallCrashHandler(plan)) {
    std::perror("crash-demo: cannot install the crash handler");
    return 1;
  }
  if (!StartIdleWorker()) std::fprintf(stderr, "crash-demo: no worker thread; the dump will hold one thread\n");
  RunCrashChain(kind);
  return 1;
}
