// The query parameters pages and their JSON twins share: which reports a
// view covers, how it is sorted, how many rows. A bad value is an error the
// route answers with 400; a missing one takes the view's default.
#pragma once

#include "html.h"
#include "store/report_store.h"

#include <map>
#include <optional>
#include <string>

namespace wreckyard::web {

using Params = std::multimap<std::string, std::string>;  // as the HTTP layer parses them

struct ViewFilter {
  CrashFilter filter;
  // As asked for (the form shows them again, links carry them on).
  std::string product, version, channel, since, until;
  int days = 0;  // the last DAYS days (up to today) when since/until are not given; 0: all time
  bool product_given = false, version_given = false;  // absent and empty differ: empty means "any"
  QueryParams AsParams() const;
};

// Reads product, version, channel, days, since, until. DEFAULT_DAYS applies
// when neither days nor since/until is given. NOW is the current time.
// Returns an error reason, or nullopt.
std::optional<std::string> ReadViewFilter(const Params& params, int default_days, int64_t now, ViewFilter* out);

// An integer parameter in [min, max], FALLBACK when absent.
std::optional<std::string> ReadInt(const Params& params, const char* name, int min, int max, int fallback,
                                   int* out);

// The parameter's value, or "" when absent.
std::string Param(const Params& params, const char* name);

}  // namespace wreckyard::web
