/*
 * Turns the views the pages render into jsoncpp documents for the API, and writes those documents
 * out as compact text. The anonymous helpers keep shared parts alike across every document: Filter
 * for the active filter, Brief for one report's summary and Counts for per-key tallies. All times
 * go through FormatIsoTime, and all links go through ReportHref or SignatureHref, the same
 * builders the HTML pages use. ReportJson adds the e-mail address and the dump link only when the
 * view is authorized.
 */
#include "api_json.h"

#include "html.h"
#include "pages.h"

namespace wreckyard::web {

namespace {

// Each map key becomes one member holding its count. For example {"1.0": 3, "1.1": 5} becomes
// {"1.0":3,"1.1":5}. The Json::Int64 cast keeps the count a 64-bit integer.
Json::Value Counts(const std::map<std::string, int64_t>& counts) {
  Json::Value out(Json::objectValue);
  for (const auto& [name, count] : counts) out[name] = Json::Int64(count);
  return out;
}

Json::Value Filter(const ViewFilter& view) {
  Json::Value out(Json::objectValue);
  out["product"] = view.product;
  out["version"] = view.version;
  out["channel"] = view.channel;
  // A since or until of 0 means no bound. It is written as JSON null rather than as the time 0
  // formatted as a date.
  out["since"] = view.filter.since ? Json::Value(FormatIsoTime(view.filter.since)) : Json::Value();
  out["until"] = view.filter.until ? Json::Value(FormatIsoTime(view.filter.until)) : Json::Value();
  return out;
}

// Shared by SignatureJson, ReportJson and SearchJson, so a report's summary fields have the same
// names and formats in each.
Json::Value Brief(const ReportBrief& r) {
  Json::Value out(Json::objectValue);
  out["crash_id"] = r.crash_id;
  out["url"] = ReportHref(r.crash_id);
  out["product"] = r.product;
  out["version"] = r.version;
  out["build_id"] = r.build_id;
  out["release_channel"] = r.release_channel;
  out["signature"] = r.signature;
  out["received_at"] = FormatIsoTime(r.received_at);
  out["status"] = StatusName(r.status);
  return out;
}

}  // namespace

Json::Value TopCrashersJson(const TopCrashersView& view) {
  Json::Value out(Json::objectValue);
  out["filter"] = Filter(view.view);
  out["sort"] = view.sort;
  out["order"] = view.order;
  Json::Value rows(Json::arrayValue);
  for (const TopCrashersView::Row& row : view.rows) {
    const TopCrasher& c = row.crasher;
    Json::Value r(Json::objectValue);
    // The rank comes from the row, not from its position in the array.
    r["rank"] = row.rank;
    r["signature"] = c.signature;
    // The link is built from the signature and the current filter.
    r["url"] = SignatureHref(c.signature, view.view);
    r["count"] = Json::Int64(c.count);
    r["share"] = c.share;
    r["first_seen"] = FormatIsoTime(c.first_seen);
    r["last_seen"] = FormatIsoTime(c.last_seen);
    Json::Value versions(Json::arrayValue);
    for (const std::string& v : c.versions) versions.append(v);
    r["versions"] = versions;
    r["per_day"] = Counts(c.per_day);
    rows.append(r);
  }
  out["crashers"] = rows;
  // The known product and version pairs, each with its count and the last time it was seen.
  Json::Value products(Json::arrayValue);
  for (const ProductVersion& pv : view.products) {
    Json::Value p(Json::objectValue);
    p["product"] = pv.product;
    p["version"] = pv.version;
    p["count"] = Json::Int64(pv.count);
    p["last_seen"] = FormatIsoTime(pv.last_seen);
    products.append(p);
  }
  out["products"] = products;
  return out;
}

Json::Value SignatureJson(const SignatureView& view) {
  const SignatureSummary& s = view.summary;
  Json::Value out(Json::objectValue);
  out["signature"] = s.signature;
  out["filter"] = Filter(view.view);
  out["count"] = Json::Int64(s.count);
  out["first_seen"] = FormatIsoTime(s.first_seen);
  out["last_seen"] = FormatIsoTime(s.last_seen);
  out["per_day"] = Counts(s.per_day);
  out["per_version"] = Counts(s.per_version);
  out["per_build"] = Counts(s.per_build);
  Json::Value reports(Json::arrayValue);
  // An index loop, because view.notes runs parallel to s.reports.
  for (size_t i = 0; i < s.reports.size(); ++i) {
    Json::Value r = Brief(s.reports[i]);
    Json::Value notes(Json::objectValue);
    // Notes may be shorter than the reports. A report with no matching entry gets an empty
    // annotations object.
    if (i < view.notes.size())
      for (const auto& [name, value] : view.notes[i]) notes[name] = value;
    r["annotations"] = notes;
    reports.append(r);
  }
  out["reports"] = reports;
  return out;
}

Json::Value ReportJson(const ReportView& view) {
  const Report& r = view.report;
  // Starts from Brief so the summary fields match the other documents, then adds the full report's
  // fields.
  Json::Value out = Brief(r);
  out["failure_reason"] = r.failure_reason;
  out["annotations"] = r.annotations;
  out["comment"] = r.comment;
  out["processed"] = r.processed;
  out["ping_id"] = r.ping_id;
  out["ping"] = r.ping;
  out["dump_size"] = Json::Int64(r.dump_size);
  // Everyone learns whether a dump is kept, but not where it lies.
  out["dump_kept"] = !r.dump_path.empty();
  // Only a token holder learns how to reach the user and their memory.
  if (view.authorized) {
    out["email"] = r.email;
    // The dump URL appears only when a dump is kept, and only inside the authorized branch.
    if (!r.dump_path.empty()) out["dump_url"] = ReportHref(r.crash_id) + "/dump";
  }
  return out;
}

Json::Value SearchJson(const SearchView& view) {
  Json::Value out(Json::objectValue);
  out["filter"] = Filter(view.view);
  out["signature_text"] = view.query.signature_text;
  out["annotation_value"] = view.query.annotation_value;
  out["offset"] = view.query.offset;
  out["limit"] = view.query.limit;
  // Offset and limit echo the query, and more is copied from the view.
  out["more"] = view.more;
  Json::Value results(Json::arrayValue);
  for (const ReportBrief& r : view.results) results.append(Brief(r));
  out["results"] = results;
  return out;
}

// The body of an API error: the HTTP status repeated inside the document, plus the message.
Json::Value ErrorJson(int status, const std::string& message) {
  Json::Value out(Json::objectValue);
  out["status"] = status;
  out["error"] = message;
  return out;
}

// Empty indentation gives a single-line document. The trailing newline ends the response text.
std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value) + "\n";
}

}  // namespace wreckyard::web
