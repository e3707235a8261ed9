#include "record/run_report.h"
#include "record/run_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "support/chromium.h"
#include "support/named_cases.h"

namespace {

using fleet::LatencyPercentiles;
using fleet::renderRunReport;
using fleet::RunMark;
using fleet::RunReportData;
using fleet::RunSecond;

constexpr const char* kHostile = "<script>alert(1)</script>";
constexpr const char* kChartIds[] = {"chart-pads", "chart-acknowledged", "chart-latency",
                                     "chart-reconnections", "chart-tries"};

// A gateway outage: 200 pads for `length` seconds; 50 of them are cut from 0:45 to 2:00 and
// come back over 15 s, reconnecting in a burst as latency climbs to seconds, some of their
// tries refused or timing out. Nothing at all is acknowledged in seconds 61 to 63. Audited, the
// subscriber receives every report a second later, but none of seconds 61 to 63.
RunReportData outage(std::uint32_t length, bool audited = false) {
    RunReportData data;
    data.title = "excute-fleet: 200 pads against 127.0.0.1:1883";
    data.startedAt = "2024-05-01T10:00:00Z";
    data.endedAt = "2024-05-01T10:05:00Z";
    data.pads = 200;
    data.summary = {{"Reports acknowledged", "61 234"}, {"Reconnections", "50"}};
    for (std::uint32_t s = 1; s <= length; ++s) {
        RunSecond second;
        second.second = s;
        std::uint32_t online = s < 10 ? s * 20 : 200;
        if (s > 45 && s <= 120) online = 150;
        if (s > 120 && s <= 135) online = 150 + (s - 120) * 50 / 15;
        second.padsByState[0] = online;                                // online
        second.padsByState[1] = s < 10 || s > 120 ? 200 - online : 0;  // trying
        second.padsByState[3] = s > 45 && s <= 120 ? 50 : 0;           // cut
        if (s > 121 && s <= 135) {
            second.tries[7] = 2;                 // connection refused
            second.tries[8] = s == 125 ? 5 : 0;  // timed out
        }
        bool silent = s > 60 && s <= 63;
        second.acknowledged = {silent ? 0 : online, silent ? 0 : online / 60, online / 600,
                               s % 30 == 0 ? online : 0};
        second.reconnections = s == 121 ? 40 : (s > 121 && s <= 135 ? 1 : 0);
        if (!silent) {
            bool slow = s > 120 && s < 140;
            second.latency = slow ? LatencyPercentiles{300'000, 900'000, 2'000'000, 2'500'000}
                                  : LatencyPercentiles{2'000, 4'000, 9'000, 12'000};
            if (audited) {
                second.delivered = std::accumulate(second.acknowledged.begin(),
                                                   second.acknowledged.end(), std::uint64_t{0});
                second.endToEnd = LatencyPercentiles{3'000, 6'000, 12'000, 15'000};
            }
        }
        data.seconds.push_back(second);
    }
    data.marks = {{45, "cut 0-49 45s"}, {46, "slow 50-99 20ms 30s"}, {120, "restore 0-49"}};
    data.audited = audited;
    return data;
}

// The text of one chart's <svg> element.
std::string chartOf(const std::string& page, const std::string& id) {
    std::size_t start = page.find("<svg class=\"chart\" id=\"" + id + "\"");
    if (start == std::string::npos) return {};
    return page.substr(start, page.find("</svg>", start) - start);
}

// Every element with the given opening, e.g. "<polyline class=\"series\"".
std::vector<std::string> elementsOf(const std::string& svg, const std::string& opening) {
    std::vector<std::string> elements;
    for (std::size_t at = svg.find(opening); at != std::string::npos;
         at = svg.find(opening, at + 1)) {
        elements.push_back(svg.substr(at, svg.find('>', at) - at));
    }
    return elements;
}

std::string attribute(const std::string& element, const std::string& name) {
    std::size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    return element.substr(at, element.find('"', at) - at);
}

double number(const std::string& element, const std::string& name) {
    return std::stod(attribute(element, name));
}

struct Point {
    double x, y;
};

std::vector<Point> pointsIn(const std::string& points) {
    std::vector<Point> result;
    std::istringstream in(points);
    double x, y;
    char comma;
    while (in >> x >> comma >> y) result.push_back({x, y});
    return result;
}

// The plotted points of one series in a chart, over all its segments.
std::vector<Point> seriesPoints(const std::string& svg, const std::string& series) {
    std::vector<Point> result;
    for (const std::string& line : elementsOf(svg, "<polyline class=\"series\"")) {
        if (attribute(line, "data-series") != series) continue;
        for (Point point : pointsIn(attribute(line, "points"))) result.push_back(point);
    }
    for (const std::string& dot : elementsOf(svg, "<circle class=\"dot\"")) {
        if (attribute(dot, "data-series") == series) {
            result.push_back({number(dot, "cx"), number(dot, "cy")});
        }
    }
    return result;
}

struct Plot {
    double x, y, width, height;
};

Plot plotOf(const std::string& svg) {
    std::vector<std::string> rects = elementsOf(svg, "<rect class=\"plot\"");
    if (rects.size() != 1) return {0, 0, 0, 0};
    const std::string& rect = rects.front();
    return {number(rect, "x"), number(rect, "y"), number(rect, "width"), number(rect, "height")};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct ChartCase {
    std::string name;
    std::string id;
    std::vector<std::string> series;
    std::size_t points;  // per series, over its segments
    std::ptrdiff_t segments;
    bool audited = false;
};
using testsupport::PrintTo;

class RunReportChart : public testing::TestWithParam<ChartCase> {};

// Each chart draws each of its series, one point a second in a short run, and breaks the
// latency lines where a second acknowledged nothing.
TEST_P(RunReportChart, DrawsEachSeries) {
    const ChartCase& c = GetParam();
    std::string svg = chartOf(renderRunReport(outage(300, c.audited)), c.id);
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(svg.find("no data"), std::string::npos);
    Plot plot = plotOf(svg);
    for (const std::string& series : c.series) {
        SCOPED_TRACE(series);
        std::vector<Point> points = seriesPoints(svg, series);
        EXPECT_EQ(points.size(), c.points);
        for (Point p : points) {
            EXPECT_GE(p.x, plot.x - 0.05);
            EXPECT_LE(p.x, plot.x + plot.width + 0.05);
            EXPECT_GE(p.y, plot.y - 0.05);
            EXPECT_LE(p.y, plot.y + plot.height + 0.05);
        }
        std::vector<std::string> lines = elementsOf(svg, "<polyline class=\"series\"");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return attribute(line, "data-series") == series;
                                }),
                  c.segments);
    }
    // A legend entry for each series.
    for (const std::string& series : c.series) {
        EXPECT_NE(svg.find(">" + series + "</text></g>"), std::string::npos) << series;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunReportChart,
    testing::Values(
        ChartCase{"Pads", "chart-pads", {"online", "trying", "cut"}, 300, 1},
        ChartCase{"Acknowledged",
                  "chart-acknowledged",
                  {"data type 0", "data type 1", "data type 2", "online reports"},
                  300,
                  1},
        ChartCase{"Latency", "chart-latency", {"p50", "p90", "p99"}, 297, 2},
        ChartCase{"Reconnections", "chart-reconnections", {"reconnections"}, 300, 1},
        ChartCase{"FailingTries", "chart-tries", {"connection refused", "timed out"}, 300, 1},
        ChartCase{"Delivered", "chart-delivered", {"acknowledged", "delivered"}, 300, 1, true},
        ChartCase{"EndToEnd", "chart-end-to-end", {"p50", "p90", "p99"}, 297, 2, true}),
    testsupport::caseName);

TEST(RunReport, LoadsNothingFromElsewhere) {
    std::string page = renderRunReport(outage(300));
    for (const char* part : {"<script", "http:", "https:", "url(", "src=", "href=", "@import"}) {
        EXPECT_EQ(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(occurrences(page, "<svg class=\"chart\""), 5u);
}

// The deliveries' charts come with an audit alone, and follow the PUBACK latency's.
TEST(RunReport, AnAuditAddsItsCharts) {
    EXPECT_TRUE(chartOf(renderRunReport(outage(300)), "chart-delivered").empty());
    const std::string page = renderRunReport(outage(300, true));
    EXPECT_EQ(occurrences(page, "<svg class=\"chart\""), 7u);
    std::vector<std::size_t> order;
    for (const char* id :
         {"chart-latency", "chart-delivered", "chart-end-to-end", "chart-reconnections"}) {
        order.push_back(page.find("id=\"" + std::string(id) + "\""));
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), std::string::npos), 0);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// The live page's charts: the last minute of the run, its time axis starting there, and the
// commands given in it, without the page around them.
TEST(RunReport, ChartsOfTheLastMinuteStartTheirAxisThere) {
    RunReportData data = outage(300);
    std::erase_if(data.seconds, [](const RunSecond& s) { return s.second <= 240; });
    data.marks = {{250, "cut 0-99 3s"}};
    data.axisStart = 240;
    const std::string charts = fleet::renderRunCharts(data);
    EXPECT_EQ(charts.find("<html"), std::string::npos);
    EXPECT_EQ(charts.find("<style"), std::string::npos);
    EXPECT_NE(charts.find("<td>cut 0-99 3s</td>"), std::string::npos);
    const std::string svg = chartOf(charts, "chart-pads");
    const Plot plot = plotOf(svg);
    const std::vector<Point> online = seriesPoints(svg, "online");
    ASSERT_EQ(online.size(), 60u);
    EXPECT_NEAR(online.front().x, plot.x + plot.width / 60, 0.05);
    EXPECT_NEAR(online.back().x, plot.x + plot.width, 0.05);
    EXPECT_NE(svg.find(">4:00</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">0:00</text>"), std::string::npos);
    std::size_t at = svg.find("<line", svg.find("<g class=\"mark\">"));
    const std::string line = svg.substr(at, svg.find('>', at) - at);
    EXPECT_NEAR(number(line, "x1"), plot.x + plot.width / 6, 0.05);
}

// Two loops tell of each second; the second is whole once both have, and the last one, told
// by one loop alone, counts as far as it got.
TEST(RunRecorder, AddsUpTheLoopsSharesOfASecond) {
    fleet::RunRecorder recorder(2);
    fleet::LatencyHistogram fast, slow, endToEnd, later;
    fast.add(1'000);
    slow.add(3'000);
    endToEnd.add(5'000);
    later.add(7'000);
    const fleet::LatencyHistogram none;
    // A loop's share: `online` pads online and one trying.
    auto share = [](std::uint32_t online, std::array<std::uint64_t, 4> acknowledged,
                    std::uint64_t reconnections, std::uint64_t refused, std::uint64_t delivered,
                    const fleet::LatencyHistogram& puback, const fleet::LatencyHistogram& e2e) {
        fleet::RunRecorder::Share told;
        told.padsByState = {online, 1, 0, 0, 0, 0};
        told.acknowledged = acknowledged;
        told.reconnections = reconnections;
        told.tries[static_cast<std::size_t>(fleet::TryCause::ConnectionRefused)] = refused;
        told.delivered = delivered;
        told.latency = &puback;
        told.endToEnd = &e2e;
        return told;
    };
    recorder.add(1, share(3, {1, 0, 0, 0}, 1, 4, 2, fast, endToEnd));
    recorder.add(1, share(2, {0, 1, 0, 2}, 0, 1, 0, slow, none));
    recorder.add(2, share(3, {1, 0, 0, 0}, 0, 0, 1, none, later));
    const std::vector<RunSecond> seconds = recorder.seconds();
    ASSERT_EQ(seconds.size(), 2u);
    EXPECT_EQ(seconds[0].padsByState, (std::array<std::uint32_t, 6>{5, 2, 0, 0, 0, 0}));
    EXPECT_EQ(seconds[0].tries[static_cast<std::size_t>(fleet::TryCause::ConnectionRefused)], 5u);
    EXPECT_EQ(seconds[0].acknowledged, (std::array<std::uint64_t, 4>{1, 1, 0, 2}));
    EXPECT_EQ(seconds[0].reconnections, 1u);
    EXPECT_EQ(seconds[0].delivered, 2u);
    ASSERT_TRUE(seconds[0].latency && seconds[0].endToEnd);
    EXPECT_EQ(seconds[0].latency->max, 3'000u);
    EXPECT_EQ(seconds[0].endToEnd->max, 5'000u);
    EXPECT_EQ(seconds[1].delivered, 1u);
    EXPECT_FALSE(seconds[1].latency);
    ASSERT_TRUE(seconds[1].endToEnd);
    EXPECT_EQ(seconds[1].endToEnd->max, 7'000u);
}

TEST(RunReport, EscapesEveryOutsideText) {
    RunReportData data = outage(10);
    data.title = kHostile;
    data.startedAt = kHostile;
    data.summary = {{kHostile, kHostile}};
    data.marks = {{5, kHostile}, {6, "say \"hi\" & 'bye'"}};
    std::string page = renderRunReport(data);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("\"hi\""), std::string::npos);
    // Title and heading, start, summary label and value, the command's table row, and in
    // each of the five charts its label and its tooltip.
    EXPECT_EQ(occurrences(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 6u + 5 * 2);
    EXPECT_NE(page.find("say &quot;hi&quot; &amp; &#39;bye&#39;"), std::string::npos);
}

TEST(RunReport, EmptyRunDrawsAxesAndSaysNoData) {
    RunReportData data;
    data.title = "short";
    data.marks = {{0.4, "stop"}};
    std::string page = renderRunReport(data);
    for (const char* id : kChartIds) {
        SCOPED_TRACE(id);
        std::string svg = chartOf(page, id);
        ASSERT_FALSE(svg.empty());
        EXPECT_NE(svg.find(">no data</text>"), std::string::npos);
        EXPECT_TRUE(elementsOf(svg, "<polyline").empty());
        EXPECT_GT(plotOf(svg).width, 0);
        EXPECT_NE(svg.find(">0:00</text>"), std::string::npos);
        EXPECT_EQ(elementsOf(svg, "<g class=\"mark\"").size(), 1u);
    }
    EXPECT_NE(page.find("<td class=\"at\">0:00.4</td><td>stop</td>"), std::string::npos);
}

// Ten hours: a few hundred points a series, and a page of some hundred kilobytes. A burst of
// reconnections in one second still reaches the top of its chart, and a one-second drop of
// every pad still reaches the bottom of the online band.
TEST(RunReport, LongRunIsDownsampledKeepingPeaks) {
    constexpr std::uint32_t kLength = 36'000;
    constexpr std::uint32_t kBurst = 12'345;
    constexpr std::uint32_t kDrop = 20'000;
    RunReportData data;
    data.pads = 200;
    for (std::uint32_t s = 1; s <= kLength; ++s) {
        RunSecond second;
        second.second = s;
        second.padsByState[0] = s == kDrop ? 0 : 200;
        second.acknowledged = {200, 3, 1, 0};
        second.reconnections = s == kBurst ? 500 : 0;
        second.latency = LatencyPercentiles{2'000, 4'000, 9'000, 12'000};
        data.seconds.push_back(second);
    }
    std::string page = renderRunReport(data);
    EXPECT_LT(page.size(), 200'000u);
    EXPECT_NE(page.find(">10:00:00</text>"), std::string::npos);
    for (auto [id, series] : {std::pair{"chart-pads", "online (mean)"},
                              {"chart-acknowledged", "data type 0"},
                              {"chart-latency", "p99"},
                              {"chart-reconnections", "reconnections"}}) {
        std::size_t count = seriesPoints(chartOf(page, id), series).size();
        EXPECT_GE(count, 200u) << series;
        EXPECT_LE(count, 500u) << series;
    }

    std::string reconnections = chartOf(page, "chart-reconnections");
    Plot plot = plotOf(reconnections);
    std::vector<Point> points = seriesPoints(reconnections, "reconnections");
    ASSERT_FALSE(points.empty());
    Point highest = points.front();
    for (Point p : points) highest = p.y < highest.y ? p : highest;
    // 500 at the top of the scale, not a bucket's mean of some 6 a second.
    EXPECT_NE(reconnections.find(">500</text>"), std::string::npos);
    EXPECT_NEAR(highest.y, plot.y, 0.05);
    double bucketWidth = plot.width / double(points.size());
    EXPECT_NEAR(highest.x, plot.x + plot.width * kBurst / kLength, bucketWidth + 0.1);

    std::string online = chartOf(page, "chart-pads");
    std::vector<std::string> bands = elementsOf(online, "<polygon class=\"band\"");
    ASSERT_EQ(bands.size(), 1u);
    double lowest = 0;
    for (Point p : pointsIn(attribute(bands.front(), "points"))) lowest = std::max(lowest, p.y);
    EXPECT_NEAR(lowest, plotOf(online).y + plotOf(online).height, 0.05);
}

struct MarkCase {
    std::string name;
    double at;
};

class RunReportMark : public testing::TestWithParam<MarkCase> {};

TEST_P(RunReportMark, SitsAtItsTimeInEveryChart) {
    RunReportData data = outage(300);
    data.marks = {{GetParam().at, "mark"}};
    std::string page = renderRunReport(data);
    for (const char* id : kChartIds) {
        std::string svg = chartOf(page, id);
        Plot plot = plotOf(svg);
        std::vector<std::string> marks = elementsOf(svg, "<g class=\"mark\"><title>");
        ASSERT_EQ(marks.size(), 1u) << id;
        std::size_t at = svg.find("<line", svg.find("<g class=\"mark\">"));
        std::string line = svg.substr(at, svg.find('>', at) - at);
        EXPECT_NEAR((number(line, "x1") - plot.x) / plot.width, GetParam().at / 300, 0.0005) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunReportMark,
                         testing::Values(MarkCase{"Start", 0}, MarkCase{"Early", 45},
                                         MarkCase{"Middle", 150.5}, MarkCase{"End", 300}),
                         testsupport::caseName);

// Commands close together do not write over each other: a label takes a row of its own
// above the plot, shrinks to the command's number, or where even that has no room, is left
// out (the table lists every command).
TEST(RunReport, CrowdedMarksNeverWriteOverEachOther) {
    RunReportData data = outage(300);
    for (int i = 1; i <= 8; ++i)
        data.marks.push_back({45 + i / 10.0, "command " + std::to_string(i)});
    std::string svg = chartOf(renderRunReport(data), "chart-pads");
    std::vector<std::string> marks = elementsOf(svg, "<g class=\"mark\">");
    EXPECT_EQ(marks.size(), data.marks.size());

    struct Label {
        double x, y;
        std::string text;
    };
    std::vector<Label> labels;
    for (std::size_t at = svg.find("<g class=\"mark\">"); at != std::string::npos;
         at = svg.find("<g class=\"mark\">", at + 1)) {
        std::size_t text = svg.find("<text", at);
        if (text > svg.find("</g>", at)) continue;
        std::size_t open = svg.find('>', text);
        std::string element = svg.substr(text, open - text);
        labels.push_back({number(element, "x"), number(element, "y"),
                          svg.substr(open + 1, svg.find("</text>", open) - open - 1)});
    }
    std::vector<std::string> texts;
    for (const Label& label : labels) texts.push_back(label.text);
    for (const char* full : {"cut 0-49 45s", "command 1", "restore 0-49"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), full), texts.end()) << full;
    }
    // 11 px glyphs are wider than 5 px on average.
    for (const Label& a : labels) {
        for (const Label& b : labels) {
            if (&a == &b || a.y != b.y || a.x > b.x) continue;
            EXPECT_GE(b.x - a.x, 5.0 * double(a.text.size())) << a.text << " / " << b.text;
        }
    }
}

// Opening a page in Chromium: the detector sees a request the page makes (to a loopback
// port where nothing listens), and only that one, not the browser's own.
TEST(ChromiumSupport, ListsTheRequestsOfThePage) {
    std::filesystem::path directory = testing::TempDir();
    std::string stem = "chromium-fixture-" + std::to_string(::getpid());
    std::filesystem::path page = directory / (stem + ".html");
    std::filesystem::path screenshot = directory / (stem + ".png");
    std::ofstream(page) << "<!DOCTYPE html><html><body><p id=\"here\">fixture</p>"
                           "<img src=\"http://127.0.0.1:9/x.png\"></body></html>\n";
    testsupport::ChromiumPage opened = testsupport::openInChromium(page, screenshot);
    EXPECT_EQ(opened.requests, std::vector<std::string>{"http://127.0.0.1:9/x.png"});
    EXPECT_NE(opened.dom.find("<p id=\"here\">fixture</p>"), std::string::npos) << opened.dom;
    EXPECT_TRUE(std::filesystem::exists(screenshot));
    std::filesystem::remove(page);
    std::filesystem::remove(screenshot);
}

// The outage's report as Chromium shows it: a screenshot, all four charts with their lines
// in the loaded document, and no request at all.
TEST(RunReportInChromium, ShowsTheChartsAndLoadsNothing) {
    std::filesystem::path directory = testing::TempDir();
    std::string stem = "run-report-" + std::to_string(::getpid());
    std::filesystem::path page = directory / (stem + ".html");
    std::filesystem::path screenshot = directory / (stem + ".png");
    std::ofstream(page) << renderRunReport(outage(300));
    testsupport::ChromiumPage opened =
        testsupport::openInChromium(page, screenshot, {.width = 1100, .height = 2000});

    std::ifstream png(screenshot, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(bytes.size(), 50'000u);
    for (const char* id : kChartIds) {
        std::string svg = chartOf(opened.dom, id);
        ASSERT_FALSE(svg.empty()) << id;
        std::size_t points = 0;
        for (const std::string& line : elementsOf(svg, "<polyline class=\"series\"")) {
            points += pointsIn(attribute(line, "points")).size();
        }
        EXPECT_GT(points, 0u) << id;
    }
    EXPECT_EQ(opened.requests, std::vector<std::string>{});
    std::filesystem::remove(page);
    std::filesystem::remove(screenshot);
}

}  // namespace
