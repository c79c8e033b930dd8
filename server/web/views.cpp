/*
 * Gathers what each page shows from the ReportStore into a view struct that the HTML and JSON
 * renderers both read. Each Gather resets OUT, validates parameters through ReadViewFilter and
 * ReadInt, queries the store, then orders, trims or annotates the results. A returned string is a
 * 400 reason, and nullopt means OUT is filled.
 */
#include "views.h"

#include <algorithm>
#include <map>

namespace wreckyard::web {

namespace {

constexpr int kTopCrashersDefaultDays = 30;
constexpr int kSignatureReports = 100;
constexpr int kNotesPerReport = 3;
// The annotations that tell one report of a crash from another, in the order
// they are worth a place in the list.
const char* const kTellingAnnotations[] = {"OrvCrashReason", "AbortMessage", "StartupCrash",
                                           "ProcessType",    "URL",          "Notes"};

// The product with the most reports and its newest version, where the
// request left them out.
void ApplyDefaultProduct(const std::vector<ProductVersion>& products, ViewFilter* view) {
  // Counts are summed per product across all its versions. Because the map iterates in name order
  // and only a strictly larger count wins, ties go to the alphabetically first product: A with 5+5
  // beats B with 10.
  if (!view->product_given) {
    std::map<std::string, int64_t> per_product;
    for (const ProductVersion& pv : products) per_product[pv.product] += pv.count;
    int64_t best = -1;
    for (const auto& [product, count] : per_product)
      if (count > best) best = count, view->product = product;
  }
  // An empty product, whether given as "any" or absent with no products stored, skips the version
  // lookup. A product with no listed versions keeps the version as read.
  if (!view->version_given && !view->product.empty()) {
    // The store lists each product's newest version first.
    for (const ProductVersion& pv : products)
      if (pv.product == view->product) {
        view->version = pv.version;
        break;
      }
  }
  // ReadViewFilter copied product and version into the filter before these defaults, so they are
  // copied again.
  view->filter.product = view->product;
  view->filter.version = view->version;
}

// Sparklines and charts span the view's range, or the reports' own days.
void DayRange(const CrashFilter& filter, int64_t first_seen, int64_t last_seen, int64_t now, int64_t* first,
              int64_t* last) {
  *first = filter.since ? filter.since : (first_seen ? first_seen : now);
  *last = filter.until ? filter.until : std::max(now, last_seen);
}

// Returns false for an unknown key, which the caller turns into a 400. count and share share
// rank's comparator because ranks are given in descending count order.
bool SortRows(const std::string& sort, std::vector<TopCrashersView::Row>& rows) {
  using Row = TopCrashersView::Row;
  std::map<std::string, bool (*)(const Row&, const Row&)> keys = {
      {"rank", [](const Row& a, const Row& b) { return a.rank < b.rank; }},
      {"signature", [](const Row& a, const Row& b) { return a.crasher.signature < b.crasher.signature; }},
      {"first", [](const Row& a, const Row& b) { return a.crasher.first_seen < b.crasher.first_seen; }},
      {"last", [](const Row& a, const Row& b) { return a.crasher.last_seen < b.crasher.last_seen; }},
      {"versions", [](const Row& a, const Row& b) { return a.crasher.versions.size() < b.crasher.versions.size(); }},
  };
  keys["count"] = keys["rank"];
  keys["share"] = keys["rank"];
  auto it = keys.find(sort);
  if (it == keys.end()) return false;
  // A stable sort keeps rank order among rows with equal keys, such as two signatures first seen
  // on the same day.
  std::stable_sort(rows.begin(), rows.end(), it->second);
  return true;
}

}  // namespace

// The steps run in order: parse and validate, list products, apply the default product, query,
// rank by count, sort, and reverse for desc. The default product must be applied before
// TopCrashers so the query uses it.
std::optional<std::string> GatherTopCrashers(ReportStore& store, const Params& params, int64_t now,
                                             TopCrashersView* out) {
  *out = TopCrashersView();
  if (auto error = ReadViewFilter(params, kTopCrashersDefaultDays, now, &out->view)) return error;
  if (auto error = ReadInt(params, "limit", 1, 1000, 50, &out->limit)) return error;
  std::string sort = Param(params, "sort"), order = Param(params, "order");
  if (!sort.empty()) out->sort = sort;
  if (!order.empty()) out->order = order;
  if (out->order != "asc" && out->order != "desc") return std::string("order must be asc or desc");
  out->products = store.ProductVersions();
  ApplyDefaultProduct(out->products, &out->view);

  std::vector<TopCrasher> crashers = store.TopCrashers(out->view.filter, out->limit);
  // Ranks 1, 2, … follow this count order. Crashers with equal counts keep the store's order.
  std::stable_sort(crashers.begin(), crashers.end(),
                   [](const TopCrasher& a, const TopCrasher& b) { return a.count > b.count; });
  int64_t first_seen = 0, last_seen = 0;
  for (size_t i = 0; i < crashers.size(); ++i) {
    // A first_seen of 0 counts as unset. Over rows with first_seen 100 and 50 the minimum is 50,
    // and last_seen is the maximum. They span the sparklines when the filter has no since or
    // until.
    if (!first_seen || crashers[i].first_seen < first_seen) first_seen = crashers[i].first_seen;
    last_seen = std::max(last_seen, crashers[i].last_seen);
    out->rows.push_back({static_cast<int>(i + 1), std::move(crashers[i])});
  }
  // The sort key is only checked after the store was queried.
  if (!SortRows(out->sort, out->rows))
    return std::string("sort must be one of rank, signature, count, share, first, last, versions");
  // desc reverses the ascending order, so rows with equal sort keys also appear in reverse rank
  // order.
  if (out->order == "desc") std::reverse(out->rows.begin(), out->rows.end());
  DayRange(out->view.filter, first_seen, last_seen, now, &out->first_day, &out->last_day);
  return std::nullopt;
}

// default_days is 0, so a signature covers all time unless the request narrows it. The s length is
// checked before the filter.
std::optional<std::string> GatherSignature(ReportStore& store, const Params& params, int64_t now,
                                           SignatureView* out, bool* found) {
  *out = SignatureView();
  *found = false;
  std::string signature = Param(params, "s");
  if (signature.empty()) return std::string("s (the signature) is missing");
  if (signature.size() > 64 * 1024) return std::string("s is too long");
  if (auto error = ReadViewFilter(params, 0, now, &out->view)) return error;
  std::optional<SignatureSummary> summary = store.Signature(signature, out->view.filter, kSignatureReports);
  // found stays false and no error is returned, so the route answers 404 rather than 400.
  if (!summary) return std::nullopt;
  *found = true;
  out->summary = std::move(*summary);
  for (const ReportBrief& brief : out->summary.reports) {
    Annotations notes;
    // Each of up to kSignatureReports briefs is looked up again. A report that is no longer found
    // still gets an empty entry, which keeps notes index-aligned with summary.reports.
    if (std::optional<Report> report = store.FindReport(brief.crash_id)) {
      for (const char* name : kTellingAnnotations) {
        const Json::Value& value = report->annotations[name];
        // At most kNotesPerReport non-empty string annotations are taken, in kTellingAnnotations
        // order. The Comment is added past that cap, so an entry can hold four.
        if (value.isString() && !value.asString().empty() && notes.size() < kNotesPerReport)
          notes.emplace_back(name, value.asString());
      }
      if (!report->comment.empty()) notes.emplace_back("Comment", report->comment);
    }
    out->notes.push_back(std::move(notes));
  }
  DayRange(out->view.filter, out->summary.first_seen, out->summary.last_seen, now, &out->first_day, &out->last_day);
  return std::nullopt;
}

std::optional<std::string> GatherSearch(ReportStore& store, const Params& params, int64_t now, SearchView* out) {
  *out = SearchView();
  if (auto error = ReadViewFilter(params, 0, now, &out->view)) return error;
  out->query.filter = out->view.filter;
  out->query.signature_text = Param(params, "q");
  out->query.annotation_value = Param(params, "annotation");
  // Both texts are capped at 4096 bytes before the store sees them.
  if (out->query.signature_text.size() > 4096 || out->query.annotation_value.size() > 4096)
    return std::string("the search text is too long");
  int limit = 0, offset = 0;
  if (auto error = ReadInt(params, "limit", 1, 1000, 100, &limit)) return error;
  if (auto error = ReadInt(params, "offset", 0, 100000000, 0, &offset)) return error;
  // One more than shown tells whether another page follows.
  out->query.limit = limit + 1;
  out->query.offset = offset;
  out->results = store.Search(out->query);
  out->query.limit = limit;
  if (out->results.size() > static_cast<size_t>(limit)) {
    out->more = true;
    out->results.resize(static_cast<size_t>(limit));
  }
  return std::nullopt;
}

}  // namespace wreckyard::web
