// Asks debuginfod servers for a module's files by build id, through
// libdebuginfod: its cache lives in the data directory (laid out as the
// symbol store is), a look-up gives up after a short time-out, and a failed
// one is remembered in the symbol store for a while so that one missing
// library does not stall every report. Runs in the server, never in the
// walking child; it sees only build ids, never a dump.
#pragma once

#include "symbol_store.h"

#include <cstdint>
#include <string>

namespace wreckyard {

struct DebuginfodSetup {
  std::string urls;        // space-separated, as DEBUGINFOD_URLS; "" turns fetching off
  std::string cache_dir;   // the library's cache
  int64_t timeout_seconds = 5;
  int64_t retry_seconds = 600;  // a failed look-up is not repeated sooner
};

class DebuginfodFetcher {
 public:
  // Points the library at setup's servers and cache (process-wide
  // environment: call before any thread fetches).
  DebuginfodFetcher(const DebuginfodSetup& setup, SymbolStore& store);

  bool enabled() const { return !setup_.urls.empty(); }
  const std::string& cache_dir() const { return setup_.cache_dir; }

  // Fetches build_id's debug file (and its executable when with_executable)
  // into the cache. True when the debug file is there; otherwise *reason
  // says why ("not found" when every server said so).
  bool Fetch(const std::string& build_id, bool with_executable, std::string* reason);

 private:
  DebuginfodSetup setup_;
  SymbolStore& store_;
};

}  // namespace wreckyard
