/*
 * Fetches a build id's debug file, and on request its executable, into libdebuginfod's cache,
 * loading the library lazily through dlopen. Fetch stops early when the symbol store remembers a
 * failure from within retry_seconds. Otherwise FindOne looks up the debug file and, only after
 * that succeeds, the executable; each look-up uses its own client, whose user data holds the
 * deadline that PastDeadline checks. A debug-file failure is worded by Reason and remembered in
 * the store.
 */
#include "debuginfod_fetcher.h"

#include "elf_identity.h"

#include <dlfcn.h>
#include <elfutils/debuginfod.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace wreckyard {

namespace {

// The library is loaded only when a look-up happens: every walk child is
// this same program, and linking it would make each one load libcurl and
// its TLS stack for nothing.
struct Library {
  // True only when every pointer below resolved, since the && chain stops at the first missing
  // symbol.
  bool loaded = false;
  decltype(&debuginfod_begin) begin = nullptr;
  decltype(&debuginfod_end) end = nullptr;
  decltype(&debuginfod_find_debuginfo) find_debuginfo = nullptr;
  decltype(&debuginfod_find_executable) find_executable = nullptr;
  decltype(&debuginfod_set_progressfn) set_progressfn = nullptr;
  decltype(&debuginfod_set_user_data) set_user_data = nullptr;
  decltype(&debuginfod_get_user_data) get_user_data = nullptr;
};

const Library& Debuginfod() {
  static Library library;
  static std::once_flag once;
  // call_once runs the loading once per process even when fetches run concurrently; a failed
  // dlopen also counts as done, so loaded stays false for good.
  std::call_once(once, [] {
    void* handle = dlopen("libdebuginfod.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto take = [handle](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
      return function != nullptr;
    };
    library.loaded = take(library.begin, "debuginfod_begin") && take(library.end, "debuginfod_end") &&
                     take(library.find_debuginfo, "debuginfod_find_debuginfo") &&
                     take(library.find_executable, "debuginfod_find_executable") &&
                     take(library.set_progressfn, "debuginfod_set_progressfn") &&
                     take(library.set_user_data, "debuginfod_set_user_data") &&
                     take(library.get_user_data, "debuginfod_get_user_data");
  });
  return library;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Monotonic, so wall-clock changes cannot move a deadline: 12 s plus 345678901 ns gives 12345
  // ms.
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Called by the library while it waits; non-zero ends the look-up.
int PastDeadline(debuginfod_client* client, long, long) {
  auto* deadline = static_cast<int64_t*>(Debuginfod().get_user_data(client));
  return deadline != nullptr && NowMs() > *deadline ? 1 : 0;
}

// One look-up of one kind; the descriptor is closed, the file stays cached.
int FindOne(const std::string& build_id, bool executable, int64_t timeout_seconds) {
  const Library& library = Debuginfod();
  if (!library.loaded) return -ELIBACC;
  debuginfod_client* client = library.begin();
  if (client == nullptr) return -ENOMEM;
  // A timeout of 5 at 1000 ms gives a deadline of 6000 ms; the local's address is handed to the
  // client, which is ended before this function returns.
  int64_t deadline = NowMs() + timeout_seconds * 1000;
  library.set_user_data(client, &deadline);
  library.set_progressfn(client, PastDeadline);
  char* path = nullptr;
  // Length 0 tells libdebuginfod that the id is NUL-terminated hex text.
  auto* id = reinterpret_cast<const unsigned char*>(build_id.c_str());
  int fd = executable ? library.find_executable(client, id, 0, &path) : library.find_debuginfo(client, id, 0, &path);
  free(path);
  library.end(client);
  if (fd >= 0) close(fd);
  // A failure seen after the deadline is reported as a time-out, whatever code the library gave.
  if (fd < 0 && NowMs() > deadline) return -ETIMEDOUT;
  return fd >= 0 ? 0 : fd;
}

std::string Reason(int error, int64_t timeout_seconds) {
  if (error == -ENOENT) return kNotFound;
  if (error == -ETIMEDOUT) return "no answer within " + std::to_string(timeout_seconds) + " s";
  if (error == -ECONNREFUSED) return "connection refused";
  if (error == -ELIBACC) return "libdebuginfod.so.1 cannot be loaded";
  return strerror(-error);
}

}  // namespace

DebuginfodFetcher::DebuginfodFetcher(const DebuginfodSetup& setup, SymbolStore& store)
    : setup_(setup), store_(store) {
  if (!enabled()) return;
  setenv("DEBUGINFOD_URLS", setup_.urls.c_str(), 1);
  setenv("DEBUGINFOD_CACHE_PATH", setup_.cache_dir.c_str(), 1);
  setenv("DEBUGINFOD_TIMEOUT", std::to_string(setup_.timeout_seconds).c_str(), 1);
}

bool DebuginfodFetcher::Fetch(const std::string& build_id, bool with_executable, std::string* reason) {
  if (!enabled() || !IsBuildId(build_id)) {
    *reason = kNotFound;
    return false;
  }
  // With retry_seconds 600 at time 10000, any failure recorded at 9400 or later is returned
  // without asking a server.
  if (std::optional<std::string> failed =
          store_.RecentFailure(build_id, static_cast<int64_t>(time(nullptr)) - setup_.retry_seconds)) {
    *reason = *failed;
    return false;
  }
  int found = FindOne(build_id, false, setup_.timeout_seconds);
  // The executable's result is not kept: the answer depends on the debug file alone.
  if (found == 0 && with_executable) FindOne(build_id, true, setup_.timeout_seconds);
  if (found == 0) return true;
  *reason = Reason(found, setup_.timeout_seconds);
  // Only debug-file failures are stored, and later Fetch calls within retry_seconds return this
  // reason.
  store_.RememberFailure(build_id, *reason);
  return false;
}

}  // namespace wreckyard
