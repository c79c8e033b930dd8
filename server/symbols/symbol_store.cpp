/*
 * Keeps symbol files on disk as <data_dir>/symbols/<build id>/<kind> and indexes them in an SQLite
 * database beside them. A file is written to a unique path under .incoming; Add then identifies
 * it, fsyncs it and renames it into place, and only afterwards writes its index rows. module_uses
 * records, for each crash, which modules a report needed and with what outcome; List, MostWanted,
 * ReportsWaitingOn and ReportsWithNewSymbols read it. fetch_failures holds remembered debuginfod
 * failures. Every database call holds mutex_, and the connection waits up to 10 s for a lock held
 * by another connection.
 */
#include "symbol_store.h"

#include "elf_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace wreckyard {

// Queries below treat a module as still missing when its state equals kNotFound or starts with
// 'fetch failed:'.
const char kFoundInStore[] = "found in store";
const char kFoundByDebuginfod[] = "found by debuginfod";
const char kFoundLocally[] = "found on this machine";
const char kNotFound[] = "not found";
const char kNoBuildId[] = "build id missing in dump";

using sqlite::Statement;

namespace {

// The keys allow one files row per build id and kind, one module_uses row per crash, build id and
// module name, and one fetch_failures row per build id.
const char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS files (
  build_id TEXT NOT NULL, kind TEXT NOT NULL, module_name TEXT NOT NULL,
  size INTEGER NOT NULL, uploaded_at INTEGER NOT NULL, PRIMARY KEY (build_id, kind));
CREATE TABLE IF NOT EXISTS module_uses (
  crash_id TEXT NOT NULL, build_id TEXT NOT NULL, module_name TEXT NOT NULL, state TEXT NOT NULL,
  seen_at INTEGER NOT NULL, PRIMARY KEY (crash_id, build_id, module_name));
CREATE INDEX IF NOT EXISTS module_uses_build ON module_uses (build_id);
CREATE TABLE IF NOT EXISTS fetch_failures (
  build_id TEXT PRIMARY KEY, reason TEXT NOT NULL, failed_at INTEGER NOT NULL);
)";

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Opened read-only only to fsync; this also works on a directory, which makes a rename or link
// inside it durable.
bool SyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ModuleNameFor(const std::string& file_name) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept:
  // "/usr/lib/libz.so.1.debug" becomes "libz.so.1", "a.out" stays, and a bare ".debug" stays
  // because its size is not over 6.
  std::string name = file_name.substr(file_name.rfind('/') + 1);
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".debug") == 0) name.resize(name.size() - 6);
  return name;
}

std::unique_ptr<SymbolStore> SymbolStore::Open(const std::string& data_dir, std::string* error) {
  std::string root = data_dir + "/symbols";
  // Each directory is created with mode 0700; one that already exists is accepted.
  for (const std::string& dir : {root, root + "/.incoming"}) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + dir + ": " + strerror(errno);
      return nullptr;
    }
  }
  // Any exception thrown while opening or preparing the index becomes a null result with its
  // message.
  try {
    auto db = std::make_unique<sqlite::Connection>(root + "/index.db");
    db->Exec("PRAGMA journal_mode = WAL");
    // What it indexes can be rebuilt by reprocessing: a commit need not
    // wait for the disk (the reports' own store does).
    db->Exec("PRAGMA synchronous = NORMAL");
    db->Exec("PRAGMA busy_timeout = 10000");
    db->Exec(kSchema);
    return std::unique_ptr<SymbolStore>(new SymbolStore(root, std::move(db)));
  } catch (const std::exception& e) {
    *error = "symbol index: " + std::string(e.what());
    return nullptr;
  }
}

// The pid separates processes and the atomic counter separates calls within one: pid 42, time 1000
// and counter 3 give .incoming/42-1000-3.
std::string SymbolStore::IncomingPath() {
  static std::atomic<uint64_t> counter{0};
  return root_ + "/.incoming/" + std::to_string(getpid()) + "-" + std::to_string(Now()) + "-" +
         std::to_string(counter++);
}

// The id is validated before it is joined into the path, so "" comes back for a malformed id, an
// unknown kind, or a path that is missing or not a regular file.
std::string SymbolStore::PathFor(const std::string& build_id, const std::string& kind) const {
  if (!IsBuildId(build_id) || (kind != "debuginfo" && kind != "executable")) return "";
  std::string path = root_ + "/" + build_id + "/" + kind;
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? path : "";
}

SymbolStore::AddResult SymbolStore::Add(const std::string& incoming, const std::string& module_name,
                                        StoredSymbols* stored, std::string* error) {
  ElfIdentity identity;
  // On every return incoming is gone, either unlinked or renamed into place.
  if (!ReadElfIdentity(incoming, &identity, error)) {
    unlink(incoming.c_str());
    return AddResult::Refused;
  }
  if (!identity.has_code && !identity.has_debug) {
    unlink(incoming.c_str());
    *error = "the file has neither code nor debug information";
    return AddResult::Refused;
  }
  // A file with code is stored as "executable" even when it also has debug info; the trailing 0 is
  // the use count, which only List fills in.
  struct stat info {};
  stat(incoming.c_str(), &info);
  *stored = StoredSymbols{identity.build_id, ModuleNameFor(module_name), identity.has_code ? "executable" : "debuginfo",
                          static_cast<int64_t>(info.st_size), Now(), 0};
  std::string dir = root_ + "/" + identity.build_id;
  std::string target = dir + "/" + stored->kind;
  // A file already stored under this id and kind wins: the new upload is dropped and the index is
  // left as it is.
  if (!PathFor(identity.build_id, stored->kind).empty()) {
    unlink(incoming.c_str());
    return AddResult::AlreadyStored;
  }
  // The data is fsynced before the rename, so the final name never refers to unwritten bytes;
  // errno names whichever step failed.
  if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || !SyncPath(incoming) ||
      rename(incoming.c_str(), target.c_str()) != 0) {
    *error = "cannot store " + target + ": " + strerror(errno);
    unlink(incoming.c_str());
    return AddResult::Refused;
  }
  // An unstripped binary is its own debug file too.
  bool also_debug = identity.has_code && identity.has_debug && PathFor(identity.build_id, "debuginfo").empty() &&
                    link(target.c_str(), (dir + "/debuginfo").c_str()) == 0;
  // When also_debug holds, the hard link gives an unstripped binary its debuginfo entry; these
  // fsyncs make the new directory entries durable.
  SyncPath(dir);
  SyncPath(root_);
  std::lock_guard<std::mutex> lock(mutex_);
  // The file rows and the removal of any remembered fetch failure commit together, so a later
  // Fetch is not refused by a stale failure.
  sqlite::Transaction transaction(*db_);
  Statement insert(*db_, "INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?, ?)");
  // Writes one row, or two when the hard link was made; the empty kind skips the second.
  for (const std::string& kind : {stored->kind, std::string(also_debug ? "debuginfo" : "")}) {
    if (kind.empty()) continue;
    insert.Reset();
    insert.Bind(1, stored->build_id).Bind(2, kind).Bind(3, stored->module_name).Bind(4, stored->size)
        .Bind(5, stored->uploaded_at).Run();
  }
  Statement forget(*db_, "DELETE FROM fetch_failures WHERE build_id = ?");
  forget.Bind(1, stored->build_id).Run();
  transaction.Commit();
  return AddResult::Added;
}

std::vector<StoredSymbols> SymbolStore::List() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last column counts the distinct crashes that used the build id, in any state; the newest
  // uploads come first.
  Statement query(*db_, R"(SELECT f.build_id, f.module_name, f.kind, f.size, f.uploaded_at,
      (SELECT count(DISTINCT crash_id) FROM module_uses u WHERE u.build_id = f.build_id)
      FROM files f ORDER BY f.uploaded_at DESC, f.module_name, f.kind)");
  std::vector<StoredSymbols> out;
  while (query.Step())
    out.push_back({query.Text(0), query.Text(1), query.Text(2), query.Int(3), query.Int(4), query.Int(5)});
  return out;
}

std::vector<WantedSymbols> SymbolStore::MostWanted(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only unresolved modules that have a build id are listed, ranked by crash count and then by
  // latest sighting, so a build id seen in 5 crashes ranks above one seen in 2.
  Statement query(*db_, R"(SELECT module_name, build_id, state, count(DISTINCT crash_id), max(seen_at)
      FROM module_uses WHERE build_id != '' AND (state = ? OR state LIKE 'fetch failed:%')
      GROUP BY build_id, module_name ORDER BY count(DISTINCT crash_id) DESC, max(seen_at) DESC LIMIT ?)");
  query.Bind(1, std::string(kNotFound)).Bind(2, static_cast<int64_t>(limit));
  std::vector<WantedSymbols> out;
  while (query.Step()) out.push_back({query.Text(0), query.Text(1), query.Text(2), query.Int(3), query.Int(4)});
  return out;
}

void SymbolStore::RecordUses(const std::string& crash_id, const std::vector<ModuleUse>& uses) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Transaction transaction(*db_);
  // Deleting all of a crash's rows first means a reprocessed report keeps no stale modules, and
  // each seen_at is reset to now.
  Statement clear(*db_, "DELETE FROM module_uses WHERE crash_id = ?");
  clear.Bind(1, crash_id).Run();
  Statement insert(*db_, "INSERT OR REPLACE INTO module_uses VALUES (?, ?, ?, ?, ?)");
  for (const ModuleUse& use : uses) {
    insert.Reset();
    insert.Bind(1, crash_id).Bind(2, use.build_id).Bind(3, use.module_name).Bind(4, use.state).Bind(5, Now()).Run();
  }
  transaction.Commit();
}

// An empty list only deletes the crash's rows.
void SymbolStore::ForgetReport(const std::string& crash_id) { RecordUses(crash_id, {}); }

std::vector<std::string> SymbolStore::ReportsWaitingOn(const std::string& build_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // DISTINCT lists each crash once, even when several of its modules share the build id.
  Statement query(*db_, R"(SELECT DISTINCT crash_id FROM module_uses WHERE build_id = ?
      AND (state = ? OR state LIKE 'fetch failed:%') ORDER BY crash_id)");
  query.Bind(1, build_id).Bind(2, std::string(kNotFound));
  std::vector<std::string> out;
  while (query.Step()) out.push_back(query.Text(0));
  return out;
}

std::vector<std::string> SymbolStore::ReportsWithNewSymbols() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A report qualifies when a file for its missing build id was stored at or after it last
  // recorded its uses: with seen_at 100, uploaded_at 100 qualifies and 99 does not.
  Statement query(*db_, R"(SELECT DISTINCT u.crash_id FROM module_uses u JOIN files f ON f.build_id = u.build_id
      WHERE (u.state = ? OR u.state LIKE 'fetch failed:%') AND f.uploaded_at >= u.seen_at ORDER BY u.crash_id)");
  query.Bind(1, std::string(kNotFound));
  std::vector<std::string> out;
  while (query.Step()) out.push_back(query.Text(0));
  return out;
}

std::optional<std::string> SymbolStore::RecentFailure(const std::string& build_id, int64_t not_before) {
  std::lock_guard<std::mutex> lock(mutex_);
  // not_before is an absolute time in seconds; an older row counts as no failure but stays in the
  // table until it is replaced.
  Statement query(*db_, "SELECT reason FROM fetch_failures WHERE build_id = ? AND failed_at >= ?");
  query.Bind(1, build_id).Bind(2, not_before);
  if (!query.Step()) return std::nullopt;
  return query.Text(0);
}

void SymbolStore::RememberFailure(const std::string& build_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // OR REPLACE keeps one row per build id, so the newest reason and time win.
  Statement insert(*db_, "INSERT OR REPLACE INTO fetch_failures VALUES (?, ?, ?)");
  insert.Bind(1, build_id).Bind(2, reason).Bind(3, Now()).Run();
}

}  // namespace wreckyard
