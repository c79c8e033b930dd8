// What both stores do the same way, whatever the database: the stored form
// of annotations, removing a report's files, ordering versions, and who
// holds a claim on the queue.
#pragma once

#include "report_store.h"

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace wreckyard {

// Newest first: numeric runs compare as numbers ("1.10" after "1.9").
bool VersionNewer(const std::string& a, const std::string& b);

// The annotations as kept: the e-mail address lives only in its own column.
// Sets *error (and returns "") when they are not one JSON object.
std::string AnnotationsWithoutEmail(const std::string& json, std::string* error);

// Parsed JSON, or null for empty or broken text.
Json::Value ParseJson(const std::string& text);
std::string CompactJson(const Json::Value& value);

// Deletes DATA_DIR/relative for each path ("" skipped), then makes the
// removals durable before a row may say the files are gone.
void RemoveDumpFiles(const std::string& data_dir, const std::vector<std::string>& relative_paths);

// Widens [*first_seen, *last_seen] (0: not set yet) to cover [first, last].
void Widen(int64_t first, int64_t last, int64_t* first_seen, int64_t* last_seen);

// The start of the UTC day holding `unix_seconds` (before 1970 too).
inline int64_t DayStart(int64_t unix_seconds) { return unix_seconds - ((unix_seconds % 86400) + 86400) % 86400; }

// True when the filter's time range is made of whole UTC days, so the
// per-day counts answer it exactly.
bool WholeDays(const CrashFilter& filter);

// "YYYY-MM-DD" back to the start of that UTC day; 0 for anything else.
int64_t DayFromText(const std::string& day);

// The rolling window the default top-crashers view covers and the stores
// keep totals for: the last 30 UTC days, today included.
constexpr int kWindowDays = 30;
inline int64_t WindowFirstDay(int64_t now) { return DayStart(now) - (kWindowDays - 1) * int64_t{86400}; }
// True when the filter asks for one product's version, any channel, from the
// whole day `first_day` on with no end: what the window totals answer.
inline bool CoversWindow(const CrashFilter& filter, int64_t first_day) {
  return !filter.product.empty() && !filter.version.empty() && filter.release_channel.empty() &&
         filter.until == 0 && filter.since == first_day;
}

// The window totals' first day as a store last read it, so that only the
// first read after the date changes goes to the database.
class KnownWindow {
 public:
  // The start of the day the totals begin with when that covers the window
  // starting at `first`; 0 when they must be read (and maybe moved).
  int64_t Covering(int64_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ >= first ? first_ : 0;
  }
  // Notes the first day read ("YYYY-MM-DD") and returns its start.
  int64_t Note(const std::string& day) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = DayFromText(day);
    return first_;
  }

 private:
  std::mutex mutex_;
  int64_t first_ = 0;
};

// Products by name, each one's versions newest first.
void SortProductVersions(std::vector<ProductVersion>* versions);
// Keeps the `limit` (0: all) most frequent, ties by name; returns the count
// of them all, which the shares are of.
int64_t KeepTopCrashers(std::vector<TopCrasher>* crashers, int limit);

// A claim names its holder as "HOST:PID:NONCE", one per opened store.
std::string NewClaimOwner();
// True when `owner` is a store of this machine that no longer runs: its
// process is gone, or it is an earlier store of this very process.
bool ClaimOwnerGone(const std::string& owner, const std::string& mine);

}  // namespace wreckyard
