/*
 * Parses the rules text into three regex lists plus a trim switch and a frame limit. Signature
 * picks the crashing thread, names each frame through FrameName, leaves out skipped frames, and
 * joins names with " | " while they match a prefix rule, up to max_frames_. TrimArguments strips
 * the last balanced parameter list from a function name.
 */
#include "signature_rules.h"

#include <fstream>
#include <sstream>

namespace wreckyard {

std::string TrimArguments(const std::string& name) {
  // The argument list is the last top-level "(...)", with only qualifiers
  // (" const", "&") after it.
  size_t close = name.rfind(')');
  if (close == std::string::npos) return name;
  // The tail may hold only letters, spaces and '&' (" const", " &"); anything else, as in
  // "odd)tail(", keeps the name whole.
  std::string tail = name.substr(close + 1);
  for (char c : tail)
    if (!isalpha(static_cast<unsigned char>(c)) && c != ' ' && c != '&') return name;
  int depth = 0;
  // Scans back from the last ')' counting parentheses; in "run(std::function<void (int)>)" the
  // inner pair lifts depth to 2 and back, and the '(' after "run" brings it to 0.
  for (size_t k = close + 1; k-- > 0;) {
    if (name[k] == ')') ++depth;
    if (name[k] == '(' && --depth == 0) {
      // A name that is one parenthesised group would trim to nothing, so it is kept.
      if (k == 0) return name;
      std::string head = name.substr(0, k);
      while (!head.empty() && head.back() == ' ') head.pop_back();
      return head;
    }
  }
  return name;
}

bool SignatureRules::Parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    size_t space = line.find_first_of(" \t");
    std::string word = line.substr(0, space);
    // Trailing blanks are already stripped, so a line with a space always has a non-empty value;
    // value is empty only for a bare word.
    std::string value = space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
    // number counts every line, comments and blanks included, so errors point at the file's own
    // line.
    std::string where = std::to_string(number) + ": ";
    if (value.empty()) {
      *error = where + "\"" + word + "\" needs a value";
      return false;
    }
    if (word == "skip" || word == "skip-module" || word == "prefix") {
      // Regex lists accumulate across lines; trim-arguments and max-frames take their last value.
      std::vector<Rule>& list = word == "skip" ? skip_ : word == "prefix" ? prefix_ : skip_module_;
      try {
        list.push_back({value, std::regex(value, std::regex::ECMAScript | std::regex::optimize)});
      } catch (const std::regex_error& e) {
        *error = where + "not a regular expression: " + value;
        return false;
      }
    } else if (word == "trim-arguments") {
      if (value != "on" && value != "off") {
        *error = where + "trim-arguments is on or off";
        return false;
      }
      trim_arguments_ = value == "on";
    } else if (word == "max-frames") {
      max_frames_ = atoi(value.c_str());
      // atoi reads "3x" as 3, which passes the range, so the digit check is what rejects it.
      if (max_frames_ < 1 || max_frames_ > 100 || value.find_first_not_of("0123456789") != std::string::npos) {
        *error = where + "max-frames is a number from 1 to 100";
        return false;
      }
    } else {
      *error = where + "unknown rule \"" + word + "\" (skip, skip-module, prefix, trim-arguments, max-frames)";
      return false;
    }
  }
  return true;
}

bool SignatureRules::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string reason;
  if (!Parse(text.str(), &reason)) {
    *error = path + ":" + reason;
    return false;
  }
  return true;
}

bool SignatureRules::Matches(const std::vector<Rule>& rules, const std::string& text) {
  for (const Rule& rule : rules)
    if (std::regex_search(text, rule.pattern)) return true;
  return false;
}

std::string SignatureRules::FrameName(const Json::Value& frame, const Json::Value& modules, bool* skipped) const {
  std::string module;
  const Json::Value& index = frame["module_index"];
  // An index that is not an int or is out of range leaves module empty rather than reading past
  // the array.
  if (index.isInt() && modules.isArray() && index.asInt() >= 0 && index.asUInt() < modules.size())
    module = modules[index.asUInt()]["filename"].asString();
  std::string function = frame["function"].isString() ? frame["function"].asString() : "";
  if (trim_arguments_) function = TrimArguments(function);
  *skipped = (!module.empty() && Matches(skip_module_, module)) || (!function.empty() && Matches(skip_, function));
  if (!function.empty()) return function;
  // With neither a function nor a module, the name is "@" followed by the frame's ip.
  if (module.empty()) return "@" + frame["ip"].asString();
  return module + "@" + frame["module_offset"].asString();
}

std::string SignatureRules::Signature(const Json::Value& processed) const {
  const Json::Value& threads = processed["threads"];
  if (!threads.isArray() || threads.empty()) return "";
  const Json::Value& crashing = processed["crash_info"]["crashing_thread"];
  const Json::Value* thread = &threads[0];
  for (const Json::Value& candidate : threads)
    if (crashing.isInt() && candidate["index"] == crashing) thread = &candidate;
  std::string signature, first;
  int joined = 0;
  for (const Json::Value& frame : (*thread)["frames"]) {
    bool skipped = false;
    std::string name = FrameName(frame, processed["modules"], &skipped);
    // first holds the top frame's name even when that frame is skipped.
    if (first.empty()) first = name;
    if (skipped) continue;
    signature += (joined ? " | " : "") + name;
    // The frame that fails the prefix test is joined and then ends the list: with prefixes ^a$ and
    // ^b$ and max-frames 2, frames a, b, c give "a | b".
    if (++joined >= max_frames_ || !Matches(prefix_, name)) break;
  }
  // Every frame skipped: the top one still tells crashes apart.
  return signature.empty() ? first : signature;
}

}  // namespace wreckyard
