/*
 * Turns the raw query parameters into a ViewFilter. It checks lengths, parses since and until into
 * the CrashFilter's time bounds and turns the days count into a start time, stopping at the first
 * bad value with a reason the route answers with 400. AsParams writes the asked-for values back
 * out for links.
 */
#include "view_params.h"

#include <cerrno>
#include <cstdlib>

namespace wreckyard::web {

namespace {

constexpr size_t kMaxText = 1024;  // longer than any product, version or signature part worth typing
constexpr int64_t kDay = 86400;

bool Has(const Params& params, const char* name) { return params.find(name) != params.end(); }

}  // namespace

std::string Param(const Params& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// OUT is set to FALLBACK before anything else, so an absent or empty value leaves the fallback.
// strtol's errno catches overflow, and the end-pointer tests reject text such as "7x", which stops
// at 'x'. "-1" parses but falls below a min of 0.
std::optional<std::string> ReadInt(const Params& params, const char* name, int min, int max, int fallback,
                                   int* out) {
  *out = fallback;
  if (!Has(params, name)) return std::nullopt;
  std::string text = Param(params, name);
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str() || value < min || value > max)
    return std::string(name) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  *out = static_cast<int>(value);
  return std::nullopt;
}

// since/until take the place of days here, matching ReadViewFilter, which zeroes days whenever
// either is given.
QueryParams ViewFilter::AsParams() const {
  // An empty product or version stays in: it means "any", not the default.
  QueryParams out = {{"product", product}, {"version", version}};
  if (!channel.empty()) out.emplace_back("channel", channel);
  if (!since.empty() || !until.empty()) {
    if (!since.empty()) out.emplace_back("since", since);
    if (!until.empty()) out.emplace_back("until", until);
  } else {
    out.emplace_back("days", std::to_string(days));
  }
  return out;
}

std::optional<std::string> ReadViewFilter(const Params& params, int default_days, int64_t now, ViewFilter* out) {
  *out = ViewFilter();
  // All six lengths are checked before any parsing, so a 1025-character value is reported even
  // when another parameter is also malformed.
  for (const char* name : {"product", "version", "channel", "since", "until", "days"})
    if (Param(params, name).size() > kMaxText) return std::string(name) + " is too long";
  out->product = Param(params, "product");
  out->version = Param(params, "version");
  out->channel = Param(params, "channel");
  // Has, not Param: "product=" keeps product_given true, so ApplyDefaultProduct leaves the empty
  // "any" product alone.
  out->product_given = Has(params, "product");
  out->version_given = Has(params, "version");
  out->filter.product = out->product;
  out->filter.version = out->version;
  out->filter.release_channel = out->channel;
  out->since = Param(params, "since");
  out->until = Param(params, "until");
  if (!out->since.empty() && !ParseDay(out->since, &out->filter.since))
    return std::string("since must be a day written YYYY-MM-DD");
  if (!out->until.empty()) {
    if (!ParseDay(out->until, &out->filter.until)) return std::string("until must be a day written YYYY-MM-DD");
    // For until 2026-12-01 the bound becomes that midnight + 86399, so the same day as since and
    // until spans 86399 seconds.
    out->filter.until += kDay - 1;  // the whole last day
  }
  // A bound of 0 counts as unset, so the order test only runs when both are set.
  if (out->filter.since && out->filter.until && out->filter.since > out->filter.until)
    return std::string("since is after until");
  // days is parsed even when since/until are given, so a bad days value is still a 400.
  if (auto error = ReadInt(params, "days", 0, 36500, default_days, &out->days)) return error;
  // With since/until, days is 0. Otherwise, with now = 1765238400 + 5000 and days 30, midnight
  // 1765238400 minus 29 days becomes since, and until stays 0 (open). days 0 leaves since 0, all
  // time.
  if (!out->since.empty() || !out->until.empty()) {
    out->days = 0;
  } else if (out->days > 0) {
    // Today counts as one of the days.
    out->filter.since = (now - now % kDay) - static_cast<int64_t>(out->days - 1) * kDay;
  }
  return std::nullopt;
}

}  // namespace wreckyard::web
