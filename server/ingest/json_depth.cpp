/*
 * Counts open brackets outside strings in one pass and fails at the first past max_depth: "[[1]]"
 * with max_depth 1 fails at the second bracket. Syntax is left to a parser.
 */
#include "json_depth.h"

namespace wreckyard {

bool JsonDepthWithin(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace wreckyard
