// One signature: when it happens, on which versions and builds, and its reports.
#include "html.h"
#include "page_parts.h"
#include "pages.h"
#include "svg_chart.h"

namespace wreckyard::web {

namespace {

// Writes one row per map entry, in the map's key order. An empty key shows as "(none)", and the
// heading and every name are escaped.
std::string CountTable(const char* heading, const std::map<std::string, int64_t>& counts) {
  std::string out = "<table class=\"counts\"><thead><tr><th>" + Escape(heading) +
                    "</th><th>Reports</th></tr></thead><tbody>";
  for (const auto& [name, count] : counts)
    out += "<tr><td>" + Escape(name.empty() ? "(none)" : name) + "</td><td class=\"num\">" + std::to_string(count) +
           "</td></tr>";
  return out + "</tbody></table>";
}

}  // namespace

// The signature goes first as s, followed by the view filter's parameters. SignaturePage puts /api
// in front of the result to make its JSON link.
std::string SignatureHref(const std::string& signature, const ViewFilter& view) {
  QueryParams params = {{"s", signature}};
  for (auto& param : view.AsParams()) params.push_back(param);
  return "/signature" + QueryString(params);
}

std::string SignaturePage(const SignatureView& view) {
  const SignatureSummary& s = view.summary;
  std::string body = "<h1>Signature</h1><p class=\"signature\"><code>" + Escape(s.signature) + "</code></p>";
  body += "<p class=\"caption\">" + std::to_string(s.count) + " report" + (s.count == 1 ? "" : "s") +
          ", first " + Escape(FormatTime(s.first_seen)) + ", last " + Escape(FormatTime(s.last_seen)) + "</p>";
  // The signature travels as a hidden field, so submitting a changed filter stays on the same
  // signature.
  body += "<form class=\"filter\" method=\"get\" action=\"/signature\"><input type=\"hidden\" name=\"s\" value=\"" +
          Escape(s.signature) + "\">" + FilterFields(view.view, {}) + "<button type=\"submit\">Show</button></form>";
  // FillDays gives zero to the days between first_day and last_day that have no entry, so the
  // chart shows quiet days as gaps.
  body += "<h2>Reports per day</h2>" + DayBarChart(FillDays(s.per_day, view.first_day, view.last_day));
  body += "<div class=\"side-by-side\"><section><h2>Per version</h2>" + CountTable("Version", s.per_version) +
          "</section><section><h2>Per build</h2>" + CountTable("Build", s.per_build) + "</section></div>";
  std::vector<std::string> notes;
  // Each entry of view.notes becomes one extra cell, handed to ReportTable together with
  // s.reports. A value longer than 120 bytes is cut to 120 and a marker is appended.
  for (const Annotations& list : view.notes) {
    std::string cell;
    for (const auto& [name, value] : list)
      cell += "<span class=\"note\"><b>" + Escape(name) + "</b> " +
              Escape(value.size() > 120 ? value.substr(0, 120) + "\xE2\x80\xA6" : value) + "</span> ";
    notes.push_back(cell);
  }
  body += "<h2>Reports</h2>" + ReportTable(s.reports, view.view, false, notes, "Annotations");
  body += "<p class=\"twin\">" + Link("/api" + SignatureHref(s.signature, view.view), "This view as JSON") + "</p>";
  return Document("Signature " + s.signature, body);
}

}  // namespace wreckyard::web
