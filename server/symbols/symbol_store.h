// Debug files and executables by build id in DATA/symbols, laid out as
// debuginfod caches are (<build id>/debuginfo, <build id>/executable), with
// an index of its own (DATA/symbols/index.db, SQLite) so it works whatever
// database keeps the reports: what is stored, which reports used which
// module with what result, and the debuginfod look-ups that failed lately.
#pragma once

#include "sqlite/sqlite_db.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wreckyard {

// A module's symbol state in a report, in words the pages show.
extern const char kFoundInStore[];       // "found in store"
extern const char kFoundByDebuginfod[];  // "found by debuginfod"
extern const char kFoundLocally[];       // "found on this machine"
extern const char kNotFound[];           // "not found"
extern const char kNoBuildId[];          // "build id missing in dump"
// ... or "fetch failed: <reason>".

struct StoredSymbols {
  std::string build_id, module_name, kind;  // kind: "executable" or "debuginfo"
  int64_t size = 0, uploaded_at = 0;
  int64_t reports = 0;  // reports whose walk met this build id
};

struct WantedSymbols {
  std::string module_name, build_id, state;  // the latest state seen
  int64_t reports = 0, last_seen = 0;
};

struct ModuleUse {
  std::string build_id, module_name, state;
};

class SymbolStore {
 public:
  // Creates DATA/symbols and its index on first use; null with *error.
  static std::unique_ptr<SymbolStore> Open(const std::string& data_dir, std::string* error);

  const std::string& root() const { return root_; }
  // A fresh path under root for an upload in progress.
  std::string IncomingPath();

  enum class AddResult { Added, AlreadyStored, Refused };
  // Takes the file at incoming (removed in every case) as NAME's debug file
  // or executable, by the build id it carries. A file with code and debug
  // information serves as both.
  AddResult Add(const std::string& incoming, const std::string& module_name, StoredSymbols* stored,
                std::string* error);
  // The stored file, or "".
  std::string PathFor(const std::string& build_id, const std::string& kind) const;

  std::vector<StoredSymbols> List();
  std::vector<WantedSymbols> MostWanted(int limit);

  // The modules one report's walk met, replacing what it met before.
  void RecordUses(const std::string& crash_id, const std::vector<ModuleUse>& uses);
  void ForgetReport(const std::string& crash_id);
  // Reports that met build_id and found no symbols for it.
  std::vector<std::string> ReportsWaitingOn(const std::string& build_id);
  // Reports whose missing symbols were stored since (a server that stopped
  // before it reprocessed them).
  std::vector<std::string> ReportsWithNewSymbols();

  // debuginfod look-ups that failed, remembered so one missing library does
  // not cost every report a time-out.
  std::optional<std::string> RecentFailure(const std::string& build_id, int64_t not_before);
  void RememberFailure(const std::string& build_id, const std::string& reason);

 private:
  SymbolStore(std::string root, std::unique_ptr<sqlite::Connection> db) : root_(std::move(root)), db_(std::move(db)) {}
  std::string root_;
  std::mutex mutex_;  // one connection, shared by the server's threads
  std::unique_ptr<sqlite::Connection> db_;
};

// A module file's name as shown: "libfoo.so.1" for "libfoo.so.1.debug".
std::string ModuleNameFor(const std::string& file_name);

}  // namespace wreckyard
