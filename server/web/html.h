// Building blocks of every page. Whatever comes from a report (signatures,
// annotations, ids) reaches the page only through Escape, in text and in
// attribute values alike, and reaches a URL only through UrlEncode first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wreckyard::web {

// Text safe inside an element or a quoted attribute value. Bytes that are
// not valid UTF-8 and control characters (which the markup may not hold)
// become U+FFFD, so a hostile annotation cannot break the document.
std::string Escape(std::string_view text);

// Percent-encoding for a query value or a path segment (RFC 3986 unreserved
// characters stay as they are).
std::string UrlEncode(std::string_view text);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "?a=1&b=2" from the pairs, or "" when none; still to be escaped where it
// goes into an attribute.
std::string QueryString(const QueryParams& params);

// <a href="HREF">TEXT</a>, both escaped.
std::string Link(std::string_view href, std::string_view text);

// "2026-12-08 14:03" (UTC), "2026-12-08", and "2026-12-08T14:03:00Z".
std::string FormatTime(int64_t unix_seconds);
std::string FormatDay(int64_t unix_seconds);
std::string FormatIsoTime(int64_t unix_seconds);
// Midnight UTC of a "YYYY-MM-DD" day; false when the text is no such day.
bool ParseDay(std::string_view text, int64_t* unix_seconds);

// A whole document: title, the navigation bar, BODY (already HTML).
std::string Document(std::string_view title, const std::string& body);

}  // namespace wreckyard::web
