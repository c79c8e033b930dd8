// The store for many servers: PostgreSQL, reached by a libpq connection
// URI; the dumps stay in the data directory (a mount every machine shares).
// Thread-safe: each call borrows a connection from a pool. The queue's
// claim is one statement with FOR UPDATE SKIP LOCKED, so any number of
// workers in any number of processes each get a different report.
#pragma once

#include "postgres/pg_db.h"
#include "report_store.h"
#include "store_common.h"

#include <memory>
#include <string>

namespace wreckyard {

class PostgresStore : public ReportStore {
 public:
  // Connects and migrates; null with a reason when it cannot.
  static std::unique_ptr<PostgresStore> Open(const std::string& data_dir, const std::string& uri,
                                             std::string* error);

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
  PostgresStore(std::string data_dir, const std::string& uri) : data_dir_(std::move(data_dir)), pool_(uri) {}
  void AddDays(pg::Connection& db);  // the day partitions ahead of time
  // The window totals: moved forward to the window of `now` when they are
  // behind (subtracting the days that left); the start of the day they
  // begin with, or 0 when they cannot be read.
  int64_t CurrentWindow(int64_t now);
  // The top `limit` of the window totals and their sum, when the filter is
  // what they cover; false otherwise.
  bool WindowTopCrashers(const CrashFilter& filter, int limit, std::vector<TopCrasher>* crashers, int64_t* total);

  std::string data_dir_;
  pg::Pool pool_;
  const std::string owner_ = NewClaimOwner();
  KnownWindow window_;
};

}  // namespace wreckyard
