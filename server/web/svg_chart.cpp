/*
 * Turns per-day counts into inline SVG markup. FillDays first expands a sparse day-to-count map
 * into an unbroken run of days, using zero for the gaps. Sparkline and DayBarChart then scale that
 * run against its own largest count, which MaxCount finds, so a chart's height shows frequency
 * relative to that run only. Both charts open through SvgOpen, which writes an escaped aria-label,
 * and both write coordinates with one decimal through Number.
 */
#include "svg_chart.h"

#include "html.h"

#include <algorithm>
#include <cstdio>

namespace wreckyard::web {

namespace {

// Seconds in a day. Days are cut by plain modulo, so they begin at multiples of 86400 seconds
// since the epoch.
constexpr int64_t kDay = 86400;

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Returns 0 for an empty list or for one with only zero counts. Both charts test for 0 before they
// divide by it.
int64_t MaxCount(const DayCounts& days) {
  int64_t max = 0;
  for (const auto& day : days) max = std::max(max, day.second);
  return max;
}

std::string SvgOpen(const char* css_class, int width, int height, const std::string& label) {
  return "<svg class=\"" + std::string(css_class) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
         std::to_string(width) + " " + std::to_string(height) + "\" role=\"img\" aria-label=\"" + Escape(label) +
         "\">";
}

}  // namespace

DayCounts FillDays(const std::map<std::string, int64_t>& per_day, int64_t first, int64_t last, int max_days) {
  DayCounts out;
  if (last < first || max_days <= 0) return out;
  // Both ends move down to the start of their day. First 90000 and last 200000 become 86400 and
  // 172800, which gives two days.
  first -= first % kDay;
  last -= last % kDay;
  // Keeps only the latest max_days days. With max_days 366 and a two-year span, first moves to 365
  // days before last, which gives exactly 366 entries.
  if ((last - first) / kDay >= max_days) first = last - static_cast<int64_t>(max_days - 1) * kDay;
  for (int64_t day = first; day <= last; day += kDay) {
    std::string key = FormatDay(day);
    auto it = per_day.find(key);
    // Days absent from per_day count as 0. The map is looked up by the string FormatDay produces,
    // so its keys must be in that same form.
    out.emplace_back(key, it == per_day.end() ? 0 : it->second);
  }
  return out;
}

std::string Sparkline(const DayCounts& days, int width, int height) {
  int64_t max = MaxCount(days);
  std::string label = days.empty() ? "no days" : days.front().first + " to " + days.back().first + ", at most " +
                                                     std::to_string(max) + " a day";
  std::string out = SvgOpen("spark", width, height, label);
  if (days.empty()) return out + "</svg>";
  // One day alone still gets a visible (flat) line.
  double step = days.size() > 1 ? static_cast<double>(width - 2) / static_cast<double>(days.size() - 1) : 0;
  double usable = height - 2;
  out += "<polyline fill=\"none\" points=\"";
  for (size_t i = 0; i < days.size(); ++i) {
    double x = days.size() > 1 ? 1 + step * static_cast<double>(i) : 1;
    // SVG y grows downward, so the largest count sits at y=1 and zero sits at 1+usable. With
    // height 24, usable is 22, and half the maximum lands at y=12.
    double y = max > 0 ? 1 + usable - usable * static_cast<double>(days[i].second) / static_cast<double>(max)
                       : 1 + usable;
    out += (i ? " " : "") + Number(x) + "," + Number(y);
  }
  // A single point draws nothing on its own. A second point at the right edge, at the same height,
  // makes it a flat segment.
  if (days.size() == 1) out += " " + Number(width - 1) + "," + Number(max > 0 ? 1 : 1 + usable);
  out += "\"/></svg>";
  return out;
}

std::string DayBarChart(const DayCounts& days, int width, int height) {
  int64_t max = MaxCount(days);
  std::string label = days.empty() ? "no reports" : "reports per day, " + days.front().first + " to " +
                                                        days.back().first + ", at most " + std::to_string(max);
  std::string out = SvgOpen("bars", width, height, label);
  // Margins are in pixels. The max-count label sits in the left margin, ending 4 pixels before the
  // plot, and the day labels sit in the bottom margin.
  const int left = 40, bottom = 18, top = 4;
  double plot_height = height - bottom - top;
  double plot_width = width - left - 2;
  out += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + Number(top + plot_height) + "\" x2=\"" +
         std::to_string(width - 2) + "\" y2=\"" + Number(top + plot_height) + "\"/>";
  out += "<text x=\"" + std::to_string(left - 4) + "\" y=\"" + std::to_string(top + 10) +
         "\" text-anchor=\"end\">" + std::to_string(max) + "</text>";
  if (days.empty() || max == 0) {
    out += "<text x=\"" + Number(left + plot_width / 2) + "\" y=\"" + Number(top + plot_height / 2) +
           "\" text-anchor=\"middle\">no reports</text>";
    return out + "</svg>";
  }
  // Each day gets an equal slot, and its bar takes 80% of the slot, clamped between 1 and 24
  // pixels. With the default width the plot is 678 pixels, so 30 days give a slot of 22.6 and a
  // bar of about 18.1.
  double slot = plot_width / static_cast<double>(days.size());
  double bar = std::min(24.0, std::max(1.0, slot * 0.8));
  for (size_t i = 0; i < days.size(); ++i) {
    if (days[i].second == 0) continue;  // an empty day is the gap between bars
    double h = plot_height * static_cast<double>(days[i].second) / static_cast<double>(max);
    out += "<rect x=\"" + Number(left + slot * static_cast<double>(i)) + "\" y=\"" + Number(top + plot_height - h) +
           "\" width=\"" + Number(bar) + "\" height=\"" + Number(h) + "\"><title>" + Escape(days[i].first) + ": " +
           std::to_string(days[i].second) + "</title></rect>";
  }
  out += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(height - 4) + "\">" +
         Escape(days.front().first) + "</text>";
  // The last day gets its own label only when there is more than one day, so a one-day chart has a
  // single label.
  if (days.size() > 1)
    out += "<text x=\"" + std::to_string(width - 2) + "\" y=\"" + std::to_string(height - 4) +
           "\" text-anchor=\"end\">" + Escape(days.back().first) + "</text>";
  return out + "</svg>";
}

}  // namespace wreckyard::web
