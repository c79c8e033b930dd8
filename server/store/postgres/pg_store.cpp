// The writing half: ingest, the queue, tokens, deletion and retention.
#include "postgres/pg_store.h"

#include "postgres/pg_schema.h"

#include <cstring>
#include <ctime>

namespace wreckyard {

using pg::Params;
using pg::Pool;
using pg::Result;

namespace {
// Seconds since the Unix epoch on this server's clock: the unit that claimed_until and
// processed_at are set and compared in.
int64_t Now() { return static_cast<int64_t>(time(nullptr)); }
}  // namespace

std::unique_ptr<PostgresStore> PostgresStore::Open(const std::string& data_dir, const std::string& uri,
                                                   std::string* error) {
  std::unique_ptr<PostgresStore> store(new PostgresStore(data_dir, uri));
  // Migrate runs before AddDays because wy_add_days exists only after the first script. Any
  // pg::Error, including a failed connect inside the lease, becomes the one-line error and a null
  // store.
  try {
    Pool::Lease db(store->pool_);
    pg::Migrate(*db);
    store->AddDays(*db);
  } catch (const pg::Error& e) {
    *error = e.what();
    return nullptr;
  }
  return store;
}

// outcomes[k] answers reports[k]. The whole batch shares one connection and one transaction. A
// report whose annotations are rejected is skipped with that error, and a failed INSERT is undone
// back to its savepoint. If something outside a row fails, such as the lease, BEGIN, a savepoint
// command or COMMIT, every outcome becomes a failure; a per-row error set earlier is kept.
std::vector<ReportStore::AddOutcome> PostgresStore::AddReports(const std::vector<const NewReport*>& reports) {
  std::vector<AddOutcome> outcomes(reports.size());
  try {
    Pool::Lease db(pool_);
    pg::Transaction transaction(*db);
    for (size_t k = 0; k < reports.size(); ++k) {
      const NewReport& r = *reports[k];
      AddOutcome& outcome = outcomes[k];
      // AnnotationsWithoutEmail reports a problem through outcome.error. A non-empty error skips
      // the row before any statement is sent.
      std::string annotations = AnnotationsWithoutEmail(r.annotations_json, &outcome.error);
      if (!outcome.error.empty()) continue;
      Params p;
      // There are fifteen placeholders in column order. received_at and dump_size go as bigint,
      // and day goes as UtcDay's text, which the date column casts on insert.
      std::string sql =
          "INSERT INTO reports (crash_id, product, version, build_id, release_channel, received_at, day,"
          " annotations, comment, email, dump_path, dump_size, memory_report_path, ping_id, dump_sha256) VALUES (" +
          p.Add(r.crash_id) + "," + p.Add(r.product) + "," + p.Add(r.version) + "," + p.Add(r.build_id) + "," +
          p.Add(r.release_channel) + "," + p.Add(r.received_at) + "," + p.Add(UtcDay(r.received_at)) + "," +
          p.Add(annotations) + "," + p.Add(r.comment) + "," + p.Add(r.email) + "," + p.Add(r.dump_path) + "," +
          p.Add(r.dump_size) + "," + p.Add(r.memory_report_path) + "," + p.Add(r.ping_id) + "," +
          p.Add(r.dump_sha256) + ")";
      // A savepoint per row: one bad row (a repeated id) fails alone.
      db->Run("SAVEPOINT one_report");
      try {
        db->Run(sql, p);
        db->Run("RELEASE one_report");
        outcome.ok = true;
      } catch (const pg::Error& e) {
        // Rolling back to the savepoint clears the transaction's aborted state, so later rows and
        // the COMMIT can still run.
        db->Run("ROLLBACK TO one_report");
        outcome.error = e.what();
      }
    }
    // The rows that succeeded become visible together. Each ok set above holds only if this commit
    // succeeds; otherwise the catch below clears it.
    transaction.Commit();  // one WAL flush for the batch
  } catch (const pg::Error& e) {
    for (AddOutcome& outcome : outcomes) {
      outcome.ok = false;
      if (outcome.error.empty()) outcome.error = e.what();
    }
  }
  return outcomes;
}

bool PostgresStore::AddPing(const std::string& ping_id, int64_t received_at, const std::string& document_json,
                            std::string* error) {
  try {
    Params p;
    // document_json is bound twice. Once it is stored as text, and once it is cast to jsonb to
    // read payload.minidumpSha256Hash, lower-cased, or '' when absent. JSON that will not cast
    // fails the whole insert. A repeated ping_id keeps the first document and still returns true.
    std::string sql = "INSERT INTO pings (ping_id, received_at, document, dump_sha256) VALUES (" + p.Add(ping_id) +
                      "," + p.Add(received_at) + "," + p.Add(document_json) + ", lower(coalesce(" +
                      p.Add(document_json) +
                      "::jsonb #>> '{payload,minidumpSha256Hash}', ''))) ON CONFLICT (ping_id) DO NOTHING";
    // An unreachable database throws while the lease connects, and that is reported like a failed
    // insert.
    Pool::Lease db(pool_);
    db->Run(sql, p);
    return true;
  } catch (const pg::Error& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Runs on the caller's connection without opening a transaction of its own. wy_add_days takes an
// advisory lock, so concurrent callers creating the same days take turns.
void PostgresStore::AddDays(pg::Connection& db) {
  // Yesterday (a clock a little behind) to a week ahead; called at start
  // and with every hourly retention run.
  db.Run("SELECT wy_add_days((now() AT TIME ZONE 'UTC')::date - 1, (now() AT TIME ZONE 'UTC')::date + 7)");
}

// A start of window already known to window_ answers without touching the database. Otherwise this
// moves window_state forward and records the result. A return of 0 means no window could be
// established this time.
int64_t PostgresStore::CurrentWindow(int64_t now) {
  int64_t first = WindowFirstDay(now);
  if (int64_t known = window_.Covering(first)) return known;
  // The check below compares text. That orders days correctly in the YYYY-MM-DD form that to_char
  // produces here.
  std::string target = UtcDay(first), current;
  try {
    Pool::Lease db(pool_);
    pg::Transaction transaction(*db);
    // Held to the commit: one server moves the window, and the reports of
    // the leaving days wait (see wy_window).
    Result state = db->Exec("SELECT to_char(first_day, 'YYYY-MM-DD') FROM window_state FOR UPDATE");
    // Without the single state row there is no window to move. Returning here rolls the
    // transaction back.
    if (state.Rows() != 1) return 0;
    current = state.Text(0, 0);
    // The window only moves forward. If another server already set first_day to target or later,
    // nothing is subtracted and that day is kept. For example, a current three days before target
    // subtracts those three days' counts.
    if (current < target) {
      // Each statement gets $1 = old first day and $2 = new first day. Together they subtract the
      // days [current, target) from both totals, delete rows that reach zero, and advance
      // first_day. Every statement mentions both parameters, so the server can infer a type for
      // each one passed.
      for (const char* sql :
           {"UPDATE window_totals w SET reports = w.reports - gone.n FROM (SELECT product, version, signature,"
            " sum(reports) AS n FROM signature_counts WHERE day >= $1::date AND day < $2::date"
            " GROUP BY product, version, signature) gone WHERE w.product = gone.product"
            " AND w.version = gone.version AND w.signature = gone.signature",
            "UPDATE window_version_totals w SET reports = w.reports - gone.n FROM (SELECT product, version,"
            " sum(reports) AS n FROM signature_counts WHERE day >= $1::date AND day < $2::date"
            " GROUP BY product, version) gone WHERE w.product = gone.product AND w.version = gone.version",
            "DELETE FROM window_totals WHERE reports <= 0 AND $1::date < $2::date",
            "DELETE FROM window_version_totals WHERE reports <= 0 AND $1::date < $2::date",
            "UPDATE window_state SET first_day = $2::date WHERE $1::date < $2::date"}) {
        Params p;
        p.Add(current);
        p.Add(target);
        db->Run(sql, p);
      }
      current = target;
    }
    transaction.Commit();
  } catch (const pg::Error&) {
    return 0;  // unreachable or busy: the per-day counts still answer
  }
  // Reached after the commit with either the day this call moved to or the later day another
  // server had set.
  return window_.Note(current);
}

// Uses two statements on one leased connection. Each has its own Params, because placeholders
// number from $1 in every statement. Database errors are not caught here and reach the caller.
std::optional<std::string> PostgresStore::ClaimNextReceived() {
  Pool::Lease db(pool_);
  Params p;
  std::string now = p.Add(Now()), max_attempts = p.Add(static_cast<int64_t>(queue_.max_attempts));
  // Claims that ran out after their last attempt end here, not in a loop.
  db->Run("UPDATE reports SET status = 2, claimed_until = 0, claim_owner = '', processed_at = " + now +
              ", failure_reason = CASE WHEN failure_reason != '' THEN failure_reason ELSE"
              " 'its worker stopped before finishing, ' || attempts || ' times' END"
              " WHERE status = 0 AND claimed_until > 0 AND claimed_until <= " + now + " AND attempts >= " + max_attempts,
          p);
  // Claims the lowest id among queued reports whose claim is absent (0) or expired, in a single
  // statement. SKIP LOCKED lets concurrent workers pass over a row another worker is claiming
  // instead of waiting for it. Reports whose expired claims reached max_attempts were already
  // failed by the step above, so they are not picked again.
  Params q;
  now = q.Add(Now());
  // For example, now 1000 and lease_seconds 300 give a claim valid until 1300. A claim call after
  // that can take the row again, and attempts counts each claim.
  Result claimed = db->Exec(
      "UPDATE reports SET claimed_until = " + now + " + " + q.Add(queue_.lease_seconds) +
          ", claim_owner = " + q.Add(owner_) + ", attempts = attempts + 1 WHERE (day, id) = ("
          "SELECT day, id FROM reports WHERE status = 0 AND claimed_until < " + now +
          " ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING crash_id",
      q);
  if (claimed.Rows() == 0) return std::nullopt;
  return claimed.Text(0, 0);
}

// Gives a claimed report back to the queue, unless it has already used max_attempts claims; then
// it is failed with the reason and a processed_at time. The status = 0 condition leaves reports
// that are already processed or failed unchanged.
void PostgresStore::ReleaseClaim(const std::string& crash_id, const std::string& reason) {
  Params p;
  std::string max_attempts = p.Add(static_cast<int64_t>(queue_.max_attempts));
  std::string sql = "UPDATE reports SET claimed_until = 0, claim_owner = '', failure_reason = " +
                    p.Add(reason.empty() ? std::string("unknown failure") : reason) +
                    ", status = CASE WHEN attempts >= " + max_attempts + " THEN 2 ELSE 0 END," +
                    " processed_at = CASE WHEN attempts >= " + max_attempts + " THEN " + p.Add(Now()) +
                    " ELSE processed_at END WHERE crash_id = " + p.Add(crash_id) + " AND status = 0";
  Pool::Lease db(pool_);
  db->Run(sql, p);
}

// Sets the outcome whatever the report's current status or claim owner. Changing signature fires
// the trigger, which moves the report's counts from the old signature to the new one.
void PostgresStore::MarkProcessed(const std::string& crash_id, const Json::Value& processed,
                                  const std::string& signature) {
  Params p;
  std::string sql = "UPDATE reports SET status = 1, claimed_until = 0, claim_owner = '', failure_reason = '',"
                    " processed = " + p.Add(CompactJson(processed)) + ", signature = " + p.Add(signature) +
                    ", processed_at = " + p.Add(Now()) + " WHERE crash_id = " + p.Add(crash_id);
  Pool::Lease db(pool_);
  db->Run(sql, p);
}

// Clearing signature to '' takes the report out of the signature and window counts through the
// trigger, because reports with an empty signature are not counted there.
void PostgresStore::MarkFailed(const std::string& crash_id, const std::string& reason) {
  Params p;
  std::string sql = "UPDATE reports SET status = 2, claimed_until = 0, claim_owner = '', failure_reason = " +
                    p.Add(reason.empty() ? std::string("unknown failure") : reason) +
                    ", processed = NULL, signature = '', processed_at = " + p.Add(Now()) +
                    " WHERE crash_id = " + p.Add(crash_id);
  Pool::Lease db(pool_);
  db->Run(sql, p);
}

bool PostgresStore::AddToken(const std::string& name, const std::string& token_hash, std::string* error) {
  try {
    Params p;
    std::string sql = "INSERT INTO tokens (name, hash, created_at) VALUES (" + p.Add(name) + "," +
                      p.Add(token_hash) + "," + p.Add(Now()) + ")";
    Pool::Lease db(pool_);
    db->Run(sql, p);
    return true;
  } catch (const pg::Error& e) {
    // Any error whose text contains "duplicate key" is reported as the name already existing;
    // other errors are passed through verbatim.
    if (error)
      *error = strstr(e.what(), "duplicate key") ? "a token named \"" + name + "\" exists already"
                                                 : std::string(e.what());
    return false;
  }
}

// Database errors are not caught and reach the caller.
bool PostgresStore::TokenKnown(const std::string& token_hash) {
  Params p;
  std::string sql = "SELECT 1 FROM tokens WHERE hash = " + p.Add(token_hash);
  Pool::Lease db(pool_);
  return db->Exec(sql, p).Rows() > 0;
}

// Locks the row, removes its files, then deletes the row in the same transaction. Returns false
// when no report has that id. The DELETE reuses p, so its $1 is the same crash id.
bool PostgresStore::DeleteReport(const std::string& crash_id) {
  Pool::Lease db(pool_);
  pg::Transaction transaction(*db);
  Params p;
  Result found = db->Exec("SELECT dump_path, memory_report_path FROM reports WHERE crash_id = " + p.Add(crash_id) +
                              " FOR UPDATE",
                          p);
  if (found.Rows() == 0) return false;
  RemoveDumpFiles(data_dir_, {found.Text(0, 0), found.Text(0, 1)});
  Result removed = db->Exec("DELETE FROM reports WHERE crash_id = $1", p);
  transaction.Commit();
  return removed.Changed() > 0;
}

bool PostgresStore::HasReport(const std::string& crash_id) {
  Params p;
  std::string sql = "SELECT 1 FROM reports WHERE crash_id = " + p.Add(crash_id);
  Pool::Lease db(pool_);
  return db->Exec(sql, p).Rows() > 0;
}

// Counts the queued reports and gives the oldest one's received_at, which is 0 when the queue is
// empty because coalesce replaces the NULL min. Returns nullopt if the database cannot answer.
std::optional<ReportStore::QueueDepth> PostgresStore::QueueDepthNow() {
  try {
    Pool::Lease db(pool_);
    Result depth = db->Exec("SELECT count(*), coalesce(min(received_at), 0) FROM reports WHERE status = 0");
    return QueueDepth{depth.Int(0, 0), depth.Int(0, 1)};
  } catch (const pg::Error&) {
    return std::nullopt;
  }
}

// For each report still queued with a claim, ClaimOwnerGone decides from its owner and this
// server's owner_ whether to clear it. A cleared claim has claimed_until 0, so the next
// ClaimNextReceived can take it at once; attempts is left as it was.
void PostgresStore::RequeueClaimed() {
  Pool::Lease db(pool_);
  Result held = db->Exec("SELECT crash_id, claim_owner FROM reports WHERE status = 0 AND claimed_until > 0");
  for (int row = 0; row < held.Rows(); ++row) {
    if (!ClaimOwnerGone(held.Text(row, 1), owner_)) continue;
    Params p;
    // Only if the dead owner still holds it: a live worker may have taken it over.
    std::string sql = "UPDATE reports SET claimed_until = 0, claim_owner = '' WHERE crash_id = " + p.Add(held.Text(row, 0)) +
                      " AND claim_owner = " + p.Add(held.Text(row, 1));
    db->Run(sql, p);
  }
}

std::vector<std::string> PostgresStore::SelectForReprocess(const ReprocessSelection& selection) {
  // With nothing selected this returns no ids instead of every report. all alone selects every
  // report that still has a dump, and signature and since narrow the set.
  if (!selection.all && selection.signature.empty() && !selection.since) return {};
  Params p;
  std::string sql = "SELECT crash_id FROM reports WHERE dump_path != ''";
  if (!selection.signature.empty()) sql += " AND signature = " + p.Add(selection.signature);
  if (selection.since) sql += " AND received_at >= " + p.Add(selection.since);
  Pool::Lease db(pool_);
  Result rows = db->Exec(sql + " ORDER BY id", p);
  std::vector<std::string> ids;
  for (int row = 0; row < rows.Rows(); ++row) ids.push_back(rows.Text(row, 0));
  return ids;
}

// Frees the dump and memory-report files of reports received before cutoff that are no longer
// queued, keeping the rows. Returns the number of rows cleared. AddDays runs first, before the
// transaction opens, because this is the retention path.
int64_t PostgresStore::PruneDumps(int64_t cutoff) {
  Pool::Lease db(pool_);
  AddDays(*db);
  pg::Transaction transaction(*db);
  Params p;
  // The condition is shared by the SELECT and the UPDATE, so both use the same rows and $1.
  // Cutting at " WHERE" removes the " FROM reports" part, which the UPDATE names itself.
  std::string which = " FROM reports WHERE received_at < " + p.Add(cutoff) +
                      " AND status != 0 AND (dump_path != '' OR memory_report_path != '')";
  Result found = db->Exec("SELECT dump_path, memory_report_path" + which + " FOR UPDATE", p);
  std::vector<std::string> paths;
  for (int row = 0; row < found.Rows(); ++row) {
    paths.push_back(found.Text(row, 0));
    paths.push_back(found.Text(row, 1));
  }
  // With nothing to prune, returning rolls back the empty transaction.
  if (paths.empty()) return 0;
  // The files go first, durably; then the rows stop naming them.
  RemoveDumpFiles(data_dir_, paths);
  db->Run("UPDATE reports SET dump_path = '', memory_report_path = ''" + which.substr(which.find(" WHERE")), p);
  transaction.Commit();
  return found.Rows();
}

// The cutoff is taken as its UTC day, so a report received earlier on that same day is kept. The
// count is taken before wy_drop_days because the rows are gone afterwards. wy_drop_days returns
// the file paths, which are removed only after the commit.
int64_t PostgresStore::DropReportsBefore(int64_t cutoff) {
  Pool::Lease db(pool_);
  pg::Transaction transaction(*db);
  Params p;
  // The placeholder with its date cast is bound once in p and used by both statements.
  std::string day = p.Add(UtcDay(cutoff)) + "::date";
  int64_t reports = db->Exec("SELECT count(*) FROM reports WHERE day < " + day, p).Int(0, 0);
  Result paths = db->Exec("SELECT wy_drop_days(" + day + ")", p);
  std::vector<std::string> files;
  for (int row = 0; row < paths.Rows(); ++row) files.push_back(paths.Text(row, 0));
  transaction.Commit();
  RemoveDumpFiles(data_dir_, files);  // after: a crash in between leaves files, never rows without them
  return reports;
}

}  // namespace wreckyard
