// Nesting depth of JSON text, measured without parsing (and so without the
// recursion a parser would need for a hostile document).
#pragma once

#include <string>

namespace wreckyard {

// True when no object or array in `text` is nested deeper than `max_depth`.
// Brackets inside strings (with their escapes) do not count.
bool JsonDepthWithin(const std::string& text, int max_depth);

}  // namespace wreckyard
