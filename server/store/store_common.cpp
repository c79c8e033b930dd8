/*
 * Helpers shared by both stores. They order version strings numerically, and store annotations as
 * compact JSON without the Email member. They delete dump files and then fsync their directories,
 * and rank top crashers while keeping the grand total for shares. Other helpers parse day text
 * back to a UTC timestamp, test whether a filter spans whole days, and name a store's queue claims
 * as host, process and nonce. That name lets a later store on the same host tell whether a claim's
 * holder process still exists.
 */
#include "store_common.h"

#include "report_store.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

namespace wreckyard {

// Compares digit runs numerically and every other character by its value. For example, "1.10"
// against "1.9" sees equal runs "1", equal dots, then "10" longer than "9", so it is newer. If one
// string is a prefix of the other, the longer one is newer. Equal strings return false, as
// std::sort needs.
bool VersionNewer(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool digit_a = isdigit(static_cast<unsigned char>(a[i])), digit_b = isdigit(static_cast<unsigned char>(b[j]));
    if (digit_a && digit_b) {
      size_t end_a = i, end_b = j;
      while (end_a < a.size() && isdigit(static_cast<unsigned char>(a[end_a]))) ++end_a;
      while (end_b < b.size() && isdigit(static_cast<unsigned char>(b[end_b]))) ++end_b;
      std::string run_a = a.substr(i, end_a - i), run_b = b.substr(j, end_b - j);
      // Stripping leading zeros makes a run's length its magnitude. An all-zero run becomes empty,
      // so "0" and "00" compare equal.
      run_a.erase(0, std::min(run_a.find_first_not_of('0'), run_a.size()));
      run_b.erase(0, std::min(run_b.find_first_not_of('0'), run_b.size()));
      if (run_a.size() != run_b.size()) return run_a.size() > run_b.size();
      if (run_a != run_b) return run_a > run_b;
      i = end_a;
      j = end_b;
    } else {
      if (a[i] != b[j]) return a[i] > b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i > b.size() - j;
}

std::string AnnotationsWithoutEmail(const std::string& json, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string parse_error;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Anything that parses but is not an object, such as "[1]", is rejected just like broken text.
  if (!reader->parse(json.data(), json.data() + json.size(), &value, &parse_error) || !value.isObject()) {
    *error = "annotations are not a JSON object";
    return {};
  }
  value.removeMember("Email");
  return CompactJson(value);
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  if (text.empty()) return value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  // On a parse error, any partly filled value is dropped in favour of null.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) return Json::Value();
  return value;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

void RemoveDumpFiles(const std::string& data_dir, const std::vector<std::string>& relative_paths) {
  std::vector<std::string> dirs;
  for (const std::string& relative : relative_paths) {
    if (relative.empty()) continue;
    std::string path = data_dir + "/" + relative;
    // A file already missing counts as removed, so its directory is still synced. Other unlink
    // errors leave that path's directory out.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) continue;
    std::string dir = path.substr(0, path.rfind('/'));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) {
    // The fsync of each distinct directory makes the unlinks durable. A directory that fails to
    // open is skipped.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
}

// A zero *first_seen means unset, so the first call always takes `first`. For example, 0 with 100
// gives 100, and then 50 gives 50.
void Widen(int64_t first, int64_t last, int64_t* first_seen, int64_t* last_seen) {
  if (*first_seen == 0 || first < *first_seen) *first_seen = first;
  if (last > *last_seen) *last_seen = last;
}

void SortProductVersions(std::vector<ProductVersion>* versions) {
  std::sort(versions->begin(), versions->end(), [](const ProductVersion& a, const ProductVersion& b) {
    if (a.product != b.product) return a.product < b.product;
    return VersionNewer(a.version, b.version);
  });
}

int64_t KeepTopCrashers(std::vector<TopCrasher>* crashers, int limit) {
  int64_t total = 0;
  for (const TopCrasher& crasher : *crashers) total += crasher.count;
  // A non-positive limit keeps everything. The total is summed before trimming, so shares stay
  // fractions of all reports.
  size_t shown = limit > 0 ? std::min(crashers->size(), static_cast<size_t>(limit)) : crashers->size();
  std::partial_sort(crashers->begin(), crashers->begin() + static_cast<std::ptrdiff_t>(shown), crashers->end(),
                    [](const TopCrasher& a, const TopCrasher& b) {
                      return a.count != b.count ? a.count > b.count : a.signature < b.signature;
                    });
  crashers->resize(shown);
  return total;
}

// The %c catches trailing text: "2025-12-09x" fails the length check, and a fourth matched field
// would fail the count of 3. timegm reads the fields as UTC.
int64_t DayFromText(const std::string& day) {
  struct tm utc {};
  char rest = 0;
  if (day.size() != 10 ||
      sscanf(day.c_str(), "%4d-%2d-%2d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &rest) != 3)
    return 0;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&utc));
}

bool WholeDays(const CrashFilter& filter) {
  // since must fall on a day start (0 does), and until must be 0 or the last second of a day. For
  // example, a day start d with until = d + 86399 passes.
  return DayStart(filter.since) == filter.since && (filter.until == 0 || DayStart(filter.until) == filter.until - 86399);
}

namespace {
std::string HostName() {
  // Passing one byte less than the buffer keeps it NUL-terminated even if the name is truncated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  return host;
}
}  // namespace

std::string NewClaimOwner() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The counter tells apart stores in the same process even if two random values match.
  return HostName() + ":" + std::to_string(getpid()) + ":" + std::to_string(random()) + "-" +
         std::to_string(counter++);
}

// Parses from the right, so everything before the pid is the host and a host name containing
// colons still compares whole. Owners on another host, or with a non-numeric pid, are never
// reported gone. ESRCH from signal 0 means no such process; any other failure counts as alive.
bool ClaimOwnerGone(const std::string& owner, const std::string& mine) {
  size_t last = owner.rfind(':');
  if (last == std::string::npos || last == 0) return false;
  size_t middle = owner.rfind(':', last - 1);
  if (middle == std::string::npos || owner.substr(0, middle) != HostName()) return false;
  std::string pid_text = owner.substr(middle + 1, last - middle - 1);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) return false;
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid == getpid()) return owner != mine;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace wreckyard
