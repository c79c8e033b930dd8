/*
 * Builds HTML fragments that several pages share: the filter form's inputs, a status badge and a
 * table of report summaries. Values that come from reports pass through Escape, or through Link,
 * which escapes both the href and the text. The extra cells handed to ReportTable are inserted
 * without escaping, since the caller supplies them as HTML.
 */
#include "page_parts.h"

#include "html.h"
#include "pages.h"

#include <set>

namespace wreckyard::web {

// The label and value are escaped. Type and name are inserted raw, so they must be literals from
// the code.
std::string TextField(const char* label, const char* name, const std::string& value, const char* type) {
  return "<label>" + Escape(label) + " <input type=\"" + std::string(type) + "\" name=\"" + std::string(name) +
         "\" value=\"" + Escape(value) + "\"></label> ";
}

namespace {

std::string Option(const std::string& value, const std::string& text, bool selected) {
  return "<option value=\"" + Escape(value) + "\"" + (selected ? " selected" : "") + ">" + Escape(text) +
         "</option>";
}

}  // namespace

// A std::set sorts and removes duplicates. Products list every known name, while versions list
// only those of the chosen product, or all versions when no product is chosen.
std::string FilterFields(const ViewFilter& view, const std::vector<ProductVersion>& products) {
  std::set<std::string> product_names, versions;
  for (const ProductVersion& pv : products) {
    product_names.insert(pv.product);
    if (view.product.empty() || pv.product == view.product) versions.insert(pv.version);
  }
  // The current product and version are added even if unknown, so a choice taken from the URL
  // still shows as selected. The empty value is skipped below because the "any" option covers it.
  product_names.insert(view.product);
  versions.insert(view.version);
  std::string out = "<label>Product <select name=\"product\">" + Option("", "any", view.product.empty());
  for (const std::string& p : product_names)
    if (!p.empty()) out += Option(p, p, p == view.product);
  out += "</select></label> <label>Version <select name=\"version\">" + Option("", "any", view.version.empty());
  for (const std::string& v : versions)
    if (!v.empty()) out += Option(v, v, v == view.version);
  out += "</select></label> " + TextField("Channel", "channel", view.channel);
  out += "<label>Range <select name=\"days\">";
  // 0 means all time. A preset is marked selected only when no explicit since or until is set; for
  // example, days=7 with a since date selects none.
  for (int days : {1, 7, 14, 30, 90, 365, 0})
    out += Option(std::to_string(days), days == 0 ? "all time" : "last " + std::to_string(days) + " days",
                  days == view.days && view.since.empty() && view.until.empty());
  out += "</select></label> " + TextField("or from", "since", view.since, "date") +
         TextField("to", "until", view.until, "date");
  return out;
}

// The status name serves both as a CSS class and as the text.
std::string StatusBadge(ReportStatus status) {
  std::string name = StatusName(status);
  return "<span class=\"status " + name + "\">" + name + "</span>";
}

std::string ReportTable(const std::vector<ReportBrief>& reports, const ViewFilter& view, bool with_signature,
                        const std::vector<std::string>& extra, const char* extra_heading) {
  // An empty list gives a paragraph instead of a table.
  if (reports.empty()) return "<p class=\"empty\">No reports.</p>";
  std::string out = "<table class=\"reports\"><thead><tr><th>Received</th><th>Crash id</th>";
  if (with_signature) out += "<th>Signature</th>";
  out += "<th>Product</th><th>Version</th><th>Build</th><th>Channel</th><th>Status</th>";
  // With no extra_heading, no extra column is added at all.
  if (extra_heading) out += "<th>" + Escape(extra_heading) + "</th>";
  out += "</tr></thead><tbody>";
  for (size_t i = 0; i < reports.size(); ++i) {
    const ReportBrief& r = reports[i];
    out += "<tr><td class=\"time\">" + Escape(FormatTime(r.received_at)) + "</td><td class=\"id\">" +
           Link(ReportHref(r.crash_id), r.crash_id) + "</td>";
    if (with_signature)
      out += "<td class=\"sig\">" +
             (r.signature.empty() ? std::string("<em>not yet processed</em>")
                                  : Link(SignatureHref(r.signature, view), r.signature)) +
             "</td>";
    out += "<td>" + Escape(r.product) + "</td><td>" + Escape(r.version) + "</td><td>" + Escape(r.build_id) +
           "</td><td>" + Escape(r.release_channel) + "</td><td>" + StatusBadge(r.status) + "</td>";
    // Extra cells are inserted raw. Rows beyond the end of extra get an empty cell, so the table
    // keeps its shape.
    if (extra_heading) out += "<td>" + (i < extra.size() ? extra[i] : std::string()) + "</td>";
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace wreckyard::web
