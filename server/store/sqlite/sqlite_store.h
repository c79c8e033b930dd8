// The default store: one SQLite database, DIR/wreckyard.db, in WAL mode.
// Thread-safe: one writing connection behind a mutex, reads on a pool of
// their own connections.
#pragma once

#include "report_store.h"
#include "sqlite/sqlite_db.h"
#include "store_common.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wreckyard {

class SqliteStore : public ReportStore {
 public:
  // Opens (creating and migrating) DIR/wreckyard.db; null with a reason when
  // it cannot. DIR must exist.
  static std::unique_ptr<SqliteStore> Open(const std::string& data_dir, std::string* error);
  ~SqliteStore() override;

  std::vector<AddOutcome> AddReports(const std::vector<const NewReport*>& reports) override;
  bool AddPing(const std::string& ping_id, int64_t received_at, const std::string& document_json,
               std::string* error) override;

  std::optional<std::string> ClaimNextReceived() override;
  void ReleaseClaim(const std::string& crash_id, const std::string& reason) override;
  void MarkProcessed(const std::string& crash_id, const Json::Value& processed,
                     const std::string& signature) override;
  void MarkFailed(const std::string& crash_id, const std::string& reason) override;

  std::vector<ProductVersion> ProductVersions() override;
  std::vector<TopCrasher> TopCrashers(const CrashFilter& filter, int limit) override;
  std::optional<SignatureSummary> Signature(const std::string& signature, const CrashFilter& filter,
                                            int limit) override;
  std::optional<Report> FindReport(const std::string& crash_id) override;
  std::vector<ReportBrief> Search(const SearchQuery& query) override;

  bool AddToken(const std::string& name, const std::string& token_hash, std::string* error) override;
  bool TokenKnown(const std::string& token_hash) override;

  bool DeleteReport(const std::string& crash_id) override;
  void RequeueClaimed() override;
  std::vector<std::string> SelectForReprocess(const ReprocessSelection& selection) override;
  int64_t PruneDumps(int64_t cutoff) override;
  int64_t DropReportsBefore(int64_t cutoff) override;
  bool HasReport(const std::string& crash_id) override;
  std::optional<QueueDepth> QueueDepthNow() override;

 private:
  class ReadLease;

  explicit SqliteStore(std::string data_dir);
  // The window totals: moved forward to the window of `now` when they are
  // behind (subtracting the days that left); the start of the day they
  // begin with, or 0 when they cannot be read.
  int64_t CurrentWindow(int64_t now);
  // The top `limit` of the window totals and their sum, when the filter is
  // what they cover; false otherwise.
  bool WindowTopCrashers(const CrashFilter& filter, int limit, std::vector<TopCrasher>* crashers, int64_t* total);

  std::string data_dir_, db_path_;
  const std::string owner_ = NewClaimOwner();

  std::mutex write_mutex_;
  std::unique_ptr<sqlite::Connection> writer_;

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_readers_;

  KnownWindow window_;
};

}  // namespace wreckyard
