// Charts drawn as inline SVG, so that pages need no script and no image
// requests. Every label passes through Escape.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wreckyard::web {

using DayCounts = std::vector<std::pair<std::string, int64_t>>;  // ("YYYY-MM-DD", count), day by day

// Every day from FIRST to LAST (Unix seconds, inclusive) with its count in
// PER_DAY (0 where absent); at most the last MAX_DAYS days.
DayCounts FillDays(const std::map<std::string, int64_t>& per_day, int64_t first, int64_t last, int max_days = 366);

// A small line of the counts, scaled to its own maximum.
std::string Sparkline(const DayCounts& days, int width = 120, int height = 24);

// Bars per day with the largest count and the first and last day written out;
// each bar's tooltip names its day and count.
std::string DayBarChart(const DayCounts& days, int width = 720, int height = 160);

}  // namespace wreckyard::web
