// The read side: what the pages and their JSON twins show. Top crashers
// and the signature's trends read the per-day counts whenever the range is
// made of whole days, as every page's is.
#include "postgres/pg_store.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace wreckyard {

using pg::Params;
using pg::Pool;
using pg::Result;

namespace {

// The column order is fixed: ReadBrief reads these eight columns by position, with status as its
// stored integer last.
const char kBriefColumns[] = "crash_id, product, version, build_id, release_channel, signature, received_at, status";

// " AND ..." for the filter: on `day` for the counts, on received_at otherwise.
std::string FilterSql(const CrashFilter& filter, Params& p, bool days) {
  // Returns clauses that each begin with " AND", so callers must supply a WHERE first. Each
  // non-empty string and non-zero time adds one bound parameter through p.Add. With days set,
  // since and until become UTC day names compared as dates, e.g. since 86400 gives day >=
  // '1970-01-02'.
  std::string sql;
  if (!filter.product.empty()) sql += " AND product = " + p.Add(filter.product);
  if (!filter.version.empty()) sql += " AND version = " + p.Add(filter.version);
  if (!filter.release_channel.empty()) sql += " AND release_channel = " + p.Add(filter.release_channel);
  if (filter.since) sql += days ? " AND day >= " + p.Add(UtcDay(filter.since)) + "::date"
                                : " AND received_at >= " + p.Add(filter.since);
  // On days the bound is inclusive of the whole day: an until at 13:00 still counts that day's
  // reports from later hours, unlike the received_at form.
  if (filter.until) sql += days ? " AND day <= " + p.Add(UtcDay(filter.until)) + "::date"
                                : " AND received_at <= " + p.Add(filter.until);
  return sql;
}

// 1 is processed and 2 failed; 0 and any other value read as received.
ReportStatus StatusFromInt(int64_t value) {
  return value == 1 ? ReportStatus::Processed : value == 2 ? ReportStatus::Failed : ReportStatus::Received;
}

// Expects a row whose first eight columns follow kBriefColumns; FindReport relies on this by
// selecting the same columns first.
void ReadBrief(const Result& rows, int row, ReportBrief* brief) {
  brief->crash_id = rows.Text(row, 0);
  brief->product = rows.Text(row, 1);
  brief->version = rows.Text(row, 2);
  brief->build_id = rows.Text(row, 3);
  brief->release_channel = rows.Text(row, 4);
  brief->signature = rows.Text(row, 5);
  brief->received_at = rows.Int(row, 6);
  brief->status = StatusFromInt(rows.Int(row, 7));
}

// Wraps the text for a LIKE with ESCAPE '\', escaping the wildcards and the escape itself, so
// "50%_x" becomes "%50\%\_x%" and matches only that literal substring.
std::string Contains(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The day a count or a report falls on, as the pages name it.
const char kDayText[] = "to_char(day, 'YYYY-MM-DD')";

}  // namespace

// Counts come from product_versions; each row's last received time comes from a correlated max
// over that product and version's reports.
std::vector<ProductVersion> PostgresStore::ProductVersions() {
  Pool::Lease db(pool_);
  Result rows = db->Exec(
      "SELECT product, version, reports, (SELECT max(received_at) FROM reports r"
      " WHERE r.product = p.product AND r.version = p.version) FROM product_versions p");
  std::vector<ProductVersion> versions;
  for (int row = 0; row < rows.Rows(); ++row)
    versions.push_back({rows.Text(row, 0), rows.Text(row, 1), rows.Int(row, 2), rows.Int(row, 3)});
  SortProductVersions(&versions);
  return versions;
}

// Only answers from the window totals when since is set, CoversWindow accepts the filter, and the
// window, moved forward to now, starts exactly at since. CurrentWindow returns 0 when it cannot
// read the window, which never equals a non-zero since. Otherwise the caller counts by itself.
bool PostgresStore::WindowTopCrashers(const CrashFilter& filter, int limit, std::vector<TopCrasher>* crashers,
                                      int64_t* total) {
  if (filter.since == 0 || !CoversWindow(filter, filter.since) ||
      CurrentWindow(static_cast<int64_t>(time(nullptr))) != filter.since)
    return false;
  Params p;
  std::string product = p.Add(filter.product), version = p.Add(filter.version);
  // The product and version placeholders are each used twice, once for the per-signature rows and
  // once for the version total subquery. Ties in count are ordered by signature bytes under
  // COLLATE "C", so the ranking does not depend on the database's locale.
  std::string sql = "SELECT w.signature, w.reports, (SELECT v.reports FROM window_version_totals v WHERE v.product = " +
                    product + " AND v.version = " + version + ") FROM window_totals w WHERE w.product = " + product +
                    " AND w.version = " + version + " ORDER BY w.reports DESC, w.signature COLLATE \"C\"";
  // A limit of 0 or less returns every signature in the window.
  if (limit > 0) sql += " LIMIT " + p.Add(static_cast<int64_t>(limit));
  Pool::Lease db(pool_);
  Result top = db->Exec(sql, p);
  *total = 0;
  for (int row = 0; row < top.Rows(); ++row) {
    crashers->emplace_back();
    crashers->back().signature = top.Text(row, 0);
    crashers->back().count = top.Int(row, 1);
    // The subquery gives the same version total on every row; a missing total row leaves total at
    // 0, which later makes every share 0.
    if (!top.IsNull(row, 2)) *total = top.Int(row, 2);
  }
  return true;
}

std::vector<TopCrasher> PostgresStore::TopCrashers(const CrashFilter& filter, int limit) {
  // Whole-day ranges read the per-day signature_counts; any other range counts the reports
  // themselves on received_at.
  bool counted = WholeDays(filter);
  std::vector<TopCrasher> crashers;
  int64_t total = 0;
  // The count of every signature (the share needs them all), then the
  // details of the shown ones in one more query. The default view's counts
  // are kept ranked already.
  if (!WindowTopCrashers(filter, limit, &crashers, &total)) {
    Params p;
    // Reports with an empty signature are left out of both the ranking and the count that the
    // shares divide.
    std::string where = " WHERE signature != ''" + FilterSql(filter, p, counted);
    Pool::Lease db(pool_);
    Result counts = db->Exec(counted ? "SELECT signature, sum(reports) FROM signature_counts" + where +
                                           " GROUP BY signature"
                                     : "SELECT signature, count(*) FROM reports" + where + " GROUP BY signature",
                             p);
    crashers.resize(static_cast<size_t>(counts.Rows()));
    for (int row = 0; row < counts.Rows(); ++row) {
      crashers[static_cast<size_t>(row)].signature = counts.Text(row, 0);
      crashers[static_cast<size_t>(row)].count = counts.Int(row, 1);
    }
    // The share denominator is whatever KeepTopCrashers returns for the full list, taken before
    // the list is cut to the limit.
    total = KeepTopCrashers(&crashers, limit);
  }
  // Returns early so no details query is sent for an empty name array.
  if (crashers.empty()) return crashers;
  Pool::Lease db(pool_);

  // Builds one text[] literal so all shown names go in a single bound parameter; quotes and
  // backslashes are escaped, e.g. names a"b and c give {"a\"b","c"}.
  std::string names = "{";
  for (const TopCrasher& crasher : crashers) {
    std::string quoted = "\"";
    for (char c : crasher.signature) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    names += (names.size() > 1 ? "," : "") + quoted + "\"";
  }
  names += "}";
  Params q;
  // A fresh Params, because placeholders are numbered per query; the same filter keeps the details
  // within the range that was ranked.
  std::string in = " WHERE signature = ANY (" + q.Add(names) + "::text[])" + FilterSql(filter, q, counted);
  Result details = db->Exec(
      counted ? std::string("SELECT signature, ") + kDayText +
                    ", version, sum(reports), min(first_seen), max(last_seen) FROM signature_counts" + in +
                    " GROUP BY signature, day, version"
              : std::string("SELECT signature, ") + kDayText +
                    ", version, count(*), min(received_at), max(received_at) FROM reports" + in +
                    " GROUP BY signature, day, version",
      q);
  // The set removes duplicate versions across days, and the map lets each detail row find its
  // crasher.
  std::map<std::string, std::set<std::string>> versions;
  std::map<std::string, TopCrasher*> by_name;
  for (TopCrasher& crasher : crashers) by_name[crasher.signature] = &crasher;
  for (int row = 0; row < details.Rows(); ++row) {
    // Rows only come back for names in the array, each of which is in by_name.
    TopCrasher& crasher = *by_name[details.Text(row, 0)];
    // Rows are per day and version, so a day's count is the sum over that day's version rows.
    crasher.per_day[details.Text(row, 1)] += details.Int(row, 3);
    versions[crasher.signature].insert(details.Text(row, 2));
    Widen(details.Int(row, 4), details.Int(row, 5), &crasher.first_seen, &crasher.last_seen);
  }
  for (TopCrasher& crasher : crashers) {
    const std::set<std::string>& seen = versions[crasher.signature];
    crasher.versions.assign(seen.begin(), seen.end());
    // The set hands versions over in text order; VersionNewer then reorders them.
    std::sort(crasher.versions.begin(), crasher.versions.end(), VersionNewer);
    // For example, a count of 25 against a total of 200 gives 0.125; a zero total gives 0 rather
    // than dividing.
    crasher.share = total ? static_cast<double>(crasher.count) / static_cast<double>(total) : 0;
  }
  return crashers;
}

std::optional<SignatureSummary> PostgresStore::Signature(const std::string& signature, const CrashFilter& filter,
                                                         int limit) {
  bool counted = WholeDays(filter);
  SignatureSummary summary;
  summary.signature = signature;
  Pool::Lease db(pool_);
  Params p;
  // This clause filters on received_at and is used for the build split and the report list,
  // including when the day counts supply the rest.
  std::string where = " WHERE signature = " + p.Add(signature) + FilterSql(filter, p, false);
  // The day and version totals come from signature_counts; no matching rows returns nullopt before
  // the reports are read.
  if (counted) {
    // Builds are not counted apart: that split still reads the reports.
    Params c;
    std::string days = " WHERE signature = " + c.Add(signature) + FilterSql(filter, c, true);
    Result groups = db->Exec(std::string("SELECT ") + kDayText +
                                 ", version, sum(reports), min(first_seen), max(last_seen) FROM signature_counts" +
                                 days + " GROUP BY day, version",
                             c);
    for (int row = 0; row < groups.Rows(); ++row) {
      summary.count += groups.Int(row, 2);
      summary.per_day[groups.Text(row, 0)] += groups.Int(row, 2);
      summary.per_version[groups.Text(row, 1)] += groups.Int(row, 2);
      Widen(groups.Int(row, 3), groups.Int(row, 4), &summary.first_seen, &summary.last_seen);
    }
    if (summary.count == 0) return std::nullopt;
  }
  // On the counted path, the constant '', '', 0 and 0 columns keep build_id and count(*) at the
  // same positions as in the full query, so one loop reads both.
  Result groups = db->Exec(counted ? "SELECT '', '', build_id, count(*), 0, 0 FROM reports" + where +
                                         " GROUP BY build_id"
                                   : std::string("SELECT ") + kDayText +
                                         ", version, build_id, count(*), min(received_at), max(received_at)"
                                         " FROM reports" + where + " GROUP BY day, version, build_id",
                           p);
  for (int row = 0; row < groups.Rows(); ++row) {
    int64_t count = groups.Int(row, 3);
    summary.per_build[groups.Text(row, 2)] += count;
    // Counted rows only feed per_build, because the totals, days and versions were already summed
    // from signature_counts.
    if (counted) continue;
    summary.count += count;
    summary.per_day[groups.Text(row, 0)] += count;
    summary.per_version[groups.Text(row, 1)] += count;
    Widen(groups.Int(row, 4), groups.Int(row, 5), &summary.first_seen, &summary.last_seen);
  }
  if (summary.count == 0) return std::nullopt;
  // id DESC breaks ties between reports received in the same second, so paging keeps a stable
  // order.
  std::string sql = std::string("SELECT ") + kBriefColumns + " FROM reports" + where +
                    " ORDER BY received_at DESC, id DESC";
  if (limit > 0) sql += " LIMIT " + p.Add(static_cast<int64_t>(limit));
  Result reports = db->Exec(sql, p);
  for (int row = 0; row < reports.Rows(); ++row) {
    summary.reports.emplace_back();
    ReadBrief(reports, row, &summary.reports.back());
  }
  return summary;
}

// The LEFT JOIN keeps a report that has no ping. The subquery links at most one ping, matched by
// the report's ping id or by its dump hash. An empty id or hash never matches. coalesce prefers
// the linked ping's id.
std::optional<Report> PostgresStore::FindReport(const std::string& crash_id) {
  Params p;
  std::string sql =
      "SELECT r.crash_id, r.product, r.version, r.build_id, r.release_channel, r.signature, r.received_at,"
      " r.status, failure_reason, annotations, comment, email, processed, dump_path, dump_size,"
      " coalesce(p.ping_id, r.ping_id), p.document FROM reports r LEFT JOIN pings p ON p.ping_id = ("
      "   SELECT q.ping_id FROM pings q WHERE (r.ping_id != '' AND q.ping_id = r.ping_id)"
      "   OR (r.dump_sha256 != '' AND q.dump_sha256 = r.dump_sha256) LIMIT 1)"
      " WHERE r.crash_id = " + p.Add(crash_id);
  Pool::Lease db(pool_);
  Result rows = db->Exec(sql, p);
  // An unknown crash id gives nullopt.
  if (rows.Rows() == 0) return std::nullopt;
  Report report;
  // The first eight selected columns follow kBriefColumns, so ReadBrief fills the base fields; the
  // rest are read from position 8 on.
  ReadBrief(rows, 0, &report);
  report.failure_reason = rows.Text(0, 8);
  report.annotations = ParseJson(rows.Text(0, 9));
  report.comment = rows.Text(0, 10);
  report.email = rows.Text(0, 11);
  report.processed = ParseJson(rows.Text(0, 12));
  report.dump_path = rows.Text(0, 13);
  report.dump_size = rows.Int(0, 14);
  report.ping_id = rows.Text(0, 15);
  report.ping = ParseJson(rows.Text(0, 16));
  return report;
}

std::vector<ReportBrief> PostgresStore::Search(const SearchQuery& search) {
  Params p;
  // WHERE true lets FilterSql and the clauses below all start with " AND".
  std::string sql = std::string("SELECT ") + kBriefColumns + " FROM reports WHERE true" +
                    FilterSql(search.filter, p, false);
  if (!search.signature_text.empty())
    sql += " AND signature LIKE " + p.Add(Contains(search.signature_text)) + " ESCAPE '\\'";
  // jsonb_each_text walks the top-level annotation keys; the Email key is skipped, so searching
  // for a value never matches an address.
  if (!search.annotation_value.empty())
    sql += " AND EXISTS (SELECT 1 FROM jsonb_each_text(annotations::jsonb) a WHERE a.key != 'Email'"
           " AND a.value LIKE " + p.Add(Contains(search.annotation_value)) + " ESCAPE '\\')";
  sql += " ORDER BY received_at DESC, id DESC";
  if (search.limit > 0) sql += " LIMIT " + p.Add(static_cast<int64_t>(search.limit));
  // A negative offset is clamped to 0, so the OFFSET clause is always valid.
  sql += " OFFSET " + p.Add(static_cast<int64_t>(std::max(search.offset, 0)));
  Pool::Lease db(pool_);
  Result rows = db->Exec(sql, p);
  std::vector<ReportBrief> briefs(static_cast<size_t>(rows.Rows()));
  for (int row = 0; row < rows.Rows(); ++row) ReadBrief(rows, row, &briefs[static_cast<size_t>(row)]);
  return briefs;
}

}  // namespace wreckyard
