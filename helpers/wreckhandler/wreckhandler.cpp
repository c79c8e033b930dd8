// The library's C interface over the handler, the annotation table and the
// report client. Only these functions are visible outside the library.
#include "wreckhandler.h"

#include "alternate_stack.h"
#include "annotation_table.h"
#include "crash_handler.h"
#include "report_client.h"
#include "thread_start.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/random.h>
#include <string>
#include <vector>

// Validates the options and keeps the installation state under one mutex, and wh_install wires the
// modules together in a fixed order: the dump and crash data directories are made before any
// crash, the restart vector and automatic submission become environment entries for the client,
// the standard annotations are set, the static alternate stack is taken, the client is prepared,
// the handler is installed, and new threads are wrapped last. wh_write_dump and wh_submit_pending
// need a successful install. wh_uninstall turns wrapping off, removes the handler and clears the
// annotations. The annotation and thread functions pass straight to their modules without checking
// installation.
#define WH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards installed and the three saved strings below; every reader of them takes it.
std::mutex installing;
bool installed = false;
std::string productName, vendorName, clientPath;

// The C interface's failure convention: errno set to the module's code, -1 returned.
int Fail(int error) {
  errno = error;
  return -1;
}

std::string Text(const char* value) { return value != nullptr ? value : ""; }

// "scheme://host[:port]" of a URL: where telemetry goes when not given.
std::string UrlOrigin(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// Marks the random bytes as a version 4 UUID (version nibble 4, variant bits 10), and dashes
// before bytes 4, 6, 8 and 10 give the 36-character 8-4-4-4-12 form; empty when getentropy fails.
std::string RandomUuid() {
  unsigned char b[16];
  if (getentropy(b, sizeof b) != 0) return "";
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[b[i] >> 4];
    text += hex[b[i] & 15];
  }
  return text;
}

// Creates path and every missing parent, new levels with mode 0700;
// 0 or the errno value.
int MakeDirectories(const std::string& path) {
  struct stat info {};
  // The search starts at 1 so a leading slash makes no empty level: "/a/b" tries "/a", then the
  // whole path once find gives npos. EEXIST is accepted at each level, so the final stat is what
  // rejects a path that is a file.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string level = path.substr(0, slash);
    if (!level.empty() && mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// The annotations every report carries, as the client and the crash ping
// expect them; the application may replace any of them afterwards.
int SetStandardAnnotations(const wh_options& o) {
  // Set in this order; the first failing SetAnnotation ends the loop with its error. Optional
  // names are added only when non-empty.
  std::vector<std::pair<const char*, std::string>> standard = {
      {"ProductName", Text(o.product_name)},
      {"ServerURL", Text(o.server_url)},
      {"StartupCrash", "0"},
      {"TelemetryClientId", RandomUuid()},
      {"TelemetrySessionId", RandomUuid()},
      {"TelemetryServerURL", o.telemetry_server_url != nullptr && *o.telemetry_server_url != '\0'
                                 ? o.telemetry_server_url
                                 : UrlOrigin(o.server_url)},
  };
  const std::pair<const char*, const char*> optional[] = {
      {"Vendor", o.vendor}, {"Version", o.version}, {"BuildID", o.build_id}, {"ReleaseChannel", o.release_channel}};
  for (const auto& [name, value] : optional)
    if (value != nullptr && *value != '\0') standard.emplace_back(name, value);
  for (const auto& [name, value] : standard)
    if (int error = SetAnnotation(name, value.c_str())) return error;
  return 0;
}

}  // namespace

WH_EXPORT int wh_install(const struct wh_options* options) {
  if (options == nullptr || options->product_name == nullptr || *options->product_name == '\0' ||
      options->server_url == nullptr || *options->server_url == '\0')
    return Fail(EINVAL);
  std::lock_guard<std::mutex> hold(installing);
  // The options are checked before the lock; a second install while installed is refused with
  // EBUSY.
  if (installed) return Fail(EBUSY);

  HandlerSetup setup;
  if (options->dump_dir != nullptr && *options->dump_dir != '\0') {
    setup.dumpDir = options->dump_dir;
  } else {
    const char* tmp = getenv("TMPDIR");
    setup.dumpDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // Room for "/<36-character id>.extra" in the handler's fixed paths.
  if (setup.dumpDir.size() + 44 >= PATH_MAX) return Fail(ENAMETOOLONG);
  setup.programName = program_invocation_short_name;
  setup.startClient = (options->flags & WH_NO_CLIENT) == 0;
  setup.earlierFirst = (options->flags & WH_EARLIER_HANDLER_FIRST) != 0;
  // The client files the report under the product's crash data directory
  // and refuses it when that cannot be made; made here, before any crash.
  std::string data = CrashDataDirectory(options->product_name, Text(options->vendor));
  if (!data.empty())
    if (int error = MakeDirectories(data)) return Fail(error);
  if (int error = MakeDirectories(setup.dumpDir)) return Fail(error);

  // An explicit client wins over the search. An empty result is accepted: StartReportClient then
  // starts nothing and wh_submit_pending fails with ENOENT.
  std::string client = options->report_client != nullptr && *options->report_client != '\0'
                           ? std::string(options->report_client)
                           : FindReportClient();
  if (client.size() >= PATH_MAX) return Fail(ENAMETOOLONG);
  std::vector<std::string> environment;
  // Each argument k becomes one variable, e.g. {"/bin/true", "again"} gives
  // ORV_WRECKPOST_RESTART_ARG_0=/bin/true and ORV_WRECKPOST_RESTART_ARG_1=again.
  if (options->restart_argv != nullptr)
    for (size_t k = 0; options->restart_argv[k] != nullptr; ++k)
      environment.push_back("ORV_WRECKPOST_RESTART_ARG_" + std::to_string(k) + "=" + options->restart_argv[k]);
  if ((options->flags & WH_AUTO_SUBMIT) != 0) environment.push_back("ORV_WRECKPOST_AUTO_SUBMIT=1");

  if (int error = SetStandardAnnotations(*options)) return Fail(error);
  if (int error = UseStaticAlternateStack()) return Fail(error);
  PrepareReportClient(client, environment, (options->flags & WH_WAIT_FOR_CLIENT) != 0);
  if (int error = InstallCrashHandler(setup)) return Fail(error);
  // Turned on only after the handler is in place, so threads started from here on take a mapped
  // alternate stack.
  WrapNewThreads(true);
  productName = options->product_name;
  vendorName = Text(options->vendor);
  clientPath = client;
  installed = true;
  return 0;
}

WH_EXPORT int wh_thread_init(void) {
  int error = UseMappedAlternateStack();
  return error == 0 ? 0 : Fail(error);
}

WH_EXPORT int wh_set_annotation(const char* name, const char* value) {
  int error = SetAnnotation(name, value);
  return error == 0 ? 0 : Fail(error);
}

WH_EXPORT int wh_remove_annotation(const char* name) {
  int error = RemoveAnnotation(name);
  return error == 0 ? 0 : Fail(error);
}

WH_EXPORT int wh_write_dump(char* id, size_t id_size) {
  {
    // Held only for the check; WriteReportNow runs without the lock.
    std::lock_guard<std::mutex> hold(installing);
    if (!installed) return Fail(EINVAL);
  }
  int error = WriteReportNow(id, id_size);
  return error == 0 ? 0 : Fail(error);
}

WH_EXPORT int wh_submit_pending(void) {
  std::string client, data;
  {
    std::lock_guard<std::mutex> hold(installing);
    if (!installed) return Fail(EINVAL);
    client = clientPath;
    // Worked out again at each call, so a change of ORV_WRECKPOST_DATA_DIRECTORY or HOME since the
    // install is followed.
    data = CrashDataDirectory(productName, vendorName);
  }
  if (client.empty() || data.empty()) return Fail(ENOENT);
  // EAGAIN also covers a client that is no longer executable, since StartDetached checks that
  // first.
  return StartDetached({client, "--submit-pending", data}) ? 0 : Fail(EAGAIN);
}

WH_EXPORT void wh_uninstall(void) {
  std::lock_guard<std::mutex> hold(installing);
  if (!installed) return;
  // Wrapping stops first, so threads started from here on no longer get the alternate stack the
  // handler uses.
  WrapNewThreads(false);
  UninstallCrashHandler();
  ClearAnnotations();
  installed = false;
}
