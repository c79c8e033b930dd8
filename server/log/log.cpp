/*
 * Formats one logfmt line per event and writes it to stderr. Event reads the wall clock in
 * milliseconds and passes it to Line, which writes the UTC timestamp, the level and the event
 * name, then each field with its value through Quote; Value has already turned numbers into text.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace wreckyard::log {

Value::Value(double number) {
  char buffer[32];
  // %.6g keeps six significant digits: 0.1234567 becomes "0.123457".
  snprintf(buffer, sizeof buffer, "%.6g", number);
  text = buffer;
}

std::string Quote(const std::string& text) {
  // Empty text is quoted as "" so that every key= has a value after it.
  bool bare = !text.empty();
  for (unsigned char c : text)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) bare = false;
  if (bare) return text;
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \x with two hex digits, so 0x01 is written as \x01;
        // bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Line(int64_t unix_millis, Level level, const char* event, std::initializer_list<Field> fields) {
  time_t seconds = static_cast<time_t>(unix_millis / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_millis % 1000));
  // Indexed in Level's declared order: Info, Warn, Error.
  static const char* const kLevels[] = {"info", "warn", "error"};
  std::string line = std::string("ts=") + stamp + " level=" + kLevels[static_cast<int>(level)] + " event=" + event;
  // Keys go out as given; only values pass through Quote.
  for (const Field& field : fields) line += std::string(" ") + field.first + "=" + Quote(field.second.text);
  return line + "\n";
}

void Event(Level level, const char* event, std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = Line(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), level, event, fields);
  // One write(2) per line: concurrent events stay whole lines.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
    // A write interrupted by a signal is retried; an error or a zero-byte write drops the rest of
    // the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}

}  // namespace wreckyard::log
