// Top crashers: the signatures of a product's version ranked by count.
#include "html.h"
#include "page_parts.h"
#include "pages.h"
#include "svg_chart.h"

#include <cstdio>

namespace wreckyard::web {

namespace {

// A sortable column: the value sent as sort, and the heading shown.
struct Column {
  const char* sort;
  const char* heading;
};
// The header cells follow this order, and each row below writes its cells in the same order.
const Column kColumns[] = {{"rank", "Rank"},       {"signature", "Signature"}, {"count", "Count"},
                           {"share", "Share"},     {"first", "First seen"},    {"last", "Last seen"},
                           {"versions", "Versions"}};

// A column's heading links to the view sorted by it; the current column's
// link turns the order around.
std::string Heading(const TopCrashersView& view, const Column& column) {
  // The link keeps the filter and names this column as sort. It carries limit only when limit is
  // not 50. Order=desc is sent only for the current column when it is ascending, and in every
  // other case no order goes out. A mark follows the current column's heading, one mark for
  // ascending and another otherwise.
  bool current = view.sort == column.sort;
  QueryParams params = view.view.AsParams();
  if (view.limit != 50) params.emplace_back("limit", std::to_string(view.limit));
  params.emplace_back("sort", column.sort);
  if (current && view.order == "asc") params.emplace_back("order", "desc");
  std::string mark = current ? (view.order == "asc" ? " \xE2\x96\xB4" : " \xE2\x96\xBE") : "";
  return "<th" + std::string(current ? " class=\"sorted\"" : "") + ">" + Link("/" + QueryString(params), column.heading) +
         mark + "</th>";
}

// Share is a fraction, so 0.1234 prints as "12.3 %".
std::string Percent(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %%", share * 100);
  return buf;
}

// Joins the items with commas and puts no separator before the first one. An empty list yields an
// empty string.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Explicit dates take precedence over days. With only until set the text reads "until" and that
// date. With neither date set, days 7 reads "the last 7 days" and days 0 reads "all time".
std::string Caption(const TopCrashersView& view) {
  const ViewFilter& v = view.view;
  std::string what = v.product.empty() ? "every product" : v.product;
  if (!v.version.empty()) what += " " + v.version;
  if (!v.channel.empty()) what += " (" + v.channel + ")";
  std::string when = !v.since.empty() || !v.until.empty()
                         ? (v.since.empty() ? "until " + v.until
                                            : "from " + v.since + (v.until.empty() ? "" : " to " + v.until))
                         : (v.days ? "the last " + std::to_string(v.days) + " days" : "all time");
  return what + ", " + when;
}

}  // namespace

std::string TopCrashersPage(const TopCrashersView& view) {
  std::string body = "<h1>Top crashers</h1><p class=\"caption\">" + Escape(Caption(view)) + "</p>";
  // Sort, order and limit ride along as hidden fields, so submitting the filter keeps the current
  // ordering and row count.
  body += "<form class=\"filter\" method=\"get\" action=\"/\">" + FilterFields(view.view, view.products) +
          "<input type=\"hidden\" name=\"sort\" value=\"" + Escape(view.sort) +
          "\"><input type=\"hidden\" name=\"order\" value=\"" + Escape(view.order) +
          "\"><input type=\"hidden\" name=\"limit\" value=\"" + std::to_string(view.limit) +
          "\"><button type=\"submit\">Show</button></form>";
  // With no rows the page ends after the form, with no table and no JSON link.
  if (view.rows.empty()) return Document("Top crashers", body + "<p class=\"empty\">No crash reports in this view.</p>");
  body += "<table class=\"top\"><thead><tr>";
  for (const Column& column : kColumns) body += Heading(view, column);
  body += "<th>Per day</th></tr></thead><tbody>";
  // Each row writes its cells in kColumns order, then a sparkline of the per-day counts from the
  // view's first day to its last.
  for (const TopCrashersView::Row& row : view.rows) {
    const TopCrasher& c = row.crasher;
    body += "<tr><td class=\"num\">" + std::to_string(row.rank) + "</td><td class=\"sig\">" +
            Link(SignatureHref(c.signature, view.view), c.signature) + "</td><td class=\"num\">" +
            std::to_string(c.count) + "</td><td class=\"num\">" + Escape(Percent(c.share)) + "</td><td class=\"time\">" +
            Escape(FormatTime(c.first_seen)) + "</td><td class=\"time\">" + Escape(FormatTime(c.last_seen)) +
            "</td><td>" +
            Escape(Join(c.versions)) + "</td><td>" +
            Sparkline(FillDays(c.per_day, view.first_day, view.last_day)) + "</td></tr>";
  }
  body += "</tbody></table>";
  // The JSON link carries the filter, sort and order but not limit, unlike the column headings.
  body += "<p class=\"twin\">" + Link("/api/topcrashers" + QueryString([&] {
                                        QueryParams p = view.view.AsParams();
                                        p.emplace_back("sort", view.sort);
                                        p.emplace_back("order", view.order);
                                        return p;
                                      }()),
                                      "This view as JSON") +
          "</p>";
  return Document("Top crashers", body);
}

}  // namespace wreckyard::web
