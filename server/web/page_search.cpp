// Search: reports by signature text, any annotation value, time, product and version.
#include "html.h"
#include "page_parts.h"
#include "pages.h"

#include <algorithm>

namespace wreckyard::web {

namespace {

// Builds the parameters for a search link in a fixed order. The signature and annotation text come
// first, then the view filter's own parameters, then limit and the given offset. The previous,
// next and JSON links therefore differ only in offset.
QueryParams SearchParams(const SearchView& view, int offset) {
  QueryParams params = {{"q", view.query.signature_text}, {"annotation", view.query.annotation_value}};
  for (auto& param : view.view.AsParams()) params.push_back(param);
  params.emplace_back("limit", std::to_string(view.query.limit));
  params.emplace_back("offset", std::to_string(offset));
  return params;
}

}  // namespace

std::string SearchPage(const SearchView& view) {
  const ViewFilter& v = view.view;
  std::string body = "<h1>Search</h1><form class=\"filter\" method=\"get\" action=\"/search\">" +
                     TextField("Signature contains", "q", view.query.signature_text) +
                     TextField("An annotation contains", "annotation", view.query.annotation_value) +
                     TextField("Product", "product", v.product) + TextField("Version", "version", v.version) +
                     TextField("Channel", "channel", v.channel) + TextField("From", "since", v.since, "date") +
                     TextField("to", "until", v.until, "date") + "<button type=\"submit\">Search</button></form>";
  // The caption counts from 1 while offset counts from 0. Offset 20 with 10 results reads "Reports
  // 21 to 30".
  int offset = view.query.offset;
  body += "<p class=\"caption\">" +
          (view.results.empty() ? std::string("Nothing found.")
                                : "Reports " + std::to_string(offset + 1) + " to " +
                                      std::to_string(offset + static_cast<int>(view.results.size())) +
                                      ", newest first") +
          "</p>";
  if (!view.results.empty()) body += ReportTable(view.results, v, true);
  std::string pages;
  // Previous page steps back by one limit but clamps at 0. With offset 5 and limit 20 the link
  // goes to offset 0, not -15.
  if (offset > 0)
    pages += Link("/search" + QueryString(SearchParams(view, std::max(0, offset - view.query.limit))), "Previous page") + " ";
  // Next page appears only when view.more is set, whatever the number of results shown.
  if (view.more) pages += Link("/search" + QueryString(SearchParams(view, offset + view.query.limit)), "Next page");
  if (!pages.empty()) body += "<p class=\"pages\">" + pages + "</p>";
  // The JSON link keeps the current offset and limit, so it asks for the same page of results.
  body += "<p class=\"twin\">" + Link("/api/search" + QueryString(SearchParams(view, offset)), "These results as JSON") +
          "</p>";
  return Document("Search", body);
}

// Statuses 404, 401 and 400 get their own titles, and every other status gets "Error". Both the
// title and the message are escaped before they are written.
std::string ErrorPage(int status, const std::string& message) {
  std::string title = status == 404 ? "Not found" : status == 401 ? "Token needed" : status == 400 ? "Bad request" : "Error";
  return Document(title, "<h1>" + std::to_string(status) + " " + Escape(title) + "</h1><p class=\"error\">" +
                             Escape(message) + "</p><p>" + Link("/", "Back to the top crashers") + "</p>");
}

}  // namespace wreckyard::web
