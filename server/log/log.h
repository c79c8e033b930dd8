// One line per event on stderr, as logfmt: "ts=... level=info event=NAME
// key=value ...", so that a log collector can parse it without rules of its
// own. Lines from many threads never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace wreckyard::log {

enum class Level { Info, Warn, Error };

// A value as it appears after "key=": numbers bare, text quoted when it must be.
struct Value {
  Value(const std::string& text) : text(text) {}
  Value(const char* text) : text(text) {}
  Value(int64_t number) : text(std::to_string(number)) {}
  Value(int number) : text(std::to_string(number)) {}
  Value(uint64_t number) : text(std::to_string(number)) {}
  Value(double number);
  std::string text;
};

using Field = std::pair<const char*, Value>;

void Event(Level level, const char* event, std::initializer_list<Field> fields = {});
inline void Info(const char* event, std::initializer_list<Field> fields = {}) { Event(Level::Info, event, fields); }
inline void Warn(const char* event, std::initializer_list<Field> fields = {}) { Event(Level::Warn, event, fields); }
inline void Error(const char* event, std::initializer_list<Field> fields = {}) { Event(Level::Error, event, fields); }

// The line Event writes, without the timestamp's clock: for the tests.
std::string Line(int64_t unix_millis, Level level, const char* event, std::initializer_list<Field> fields);

// `text` as a logfmt value: bare when it is a plain token, else in double
// quotes with '"', '\' and control characters escaped.
std::string Quote(const std::string& text);

}  // namespace wreckyard::log
