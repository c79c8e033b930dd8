// What each page shows, gathered from the store once and then rendered
// twice: as HTML (pages.h) and as JSON (api_json.h), so the two never differ.
#pragma once

#include "store/report_store.h"
#include "view_params.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wreckyard::web {

using Annotations = std::vector<std::pair<std::string, std::string>>;

struct TopCrashersView {
  ViewFilter view;
  std::vector<ProductVersion> products;  // for the form's choices
  struct Row {
    int rank = 0;  // by count, whatever the sort
    TopCrasher crasher;
  };
  std::vector<Row> rows;
  std::string sort = "rank", order = "asc";
  int limit = 50;
  int64_t first_day = 0, last_day = 0;  // what the sparklines span
};

struct SignatureView {
  ViewFilter view;
  SignatureSummary summary;
  std::vector<Annotations> notes;  // beside summary.reports: a few annotations of each
  int64_t first_day = 0, last_day = 0;
};

struct SearchView {
  ViewFilter view;
  SearchQuery query;
  std::vector<ReportBrief> results;
  bool more = false;  // another page follows
};

struct ReportView {
  Report report;
  bool authorized = false;  // the request carried a known token: e-mail and dump shown
};

// Each returns an error for a 400 answer, or nullopt with OUT filled. NOW is
// the current time.
std::optional<std::string> GatherTopCrashers(ReportStore& store, const Params& params, int64_t now,
                                             TopCrashersView* out);
// Also false in FOUND when no report has the signature.
std::optional<std::string> GatherSignature(ReportStore& store, const Params& params, int64_t now,
                                           SignatureView* out, bool* found);
std::optional<std::string> GatherSearch(ReportStore& store, const Params& params, int64_t now, SearchView* out);

}  // namespace wreckyard::web
