// The one interface every layer above talks to; sqlite/ (the default) and
// postgres/ implement it. Times are Unix seconds (UTC); days are
// "YYYY-MM-DD" in UTC.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wreckyard {

enum class ReportStatus { Received, Processed, Failed };
const char* StatusName(ReportStatus status);  // "received", "processed", "failed"
std::string UtcDay(int64_t unix_seconds);     // "YYYY-MM-DD"

// What ingest hands over once the report's files are durable.
struct NewReport {
  std::string crash_id;          // "bp-<uuid>", what the client is told
  std::string product, version, build_id, release_channel;
  int64_t received_at = 0;
  std::string annotations_json;  // the "extra" part as received (one JSON object)
  std::string comment, email;    // "Comments" and "Email" annotations, kept apart
  std::string dump_path;         // relative to the data directory
  int64_t dump_size = 0;
  std::string memory_report_path;  // relative, or ""
  std::string ping_id;             // the crash ping id the annotations name, or ""
  std::string dump_sha256;         // hex; links the crash ping, whose payload names the dump's hash
};

struct ReportBrief {
  std::string crash_id, product, version, build_id, release_channel, signature;
  int64_t received_at = 0;
  ReportStatus status = ReportStatus::Received;
};

struct Report : ReportBrief {
  std::string failure_reason;  // why processing failed, or ""
  Json::Value annotations;     // every annotation but "Email"
  std::string comment, email;
  Json::Value processed;  // the walk's result: "crash_info", "threads", "modules" (with "symbols"
                          // and, where missing, "symbols_missing_reason"), or null
  std::string dump_path;  // relative; "" once retention or deletion removed the dump
  int64_t dump_size = 0;
  std::string ping_id;
  Json::Value ping;  // the linked crash ping document, or null
};

// Which reports a view covers; empty strings and zero times mean "any".
struct CrashFilter {
  std::string product, version, release_channel;
  int64_t since = 0, until = 0;
};

struct TopCrasher {
  std::string signature;
  int64_t count = 0;
  double share = 0;  // of all reports the filter covers, 0..1
  int64_t first_seen = 0, last_seen = 0;
  std::vector<std::string> versions;
  std::map<std::string, int64_t> per_day;  // day -> count, days without reports left out
};

struct SignatureSummary {
  std::string signature;
  int64_t count = 0, first_seen = 0, last_seen = 0;
  std::map<std::string, int64_t> per_day, per_version, per_build;
  std::vector<ReportBrief> reports;  // newest first, at most `limit`
};

struct ProductVersion {
  std::string product, version;
  int64_t count = 0, last_seen = 0;
};

struct SearchQuery {
  std::string signature_text;            // substring of the signature
  std::string annotation_value;          // substring of any annotation value
  CrashFilter filter;
  int limit = 100, offset = 0;
};

// Which reports `wreckyard reprocess` walks again; every set field must match.
struct ReprocessSelection {
  bool all = false;
  std::string signature;  // exactly this signature
  int64_t since = 0;      // received at or after
};

// How the queue hands out reports. A claim holds a report for
// `lease_seconds`; a worker that dies gives it back when that runs out. A
// report claimed `max_attempts` times without an answer is marked failed.
struct QueueOptions {
  int64_t lease_seconds = 300;
  int max_attempts = 3;
};

class ReportStore {
 protected:
  QueueOptions queue_;

 public:
  virtual ~ReportStore() = default;

  // Ingest: one commit for the whole batch. Each report has its own outcome
  // (a bad row, such as a repeated id, fails alone); ok only once committed.
  struct AddOutcome {
    bool ok = false;
    std::string error;
  };
  virtual std::vector<AddOutcome> AddReports(const std::vector<const NewReport*>& reports) = 0;
  bool AddReport(const NewReport& report, std::string* error);  // a batch of one
  virtual bool AddPing(const std::string& ping_id, int64_t received_at, const std::string& document_json,
                       std::string* error) = 0;

  // The processing queue: each report goes to exactly one claimant at a time.
  void SetQueueOptions(const QueueOptions& options) { queue_ = options; }
  virtual std::optional<std::string> ClaimNextReceived() = 0;  // a crash id, or none waiting
  // The claimant could not finish (an error, not a verdict on the dump): the
  // report goes back to the queue at once, or is marked failed with `reason`
  // once it has had its attempts.
  virtual void ReleaseClaim(const std::string& crash_id, const std::string& reason) = 0;
  virtual void MarkProcessed(const std::string& crash_id, const Json::Value& processed,
                             const std::string& signature) = 0;
  virtual void MarkFailed(const std::string& crash_id, const std::string& reason) = 0;

  // Pages and their JSON twins.
  virtual std::vector<ProductVersion> ProductVersions() = 0;  // newest version of each product first
  virtual std::vector<TopCrasher> TopCrashers(const CrashFilter& filter, int limit) = 0;
  virtual std::optional<SignatureSummary> Signature(const std::string& signature, const CrashFilter& filter,
                                                    int limit) = 0;
  virtual std::optional<Report> FindReport(const std::string& crash_id) = 0;
  virtual std::vector<ReportBrief> Search(const SearchQuery& query) = 0;

  // Access tokens: only a hash is stored.
  virtual bool AddToken(const std::string& name, const std::string& token_hash, std::string* error) = 0;
  virtual bool TokenKnown(const std::string& token_hash) = 0;

  virtual bool DeleteReport(const std::string& crash_id) = 0;  // row and files, for good

  // Reports claimed by a process of this machine that no longer runs go back
  // to the queue (claims of live workers, here or elsewhere, are left to
  // their lease); called once at start, before the workers run.
  virtual void RequeueClaimed() = 0;
  // Crash ids that still have their dump and match, oldest first.
  virtual std::vector<std::string> SelectForReprocess(const ReprocessSelection& selection) = 0;
  // Deletes the raw dumps (and memory reports) of reports received before
  // `cutoff` that are no longer waiting for processing; the processed data
  // stays. Returns how many reports lost their files.
  virtual int64_t PruneDumps(int64_t cutoff) = 0;
  // Removes for good every report received before the UTC day of `cutoff`,
  // with its files and counts (on PostgreSQL, whole days' partitions are
  // dropped). Returns how many reports went.
  virtual int64_t DropReportsBefore(int64_t cutoff) = 0;
  virtual bool HasReport(const std::string& crash_id) = 0;  // a cheap FindReport
  struct QueueDepth { int64_t waiting = 0; int64_t oldest_received_at = 0; };  // 0: nothing waiting
  // nullopt when the database cannot be reached.
  virtual std::optional<QueueDepth> QueueDepthNow() = 0;
};

}  // namespace wreckyard
