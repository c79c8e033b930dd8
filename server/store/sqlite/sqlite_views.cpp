// The read side: what the pages and their JSON twins show.
#include "sqlite/sqlite_store.h"
#include "sqlite/store_internal.h"
#include "store_common.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

namespace wreckyard {

using sqlite::Statement;
using sqlite::Where;

namespace sqlite {

// Each non-empty field adds one AND condition and pushes its argument in the same order, so BindTo
// can bind them by position. since and until are inclusive bounds on received_at, and a zero bound
// adds no condition.
Where& Where::AddFilter(const CrashFilter& filter) {
  if (!filter.product.empty()) Add("product = ?", filter.product);
  if (!filter.version.empty()) Add("version = ?", filter.version);
  if (!filter.release_channel.empty()) Add("release_channel = ?", filter.release_channel);
  if (filter.since) Add("received_at >= ?", filter.since);
  if (filter.until) Add("received_at <= ?", filter.until);
  return *this;
}

// Works like AddFilter, but each time bound is turned by UtcDay into a day and compared with the
// day column. A bound in the middle of a day therefore takes in that whole day. Both callers here
// use it only when WholeDays holds.
Where& Where::AddDayFilter(const CrashFilter& filter) {
  if (!filter.product.empty()) Add("product = ?", filter.product);
  if (!filter.version.empty()) Add("version = ?", filter.version);
  if (!filter.release_channel.empty()) Add("release_channel = ?", filter.release_channel);
  if (filter.since) Add("day >= ?", UtcDay(filter.since));
  if (filter.until) Add("day <= ?", UtcDay(filter.until));
  return *this;
}

// The SQL holds plain `?` placeholders, so arguments bind in insertion order from 1. With two
// arguments it binds 1 and 2 and returns 3, which callers use for the LIMIT or OFFSET placed after
// the WHERE.
int Where::BindTo(Statement& statement) const {
  int index = 1;
  for (const Arg& arg : args_) {
    if (const auto* text = std::get_if<std::string>(&arg))
      statement.Bind(index++, *text);
    else
      statement.Bind(index++, std::get<int64_t>(arg));
  }
  return index;
}

// Escapes LIKE's own characters and the escape character itself with a backslash, then wraps the
// text in %. For example, "50%_off" becomes "%50\%\_off%". The query must say ESCAPE '\' for this
// to match literally.
std::string ContainsPattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

}  // namespace sqlite

namespace {

// ReadBrief reads these columns by index 0 to 7, so their order here must stay in step with it.
const char kBriefColumns[] = "crash_id, product, version, build_id, release_channel, signature, received_at, status";

// 1 means processed and 2 means failed; any other value, 0 included, reads as received.
ReportStatus StatusFromInt(int64_t value) {
  return value == 1 ? ReportStatus::Processed : value == 2 ? ReportStatus::Failed : ReportStatus::Received;
}

// FindReport selects its first eight columns in this same order, so it can use this function too.
void ReadBrief(const Statement& row, ReportBrief* brief) {
  brief->crash_id = row.Text(0);
  brief->product = row.Text(1);
  brief->version = row.Text(2);
  brief->build_id = row.Text(3);
  brief->release_channel = row.Text(4);
  brief->signature = row.Text(5);
  brief->received_at = row.Int(6);
  brief->status = StatusFromInt(row.Int(7));
}

}  // namespace

// A reads version's newest report comes from a correlated max() over reports. The final order is
// set by SortProductVersions, not by SQL, because versions must compare numerically.
std::vector<ProductVersion> SqliteStore::ProductVersions() {
  ReadLease db(*this);
  // The counts are kept at write time; the newest report is one index seek each.
  Statement query(*db,
                  "SELECT product, version, reports, (SELECT max(received_at) FROM reports r"
                  " WHERE r.product = p.product AND r.version = p.version) FROM product_versions p");
  std::vector<ProductVersion> versions;
  while (query.Step()) versions.push_back({query.Text(0), query.Text(1), query.Int(2), query.Int(3)});
  SortProductVersions(&versions);
  return versions;
}

// Answers only the default view: the filter must ask for exactly the window that begins on the
// first day CurrentWindow gives for the current time. Any other range returns false and the caller
// recounts. The total comes from the version's row, or 0 if it has none. Rows come out already
// ranked, so no KeepTopCrashers step is needed.
bool SqliteStore::WindowTopCrashers(const CrashFilter& filter, int limit, std::vector<TopCrasher>* crashers,
                                    int64_t* total) {
  if (filter.since == 0 || !CoversWindow(filter, filter.since) ||
      CurrentWindow(static_cast<int64_t>(time(nullptr))) != filter.since)
    return false;
  ReadLease db(*this);
  Statement sum(*db, "SELECT reports FROM window_version_totals WHERE product = ?1 AND version = ?2");
  sum.Bind(1, filter.product).Bind(2, filter.version);
  *total = sum.Step() ? sum.Int(0) : 0;
  Statement top(*db, "SELECT signature, reports FROM window_totals WHERE product = ?1 AND version = ?2"
                     " ORDER BY reports DESC, signature LIMIT ?3");
  // A non-positive limit binds -1, which SQLite's LIMIT treats as no limit.
  top.Bind(1, filter.product).Bind(2, filter.version).Bind(3, static_cast<int64_t>(limit > 0 ? limit : -1));
  while (top.Step()) {
    crashers->emplace_back();
    crashers->back().signature = top.Text(0);
    crashers->back().count = top.Int(1);
  }
  return true;
}

std::vector<TopCrasher> SqliteStore::TopCrashers(const CrashFilter& filter, int limit) {
  // Whole days (every view the pages offer) read the per-day counts; any
  // other range counts the reports themselves, from reports_signature alone.
  bool counted = WholeDays(filter);
  std::vector<TopCrasher> crashers;
  int64_t total = 0;
  // Two steps: the count of every signature (the share needs them all),
  // then the details of the shown ones. The default view's counts are kept
  // ranked already.
  if (!WindowTopCrashers(filter, limit, &crashers, &total)) {
    // Unprocessed reports have an empty signature and are left out of the ranking and the total.
    // KeepTopCrashers trims the list to the limit but returns the sum over all signatures. For
    // example, 3 reports of one signature and 1 of another give a share of 0.75.
    Where where;
    where.Add("signature != ''");
    if (counted) where.AddDayFilter(filter); else where.AddFilter(filter);
    ReadLease db(*this);
    Statement counts(*db, counted ? "SELECT signature, sum(reports) FROM signature_counts" + where.sql() +
                                        " GROUP BY signature"
                                  : "SELECT signature, count(*) FROM reports" + where.sql() + " GROUP BY signature");
    where.BindTo(counts);
    while (counts.Step()) {
      crashers.emplace_back();
      crashers.back().signature = counts.Text(0);
      crashers.back().count = counts.Int(1);
    }
    total = KeepTopCrashers(&crashers, limit);
  }
  ReadLease db(*this);

  // The signature condition comes first with a placeholder argument, so it binds at index 1. Each
  // crasher rebinds every argument and then overwrites index 1 with its own signature.
  Where one;
  one.Add("signature = ?", std::string());
  if (counted) one.AddDayFilter(filter); else one.AddFilter(filter);
  // `day` is written as the UTC day of received_at, which reports_signature
  // holds: the start of that day (floored, before 1970 too) stands in for it.
  Statement details(*db, counted ? "SELECT day, version, sum(reports), min(first_seen), max(last_seen)"
                                   " FROM signature_counts" + one.sql() + " GROUP BY day, version"
                                 : "SELECT received_at - (received_at % 86400 + 86400) % 86400 AS day_start,"
                                   " version, count(*), min(received_at), max(received_at) FROM reports" +
                                       one.sql() + " GROUP BY day_start, version");
  for (TopCrasher& crasher : crashers) {
    // Reset lets one prepared statement serve every crasher; the loop rebinds after each reset.
    details.Reset();
    one.BindTo(details);
    details.Bind(1, crasher.signature);
    std::set<std::string> versions;
    while (details.Step()) {
      // Rows are grouped by day and version, so the counts for the same day add up across
      // versions.
      crasher.per_day[counted ? details.Text(0) : UtcDay(details.Int(0))] += details.Int(2);
      versions.insert(details.Text(1));
      Widen(details.Int(3), details.Int(4), &crasher.first_seen, &crasher.last_seen);
    }
    crasher.versions.assign(versions.begin(), versions.end());
    std::sort(crasher.versions.begin(), crasher.versions.end(), VersionNewer);
    // A zero total gives a share of 0 rather than a division by zero.
    crasher.share = total ? static_cast<double>(crasher.count) / static_cast<double>(total) : 0;
  }
  return crashers;
}

// For whole-day ranges, count, per_day, per_version and the seen range come from signature_counts,
// and only the per-build split reads reports. Other ranges read everything from reports in one
// grouped query. The newest `limit` reports follow in either case.
std::optional<SignatureSummary> SqliteStore::Signature(const std::string& signature, const CrashFilter& filter,
                                                       int limit) {
  Where where;
  where.Add("signature = ?", signature).AddFilter(filter);
  ReadLease db(*this);
  SignatureSummary summary;
  summary.signature = signature;
  bool counted = WholeDays(filter);
  if (counted) {
    // The trends from the counts; builds are not counted apart, so the
    // per-build split still reads this signature's reports.
    Where days;
    days.Add("signature = ?", signature).AddDayFilter(filter);
    Statement groups(*db, "SELECT day, version, sum(reports), min(first_seen), max(last_seen) FROM signature_counts" +
                              days.sql() + " GROUP BY day, version");
    days.BindTo(groups);
    while (groups.Step()) {
      summary.count += groups.Int(2);
      summary.per_day[groups.Text(0)] += groups.Int(2);
      summary.per_version[groups.Text(1)] += groups.Int(2);
      Widen(groups.Int(3), groups.Int(4), &summary.first_seen, &summary.last_seen);
    }
    if (summary.count == 0) return std::nullopt;
  }
  // The placeholder columns keep the column indexes the same in both branches. The loop then skips
  // everything but per_build when the counts already supplied the rest.
  Statement groups(*db, counted ? "SELECT '', '', build_id, count(*), 0, 0 FROM reports" + where.sql() +
                                      " GROUP BY build_id"
                                : "SELECT day, version, build_id, count(*), min(received_at), max(received_at)"
                                  " FROM reports" + where.sql() + " GROUP BY day, version, build_id");
  where.BindTo(groups);
  while (groups.Step()) {
    int64_t count = groups.Int(3);
    summary.per_build[groups.Text(2)] += count;
    if (counted) continue;
    summary.count += count;
    summary.per_day[groups.Text(0)] += count;
    summary.per_version[groups.Text(1)] += count;
    Widen(groups.Int(4), groups.Int(5), &summary.first_seen, &summary.last_seen);
  }
  if (summary.count == 0) return std::nullopt;
  Statement reports(*db, std::string("SELECT ") + kBriefColumns + " FROM reports" + where.sql() +
                             " ORDER BY received_at DESC, id DESC LIMIT ?");
  // The LIMIT placeholder comes after every WHERE argument, at the index BindTo returns.
  reports.Bind(where.BindTo(reports), static_cast<int64_t>(limit > 0 ? limit : -1));
  while (reports.Step()) {
    summary.reports.emplace_back();
    ReadBrief(reports, &summary.reports.back());
  }
  return summary;
}

std::optional<Report> SqliteStore::FindReport(const std::string& crash_id) {
  ReadLease db(*this);
  // A ping is matched either by the report's own ping_id or by the same dump_sha256, with empty
  // values never matching. LIMIT 1 keeps one row per report. With no match the ping columns are
  // NULL, and coalesce falls back to the report's ping_id.
  Statement query(*db,
                  "SELECT r.crash_id, r.product, r.version, r.build_id, r.release_channel, r.signature, r.received_at,"
                  " r.status, failure_reason, annotations, comment, email, processed, dump_path, dump_size,"
                  " coalesce(p.ping_id, r.ping_id), p.document FROM reports r LEFT JOIN pings p ON p.ping_id = ("
                  "   SELECT q.ping_id FROM pings q WHERE (r.ping_id != '' AND q.ping_id = r.ping_id)"
                  "   OR (r.dump_sha256 != '' AND q.dump_sha256 = r.dump_sha256) LIMIT 1)"
                  " WHERE r.crash_id = ?");
  query.Bind(1, crash_id);
  if (!query.Step()) return std::nullopt;
  Report report;
  ReadBrief(query, &report);
  // Columns 8 to 16 follow the eight brief columns read above.
  report.failure_reason = query.Text(8);
  report.annotations = ParseJson(query.Text(9));
  report.comment = query.Text(10);
  report.email = query.Text(11);
  report.processed = ParseJson(query.Text(12));
  report.dump_path = query.Text(13);
  report.dump_size = query.Int(14);
  report.ping_id = query.Text(15);
  report.ping = ParseJson(query.Text(16));
  return report;
}

std::vector<ReportBrief> SqliteStore::Search(const SearchQuery& search) {
  Where where;
  where.AddFilter(search.filter);
  if (!search.signature_text.empty())
    where.Add("signature LIKE ? ESCAPE '\\'", sqlite::ContainsPattern(search.signature_text));
  // json_each walks the top-level annotation keys and skips Email. For example, the value "%_o"
  // becomes "%\%\_o%" and matches "50%_off", while "%o" matches nothing.
  if (!search.annotation_value.empty())
    where.Add("EXISTS (SELECT 1 FROM json_each(reports.annotations) a WHERE a.key != 'Email'"
              " AND a.value LIKE ? ESCAPE '\\')",
              sqlite::ContainsPattern(search.annotation_value));
  ReadLease db(*this);
  // id breaks ties between equal received_at values, so paging with OFFSET stays stable.
  Statement query(*db, std::string("SELECT ") + kBriefColumns + " FROM reports" + where.sql() +
                           " ORDER BY received_at DESC, id DESC LIMIT ? OFFSET ?");
  int next = where.BindTo(query);
  query.Bind(next, static_cast<int64_t>(search.limit > 0 ? search.limit : -1));
  // A negative offset is clamped to 0.
  query.Bind(next + 1, static_cast<int64_t>(std::max(search.offset, 0)));
  std::vector<ReportBrief> briefs;
  while (query.Step()) {
    briefs.emplace_back();
    ReadBrief(query, &briefs.back());
  }
  return briefs;
}

}  // namespace wreckyard
