// The rendering under hostile texts and degenerate series: what a report
// puts into a page must stay text, and charts must stay drawable.
#include "html.h"
#include "pages.h"
#include "svg_chart.h"
#include "view_params.h"

#include <gtest/gtest.h>

#include <regex>

namespace wreckyard::web {
namespace {

// Every attribute value of the document, as written between its quotes.
std::vector<std::string> Hrefs(const std::string& html) {
  std::vector<std::string> out;
  std::regex href("href=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), href), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

TEST(WebRender, HostileSignatureStaysTextInEveryPlaceItLands) {
  // Markup, both quotes, an ampersand, a NUL, a lone continuation byte, an
  // overlong '/', a UTF-16 surrogate, a truncated sequence, and real UTF-8.
  const std::string hostile = std::string("<script>alert(\"x\")</script>' onmouseover='y' &amp; ") + '\0' +
                              "\x80 \xC0\xAF \xED\xA0\x80 \xE2\x82 \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string escaped = Escape(hostile);
  EXPECT_EQ(escaped.find('<'), std::string::npos);
  EXPECT_EQ(escaped.find('"'), std::string::npos);
  EXPECT_EQ(escaped.find('\''), std::string::npos);
  EXPECT_EQ(escaped.find('\0'), std::string::npos);
  EXPECT_NE(escaped.find("&amp;amp;"), std::string::npos);
  EXPECT_NE(escaped.find("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"), std::string::npos) << "valid UTF-8 kept";
  // NUL, 0x80, C0 AF (two bytes), ED A0 80 (three), E2 82 (two): one U+FFFD per bad byte.
  size_t replacements = 0;
  for (size_t at = 0; (at = escaped.find("\xEF\xBF\xBD", at)) != std::string::npos; at += 3) ++replacements;
  EXPECT_EQ(replacements, 9u);

  TopCrashersView top;
  top.view.product = "Demo\"><b>";
  top.view.version = "1.0";
  TopCrasher crasher;
  crasher.signature = hostile;
  crasher.count = 3;
  crasher.share = 1;
  crasher.versions = {"<v1>"};
  crasher.per_day = {{"2026-12-01", 3}};
  top.rows.push_back({1, crasher});
  top.products = {{"Demo\"><b>", "1.0", 3, 0}};
  top.first_day = 1764547200;  // 2025-12-01
  top.last_day = top.first_day + 3 * 86400;
  for (const std::string& html : {TopCrashersPage(top), ErrorPage(404, hostile)}) {
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<v1>"), std::string::npos);
    EXPECT_EQ(html.find('\0'), std::string::npos);
  }
  // The signature link carries it percent-encoded and round-trips.
  std::string page = TopCrashersPage(top);
  bool linked = false;
  for (const std::string& href : Hrefs(page)) {
    EXPECT_EQ(href.find_first_of("<>'\" "), std::string::npos) << href;
    if (href.rfind("/signature?s=", 0) == 0) {
      linked = true;
      std::string value = href.substr(13, href.find("&amp;") - 13);
      EXPECT_EQ(value, UrlEncode(hostile));
    }
  }
  EXPECT_TRUE(linked);
  // "any" product survives a round trip through links; absent would mean the default.
  EXPECT_EQ(QueryString({{"product", ""}, {"s", "a b&c"}}), "?product=&s=a%20b%26c");
}

TEST(WebRender, ChartsOfEmptyFlatAndSingleDaySeries) {
  for (const DayCounts& days : {DayCounts{}, DayCounts{{"2026-12-01", 0}}, DayCounts{{"2026-12-01", 5}},
                                DayCounts{{"2026-12-01", 0}, {"2026-12-02", 0}},
                                DayCounts{{"2026-12-01", 1}, {"2026-12-02", 9}, {"2026-12-03", 0}}}) {
    for (const std::string& svg : {Sparkline(days, 120, 24), DayBarChart(days, 720, 160)}) {
      SCOPED_TRACE(svg);
      EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
      EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
      EXPECT_EQ(svg.find("nan"), std::string::npos);
      EXPECT_EQ(svg.find("inf"), std::string::npos);
      // Every coordinate inside the picture.
      std::regex number("(?:x|y|points)=\"([^\"]*)\"");
      for (std::sregex_iterator it(svg.begin(), svg.end(), number), end; it != end; ++it) {
        std::string values = (*it)[1];
        for (char& c : values) c = c == ',' ? ' ' : c;
        std::istringstream in(values);
        for (double v; in >> v;) EXPECT_TRUE(v >= 0 && v <= 720) << v;
      }
    }
  }
  std::string bars = DayBarChart({{"2026-12-01", 1}, {"2026-12-02", 9}});
  EXPECT_NE(bars.find("<title>2026-12-02: 9</title>"), std::string::npos);
  EXPECT_NE(DayBarChart({}).find("no reports"), std::string::npos);

  // Days fill the range with zeros, end on the last day, and a huge range is cut.
  int64_t first = 0, last = 0;
  ASSERT_TRUE(ParseDay("2024-02-28", &first));
  ASSERT_TRUE(ParseDay("2024-03-01", &last));
  DayCounts filled = FillDays({{"2024-02-29", 4}}, first, last + 3600);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[1], (std::pair<std::string, int64_t>("2024-02-29", 4)));
  EXPECT_EQ(filled[2].second, 0);
  DayCounts cut = FillDays({}, 0, last, 30);
  ASSERT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut.back().first, "2024-03-01");
  EXPECT_TRUE(FillDays({}, last, first).empty());
}

TEST(WebRender, QueryParametersRejectWhatIsNotADayOrANumber) {
  int64_t t = 0;
  EXPECT_FALSE(ParseDay("2026-02-29", &t));
  EXPECT_FALSE(ParseDay("2026-13-01", &t));
  EXPECT_FALSE(ParseDay("2026-1-011", &t));
  EXPECT_FALSE(ParseDay("1969-12-31", &t));
  const int64_t now = 1765238400 + 5000;  // 2025-12-09 01:23 UTC
  ViewFilter view;
  for (const Params& bad : {Params{{"since", "yesterday"}}, Params{{"until", "2026-12-32"}},
                            Params{{"since", "2026-12-09"}, {"until", "2026-12-01"}}, Params{{"days", "-1"}},
                            Params{{"days", "7x"}}, Params{{"days", "99999999999999"}},
                            Params{{"product", std::string(2000, 'p')}}})
    EXPECT_TRUE(ReadViewFilter(bad, 30, now, &view).has_value()) << bad.begin()->first;

  ASSERT_FALSE(ReadViewFilter({{"product", ""}}, 30, now, &view));
  EXPECT_TRUE(view.product_given);
  EXPECT_FALSE(view.version_given);
  EXPECT_EQ(view.filter.since, 1765238400 - 29 * 86400) << "today is one of the 30 days";
  EXPECT_EQ(view.filter.until, 0);
  ASSERT_FALSE(ReadViewFilter({{"since", "2026-12-01"}, {"until", "2026-12-01"}, {"days", "7"}}, 30, now, &view));
  EXPECT_EQ(view.days, 0) << "explicit days win over the range";
  EXPECT_EQ(view.filter.until - view.filter.since, 86399);
}

}  // namespace
}  // namespace wreckyard::web
