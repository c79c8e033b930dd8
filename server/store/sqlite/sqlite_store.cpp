/*
 * Keeps crash reports, pings, tokens and windowed signature totals in one SQLite file. Every write
 * goes through the single writer connection under write_mutex_, and reads go through pooled
 * connections lent out by ReadLease. Reports are queued in the reports table: status 0 is waiting,
 * ClaimNextReceived leases one to this process's owner_ with a deadline and counts the attempt,
 * and MarkProcessed (status 1), MarkFailed (status 2) or ReleaseClaim end or return the claim.
 * Open must succeed before any other call, since it creates the writer, turns on WAL and runs the
 * migrations.
 */
#include "sqlite/sqlite_store.h"

#include "sqlite/schema.h"
#include "sqlite/store_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace wreckyard {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

std::unique_ptr<Connection> OpenConnection(const std::string& path, bool create = true) {
  auto connection = std::make_unique<Connection>(path, create);
  connection->Exec("PRAGMA synchronous = FULL");  // a commit is on disk before AddReports answers
  return connection;
}

}  // namespace

// Reuses the most recently returned idle connection, or opens a new one with create off, so a
// reader never makes the file. The pool grows to the largest number of leases held at once.
SqliteStore::ReadLease::ReadLease(SqliteStore& store) : store_(store) {
  {
    std::lock_guard<std::mutex> lock(store_.readers_mutex_);
    if (!store_.idle_readers_.empty()) {
      connection_ = std::move(store_.idle_readers_.back());
      store_.idle_readers_.pop_back();
    }
  }
  if (!connection_) connection_ = OpenConnection(store_.db_path_, false);
}

SqliteStore::ReadLease::~ReadLease() {
  std::lock_guard<std::mutex> lock(store_.readers_mutex_);
  store_.idle_readers_.push_back(std::move(connection_));
}

SqliteStore::SqliteStore(std::string data_dir)
    : data_dir_(std::move(data_dir)), db_path_(data_dir_ + "/wreckyard.db") {}

SqliteStore::~SqliteStore() = default;

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& data_dir, std::string* error) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(data_dir));
  try {
    store->writer_ = OpenConnection(store->db_path_);
    // WAL lets the pooled readers keep reading while the writer commits.
    store->writer_->Exec("PRAGMA journal_mode = WAL");
    sqlite::Migrate(*store->writer_);
  } catch (const sqlite::Error& e) {
    *error = e.what();
    return nullptr;
  }
  return store;
}

std::vector<ReportStore::AddOutcome> SqliteStore::AddReports(const std::vector<const NewReport*>& reports) {
  // One outcome per input, in input order, filled in as each row is tried.
  std::vector<AddOutcome> outcomes(reports.size());
  std::lock_guard<std::mutex> lock(write_mutex_);
  try {
    Transaction transaction(*writer_);
    Statement insert(*writer_,
                     "INSERT INTO reports (crash_id, product, version, build_id, release_channel, received_at, day,"
                     " annotations, comment, email, dump_path, dump_size, memory_report_path, ping_id, dump_sha256)"
                     " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (size_t k = 0; k < reports.size(); ++k) {
      const NewReport& r = *reports[k];
      AddOutcome& outcome = outcomes[k];
      // A report whose annotations cannot be reworked gets that error and is never inserted.
      std::string annotations = AnnotationsWithoutEmail(r.annotations_json, &outcome.error);
      if (!outcome.error.empty()) continue;
      // A savepoint per row: one bad row (a repeated id) fails alone.
      writer_->Exec("SAVEPOINT one_report");
      try {
        // One prepared insert serves every row; Reset also clears the previous row's bindings. For
        // example, with three reports where the second repeats a crash_id, the second rolls back
        // to its savepoint and the first and third are committed.
        insert.Reset();
        insert.Bind(1, r.crash_id).Bind(2, r.product).Bind(3, r.version).Bind(4, r.build_id);
        insert.Bind(5, r.release_channel).Bind(6, r.received_at).Bind(7, UtcDay(r.received_at));
        insert.Bind(8, annotations).Bind(9, r.comment).Bind(10, r.email).Bind(11, r.dump_path);
        insert.Bind(12, r.dump_size).Bind(13, r.memory_report_path).Bind(14, r.ping_id);
        insert.Bind(15, r.dump_sha256);
        insert.Run();
        writer_->Exec("RELEASE one_report");
        outcome.ok = true;
      } catch (const sqlite::Error& e) {
        writer_->Exec("ROLLBACK TO one_report");
        writer_->Exec("RELEASE one_report");
        outcome.error = e.what();
      }
    }
    transaction.Commit();
  } catch (const sqlite::Error& e) {
    // When the whole transaction fails, including at COMMIT, nothing was stored, so rows that had
    // succeeded are turned back into failures carrying the outer message. Rows that already had
    // their own error keep it.
    for (AddOutcome& outcome : outcomes) {
      outcome.ok = false;
      if (outcome.error.empty()) outcome.error = e.what();
    }
  }
  return outcomes;
}

bool SqliteStore::AddPing(const std::string& ping_id, int64_t received_at, const std::string& document_json,
                          std::string* error) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  try {
    // A ping sent again (its sender retries until it hears a 2xx) keeps the first copy.
    Statement insert(*writer_,
                     "INSERT OR IGNORE INTO pings (ping_id, received_at, document, dump_sha256) VALUES (?,?,?,"
                     " lower(coalesce(json_extract(?3, '$.payload.minidumpSha256Hash'), '')))");
    insert.Bind(1, ping_id).Bind(2, received_at).Bind(3, document_json).Run();
    return true;
  } catch (const sqlite::Error& e) {
    if (error) *error = e.what();
    return false;
  }
}

int64_t SqliteStore::CurrentWindow(int64_t now) {
  int64_t first = WindowFirstDay(now);
  // A nonzero answer from window_ means the totals are already known to cover this window, so the
  // database is not touched.
  if (int64_t known = window_.Covering(first)) return known;
  std::string target = UtcDay(first), current;
  try {
    std::lock_guard<std::mutex> lock(write_mutex_);
    Transaction transaction(*writer_);
    {
      Statement state(*writer_, "SELECT first_day FROM window_state");
      if (!state.Step()) return 0;
      current = state.Text(0);
    }
    if (current < target) {
      // The days that left the window leave its totals, and groups that
      // fall to nothing go.
      for (const char* sql :
           {"UPDATE window_totals SET reports = reports - gone.n FROM (SELECT product, version, signature,"
            " sum(reports) AS n FROM signature_counts WHERE day >= ?1 AND day < ?2"
            " GROUP BY product, version, signature) AS gone WHERE window_totals.product = gone.product"
            " AND window_totals.version = gone.version AND window_totals.signature = gone.signature",
            "UPDATE window_version_totals SET reports = reports - gone.n FROM (SELECT product, version,"
            " sum(reports) AS n FROM signature_counts WHERE day >= ?1 AND day < ?2 GROUP BY product, version)"
            " AS gone WHERE window_version_totals.product = gone.product"
            " AND window_version_totals.version = gone.version",
            "DELETE FROM window_totals WHERE reports <= 0 AND ?1 < ?2",
            "DELETE FROM window_version_totals WHERE reports <= 0 AND ?1 < ?2",
            "UPDATE window_state SET first_day = ?2 WHERE ?1 < ?2"}) {
        // Every statement names both ?1 and ?2 (hence the redundant "?1 < ?2"), so the same two
        // bindings fit each of them in turn.
        Statement step(*writer_, sql);
        step.Bind(1, current).Bind(2, target).Run();
      }
      current = target;
    }
    transaction.Commit();
  } catch (const sqlite::Error&) {
    // Any error here, including from the Transaction, yields 0 and leaves window_ unchanged.
    return 0;  // busy or gone: the per-day counts still answer
  }
  return window_.Note(current);
}

std::optional<std::string> SqliteStore::ClaimNextReceived() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  int64_t now = static_cast<int64_t>(time(nullptr));
  // Nothing here catches sqlite::Error; it reaches the caller, and the Transaction rolls back.
  Transaction transaction(*writer_);
  // Claims that ran out after their last attempt end here, not in a loop.
  // The held claims' own index, so a long backlog is not read per claim.
  Statement exhausted(*writer_,
                      "UPDATE reports INDEXED BY reports_claimed SET status = 2, claimed_until = 0, claim_owner = '',"
                      " processed_at = ?1,"
                      " failure_reason = CASE WHEN failure_reason != '' THEN failure_reason ELSE"
                      " 'its worker stopped before finishing, ' || attempts || ' times' END"
                      " WHERE status = 0 AND claimed_until > 0 AND claimed_until <= ?1 AND attempts >= ?2");
  // For example, with max_attempts 3, a row on its third attempt whose claim has expired becomes
  // failed here. One on its second attempt is left for the claim below to take again, as its
  // third.
  exhausted.Bind(1, now).Bind(2, static_cast<int64_t>(queue_.max_attempts)).Run();
  Statement claim(*writer_,
                  "UPDATE reports SET claimed_until = ?1 + ?2, claim_owner = ?3, attempts = attempts + 1"
                  " WHERE id = (SELECT id FROM reports WHERE status = 0 AND claimed_until < ?1"
                  " ORDER BY id LIMIT 1) RETURNING crash_id");
  claim.Bind(1, now).Bind(2, queue_.lease_seconds).Bind(3, owner_);
  std::optional<std::string> crash_id;
  if (claim.Step()) crash_id = claim.Text(0);
  // Steps the RETURNING statement to its end so it is no longer running when COMMIT executes.
  while (claim.Step()) {}
  transaction.Commit();
  return crash_id;
}

void SqliteStore::ReleaseClaim(const std::string& crash_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  Statement release(*writer_,
                    "UPDATE reports SET claimed_until = 0, claim_owner = '', failure_reason = ?1,"
                    " status = CASE WHEN attempts >= ?2 THEN 2 ELSE 0 END,"
                    " processed_at = CASE WHEN attempts >= ?2 THEN ?3 ELSE processed_at END"
                    " WHERE crash_id = ?4 AND status = 0");
  release.Bind(1, reason.empty() ? std::string("unknown failure") : reason)
      .Bind(2, static_cast<int64_t>(queue_.max_attempts))
      .Bind(3, static_cast<int64_t>(time(nullptr)))
      .Bind(4, crash_id)
      .Run();
}

void SqliteStore::MarkProcessed(const std::string& crash_id, const Json::Value& processed,
                                const std::string& signature) {
  // Serialized before the lock is taken, so the writer is not held for it.
  std::string text = CompactJson(processed);
  std::lock_guard<std::mutex> lock(write_mutex_);
  // No status condition: this overwrites whatever state the row had, including a failure.
  Statement update(*writer_,
                   "UPDATE reports SET status = 1, claimed_until = 0, claim_owner = '', failure_reason = '', processed = ?,"
                   " signature = ?,"
                   " processed_at = ? WHERE crash_id = ?");
  update.Bind(1, text).Bind(2, signature).Bind(3, static_cast<int64_t>(time(nullptr))).Bind(4, crash_id).Run();
}

void SqliteStore::MarkFailed(const std::string& crash_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  Statement update(*writer_,
                   "UPDATE reports SET status = 2, claimed_until = 0, claim_owner = '', failure_reason = ?, processed = NULL,"
                   " signature = '',"
                   " processed_at = ? WHERE crash_id = ?");
  update.Bind(1, reason.empty() ? std::string("unknown failure") : reason)
      .Bind(2, static_cast<int64_t>(time(nullptr)))
      .Bind(3, crash_id)
      .Run();
}

bool SqliteStore::AddToken(const std::string& name, const std::string& token_hash, std::string* error) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  try {
    Statement insert(*writer_, "INSERT INTO tokens (name, hash, created_at) VALUES (?,?,?)");
    insert.Bind(1, name).Bind(2, token_hash).Bind(3, static_cast<int64_t>(time(nullptr))).Run();
    return true;
  } catch (const sqlite::Error& e) {
    if (error) {
      *error = strstr(e.what(), "UNIQUE") ? "a token named \"" + name + "\" exists already" : std::string(e.what());
    }
    return false;
  }
}

bool SqliteStore::TokenKnown(const std::string& token_hash) {
  ReadLease db(*this);
  Statement query(*db, "SELECT 1 FROM tokens WHERE hash = ?");
  query.Bind(1, token_hash);
  return query.Step();
}

bool SqliteStore::DeleteReport(const std::string& crash_id) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  Statement find(*writer_, "SELECT dump_path, memory_report_path FROM reports WHERE crash_id = ?");
  find.Bind(1, crash_id);
  if (!find.Step()) return false;
  // Files go before the row. The row is only removed after the SELECT has been stepped to its end.
  RemoveDumpFiles(data_dir_, {find.Text(0), find.Text(1)});
  while (find.Step()) {}
  Statement remove(*writer_, "DELETE FROM reports WHERE crash_id = ?");
  remove.Bind(1, crash_id).Run();
  // Changes() counts the DELETE just run, so this is false when no row matched it.
  return writer_->Changes() > 0;
}

bool SqliteStore::HasReport(const std::string& crash_id) {
  ReadLease db(*this);
  Statement query(*db, "SELECT 1 FROM reports WHERE crash_id = ?");
  query.Bind(1, crash_id);
  return query.Step();
}

// A connection of its own, opened read-only for this one question: the
// pooled ones keep reading a database file that was removed or replaced
// under them, which is exactly what this must notice.
std::optional<ReportStore::QueueDepth> SqliteStore::QueueDepthNow() {
  sqlite3* db = nullptr;
  std::optional<QueueDepth> depth;
  if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(min(received_at), 0) FROM reports WHERE status = 0", -1,
                           &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      // With an empty queue, count is 0 and coalesce turns the missing minimum into 0. A failed
      // open, prepare or step returns no value.
      depth = QueueDepth{sqlite3_column_int64(query, 0), sqlite3_column_int64(query, 1)};
    }
    sqlite3_finalize(query);
  }
  // Closed on every path, since a failed open can still hand back a handle.
  sqlite3_close(db);
  return depth;
}

void SqliteStore::RequeueClaimed() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Collected first, outside the transaction, so the updates do not run while this SELECT is still
  // stepping.
  Statement held(*writer_, "SELECT id, claim_owner FROM reports WHERE status = 0 AND claimed_until > 0");
  std::vector<int64_t> orphans;
  while (held.Step())
    if (ClaimOwnerGone(held.Text(1), owner_)) orphans.push_back(held.Int(0));
  Transaction transaction(*writer_);
  // Only the lease is dropped; attempts keeps its count, so a requeued report still moves toward
  // max_attempts.
  Statement release(*writer_, "UPDATE reports SET claimed_until = 0, claim_owner = '' WHERE id = ?");
  for (int64_t id : orphans) {
    release.Reset();
    release.Bind(1, id).Run();
  }
  transaction.Commit();
}

std::vector<std::string> SqliteStore::SelectForReprocess(const ReprocessSelection& selection) {
  sqlite::Where where;
  where.Add("dump_path != ''");
  if (!selection.signature.empty()) where.Add("signature = ?", selection.signature);
  if (selection.since) where.Add("received_at >= ?", selection.since);
  // With no signature, no since and not all, nothing is selected, rather than every report that
  // still has a dump.
  if (!selection.all && selection.signature.empty() && !selection.since) return {};
  ReadLease db(*this);
  Statement query(*db, "SELECT crash_id FROM reports" + where.sql() + " ORDER BY id");
  where.BindTo(query);
  std::vector<std::string> ids;
  while (query.Step()) ids.push_back(query.Text(0));
  return ids;
}

int64_t SqliteStore::PruneDumps(int64_t cutoff) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  Statement find(*writer_,
                 "SELECT id, dump_path, memory_report_path FROM reports WHERE received_at < ? AND status != 0"
                 " AND (dump_path != '' OR memory_report_path != '')");
  find.Bind(1, cutoff);
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  while (find.Step()) {
    ids.push_back(find.Int(0));
    paths.push_back(find.Text(1));
    paths.push_back(find.Text(2));
  }
  RemoveDumpFiles(data_dir_, paths);
  // Files are removed first, then every matched row's paths are cleared in one transaction. The
  // count returned is rows, not files.
  Transaction transaction(*writer_);
  Statement clear(*writer_, "UPDATE reports SET dump_path = '', memory_report_path = '' WHERE id = ?");
  for (int64_t id : ids) {
    clear.Reset();
    clear.Bind(1, id).Run();
  }
  transaction.Commit();
  return static_cast<int64_t>(ids.size());
}

int64_t SqliteStore::DropReportsBefore(int64_t cutoff) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Compared by whole day: a cutoff at noon keeps every report from that day, including those
  // received before noon.
  std::string day = UtcDay(cutoff);
  Statement find(*writer_, "SELECT dump_path, memory_report_path FROM reports WHERE day < ?");
  find.Bind(1, day);
  std::vector<std::string> paths;
  while (find.Step()) {
    paths.push_back(find.Text(0));
    paths.push_back(find.Text(1));
  }
  RemoveDumpFiles(data_dir_, paths);
  Statement remove(*writer_, "DELETE FROM reports WHERE day < ?");  // the counts follow by trigger
  remove.Bind(1, day).Run();
  // Counts only the rows the DELETE removed, not changes made by triggers.
  return writer_->Changes();
}

}  // namespace wreckyard
