/*
 * Escape walks text one UTF-8 sequence at a time and maps markup characters to entities. Bytes
 * that are not well-formed UTF-8, and control characters, become U+FFFD. UrlEncode and QueryString
 * percent-encode bytes for URLs. FormatUtc underlies the three time formats, and ParseDay is their
 * strict inverse for whole days. Document wraps an already built body in the shared page shell,
 * escaping only the title.
 */
#include "html.h"

#include <cstdio>
#include <ctime>

namespace wreckyard::web {

namespace {

// The UTF-8 bytes of U+FFFD, written in place of every rejected byte or control character.
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t min;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would exceed
  // U+10FFFF, so those lead bytes fall to return 0.
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) length = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text is rejected.
  if (i + length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
  // four. For example, C3 A9 gives 0x03, then (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so
  // the length is 2. E0 80 80 gives 0, below 0x800, so it is rejected.
  uint32_t code = c & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not text.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  // Reserves an eighth extra, as room for entities and replacements.
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    size_t length = Utf8SequenceLength(text, i);
    // Only the one bad byte is replaced and skipped, so valid text right after it is still copied.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Multi-byte sequences are copied as they are. Every character that needs escaping is
    // single-byte ASCII.
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, newline and carriage return are the only control characters kept.
      case '\t': case '\n': case '\r': out += c; break;
      default:
        // Other bytes below 0x20, and DEL, cannot appear in the markup, so they become U+FFFD.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += kReplacement;
        else out += c;
    }
    ++i;
  }
  return out;
}

// Works on bytes. Everything outside the unreserved set becomes %XX in upper-case hex. For
// example, a space becomes %20, "/" becomes %2F and "é" becomes %C3%A9.
std::string UrlEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryString(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // The first pair gets '?' and later pairs get '&'. No pairs gives "".
    out += out.empty() ? '?' : '&';
    out += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return out;
}

// The href is escaped as well, so a quote inside it cannot end the attribute.
std::string Link(std::string_view href, std::string_view text) {
  return "<a href=\"" + Escape(href) + "\">" + Escape(text) + "</a>";
}

namespace {

std::string FormatUtc(int64_t unix_seconds, const char* format) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // "?" stands in when gmtime_r cannot convert the time, or when strftime reports nothing written.
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return n ? std::string(buf, n) : "?";
}

}  // namespace

std::string FormatTime(int64_t unix_seconds) { return FormatUtc(unix_seconds, "%Y-%m-%d %H:%M"); }
std::string FormatDay(int64_t unix_seconds) { return FormatUtc(unix_seconds, "%Y-%m-%d"); }
std::string FormatIsoTime(int64_t unix_seconds) { return FormatUtc(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

bool ParseDay(std::string_view text, int64_t* unix_seconds) {
  // Only the exact shape YYYY-MM-DD, with ASCII digits, is accepted.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t k = at; k < at + n; ++k) v = v * 10 + (text[k] - '0');
    return v;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  // The day must fit its month. For example, 2023-02-29 gives 29 > 28 and is rejected, while
  // 2024-02-29 passes.
  if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // timegm reads the fields as UTC, so the result is midnight UTC of that day.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  *unix_seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

// Only the title is escaped. The body is inserted as it is given.
std::string Document(std::string_view title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + Escape(title) + " \xE2\x80\x94 wreckyard</title>"
         "<link rel=\"stylesheet\" href=\"/style.css\"></head>\n<body>"
         "<nav><a class=\"home\" href=\"/\">wreckyard</a> <a href=\"/\">Top crashers</a> "
         "<a href=\"/search\">Search</a></nav>\n<main>" + body + "</main></body></html>\n";
}

}  // namespace wreckyard::web
