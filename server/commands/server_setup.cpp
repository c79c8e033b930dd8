/*
 * Gets a data directory ready for serving or reprocessing, in a fixed order: check the database
 * URI, load the configuration (written with its defaults if missing), load the signature rules,
 * create the dumps directory, open the report store and set its lease, open the symbol store, then
 * build the debuginfod fetcher on top of it. The processor ends up holding raw pointers to the
 * symbol store and the fetcher that the same ServerSetup owns, so the setup must outlive every use
 * of the processor. RulesPath and SelfPath both fall back to the directory of the running
 * executable, which is also the program run as the walking child.
 */
#include "commands/server_setup.h"

#include "commands/commands.h"
#include "open_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace wreckyard {

// readlink does not add a terminating NUL, so the string is built from the returned length. A
// failure (-1) or an empty result falls back to the bare name "wreckyard", and a path longer than
// 4095 bytes is cut short.
std::string SelfPath() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "wreckyard";
}

// With no file in the data directory, "/usr/bin/wreckyard" gives "/usr/bin/signature-rules.txt"; a
// self path with no '/' makes rfind return npos, npos + 1 wraps to 0, and the result is a path
// relative to the working directory.
std::string RulesPath(const std::string& data_dir) {
  std::string own = data_dir + "/signature-rules.txt";
  if (access(own.c_str(), F_OK) == 0) return own;
  std::string self = SelfPath();
  return self.substr(0, self.rfind('/') + 1) + "signature-rules.txt";
}

int PrepareServer(const std::string& data_dir, const std::string& database, ServerSetup* setup) {
  setup->data_dir = data_dir;
  setup->database = database;
  // An empty database means SQLite inside data_dir; any other value must be a PostgreSQL URI.
  if (!database.empty() && !IsPostgresUri(database))
    return UsageError("--database wants a postgresql:// URI (without it, SQLite in --data is the store)");
  std::string error;
  if (!LoadConfig(data_dir, &setup->config, &error)) return UsageError(error);
  if (!setup->processor.rules.Load(RulesPath(data_dir), &error)) return UsageError(error);
  std::string dumps = data_dir + "/dumps";
  if (mkdir(dumps.c_str(), 0700) != 0 && errno != EEXIST) {
    std::cerr << "wreckyard: cannot create " << dumps << "\n";
    return kExitFailed;
  }
  setup->store = OpenStore(data_dir, database, &error);
  if (!setup->store) {
    std::cerr << "wreckyard: " << error << "\n";
    return kExitFailed;
  }
  QueueOptions queue;
  queue.lease_seconds = setup->config.lease_seconds;
  setup->store->SetQueueOptions(queue);
  setup->symbols = SymbolStore::Open(data_dir, &error);
  if (!setup->symbols) {
    std::cerr << "wreckyard: " << error << "\n";
    return kExitFailed;
  }
  DebuginfodSetup fetching;
  const char* from_environment = getenv("DEBUGINFOD_URLS");
  // Once the key appears in the file, even with an empty value, it takes precedence over the
  // environment; an empty value means no servers at all.
  fetching.urls = setup->config.debuginfod_urls_set ? setup->config.debuginfod_urls
                                                     : (from_environment ? from_environment : "");
  fetching.cache_dir = data_dir + "/debuginfod-cache";
  fetching.timeout_seconds = setup->config.debuginfod_timeout_seconds;
  fetching.retry_seconds = setup->config.debuginfod_retry_seconds;
  // The fetcher is given a reference to the symbol store. Because symbols is declared before
  // debuginfod in ServerSetup, it is destroyed after the fetcher.
  setup->debuginfod = std::make_unique<DebuginfodFetcher>(fetching, *setup->symbols);
  setup->processor.symbols = setup->symbols.get();
  setup->processor.debuginfod = setup->debuginfod.get();
  setup->processor.data_dir = data_dir;
  setup->processor.walker = SelfPath();
  setup->processor.limits.cpu_seconds = setup->config.walk_cpu_seconds;
  setup->processor.limits.memory_mib = setup->config.walk_memory_mib;
  setup->processor.limits.timeout_seconds = setup->config.walk_timeout_seconds;
  return 0;
}

// rfind splits at the last colon, so "::1:8711" gives the host "::1" and the port 8711. ":8711" is
// refused because its host is empty. Five digits can reach 99999, which the final check rejects.
// Port 0 passes and means any free port. The host is written before the port is checked.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = atoi(digits.c_str());
  return *port <= 65535;
}

}  // namespace wreckyard
