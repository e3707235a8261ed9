/*
 * Turns a run's per-second figures and its commands into HTML text: SVG charts, a table of the
 * commands and, for the full report, a page around them. renderRunCharts works out the time axis,
 * the buckets and the layout of the command labels once, then hands them to one builder function
 * per chart. A builder samples its series from the buckets and afterwards derives the scale from
 * the sampled values, so that order matters. drawChart then writes each finished Chart, and since
 * the charts share axis and label layout, a moment lies at the same place in each. Nothing is kept
 * between calls; the buckets are views into the caller's data, which must stay unchanged until the
 * text is returned.
 */
#include "record/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <sstream>
#include <string_view>

namespace fleet {
namespace {

// Every chart's geometry, in SVG units (pixels at 100 %).
constexpr double kWidth = 960;
constexpr double kLeft = 72;  // room for the value labels
constexpr double kRight = 28;
// 960 - 72 - 28 = 860 units, so the plot spans x = 72 to 932 and 430 points lie two units apart.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = 170;
constexpr double kTop = 8;
constexpr double kLaneHeight = 15;  // one row of command labels above the plot
constexpr double kBelow = 56;       // time labels, then the legend
// A generous average advance of an 11 px label, so that estimated extents do not overlap.
constexpr double kCharWidth = 6.6;
// Each lane in use pushes the plot down by kLaneHeight, so this bounds the height: four lanes add
// 4 * 15 + 4 = 64 units to a chart.
constexpr int kMaxLanes = 4;
// At most this many points per series, about one per two pixels: a long run is cut into
// buckets of whole seconds, each plotted as one point.
constexpr std::size_t kMaxPoints = 430;

// Must not contain the word FONTS itself, or the replacing loop in withFonts would not end.
constexpr const char* kFonts =
    "system-ui,-apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif";

// Makes text fit for HTML content and for quoted attribute values. Each input byte is looked at
// once, so the '&' of a replacement is not escaped again. Bytes of multi-byte UTF-8 characters
// match no case and pass unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One decimal is fine enough for a plot measured in pixels and keeps the points lists short. SVG
// needs a point as the decimal separator, as the default "C" locale gives.
std::string coordinate(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// A number with at most `decimals` decimals, trailing zeros dropped.
std::string trimmed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Without this test a whole number would lose digits that count: "100" would become "1". With
    // a point, "2.50" becomes "2.5", and "2.00" first "2." and then "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Examples: 1,500,000 gives "1.5M", 12,500 gives "12.5k", and 9,999 stays "9999" because thousands
// are shortened from 10,000 on. Fractions keep up to two decimals, as the ticks of low rates need.
std::string countLabel(double value) {
    if (value >= 1e6) return trimmed(value / 1e6, 2) + "M";
    if (value >= 1e4) return trimmed(value / 1e3, 1) + "k";
    return trimmed(value, 2);
}

// Takes microseconds and picks the unit by size: 250 gives "250 µs", 1,500 gives "1.5 ms" and
// 2,000,000 gives "2 s".
std::string microsLabel(double micros) {
    if (micros >= 1e6) return trimmed(micros / 1e6, 2) + " s";
    if (micros >= 1e3) return trimmed(micros / 1e3, 2) + " ms";
    return trimmed(micros, 0) + " \u00b5s";
}

// m:ss, or h:mm:ss on the axes of a run of an hour or more; tenths when there are any.
std::string clockText(double seconds, bool withHours) {
    // Rounding to tenths comes before the split into minutes and seconds, so that a carry reaches
    // the minutes: 59.96 s is 600 tenths and reads "1:00", not "0:60". Times below zero read as
    // zero.
    long tenths = std::lround(std::max(seconds, 0.0) * 10);
    long whole = tenths / 10;
    char buffer[48];
    // The caller chooses by the axis, not by this value, so that the labels of one axis look
    // alike: 90 s reads "0:01:30" with hours and "1:30" without. Without hours the minutes simply
    // run on past 59.
    if (withHours) {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
    }
    std::string text = buffer;
    if (tenths % 10 != 0) {
        text += '.';
        text += std::to_string(tenths % 10);
    }
    return text;
}

// Characters, not bytes, of a UTF-8 text: for estimating a label's width.
std::size_t characters(std::string_view text) {
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx; counting the others
    // counts characters. "µs" has three bytes and counts as two.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// An estimate in SVG units, as no font is measured here: ten characters take 66. The lanes of the
// command labels and the spacing of the legend both rest on it.
double textWidth(std::string_view text) {
    return static_cast<double>(characters(text)) * kCharWidth;
}

// Maps seconds since the start of the run to x. `end` must be greater than `start`, or x() would
// divide by zero; timeAxisOf sees to that.
struct TimeAxis {
    double start = 0, end = 1;  // seconds at the left and right edges
    double step = 1;
    bool hours = false;
    // With an axis from 0 to 60 s, 30 s lands at 72 + 860 * 30 / 60 = 502. Times outside the axis
    // are not clamped.
    double x(double seconds) const {
        return kLeft + kPlotWidth * (seconds - start) / (end - start);
    }
    // The first tick: the first whole step from the left edge on.
    double firstTick() const { return std::ceil(start / step - 1e-9) * step; }
};

TimeAxis timeAxisOf(const RunReportData& data) {
    TimeAxis axis;
    axis.start = data.axisStart;
    // At least one second wide, so that a run without seconds or marks still gets an axis with a
    // usable width.
    axis.end = axis.start + 1;
    // Relies on the seconds being in order: the last one is taken as the latest. The marks need no
    // order, as each is compared.
    if (!data.seconds.empty()) axis.end = std::max(axis.end, double(data.seconds.back().second));
    for (const RunMark& mark : data.marks) axis.end = std::max(axis.end, mark.atSeconds);
    constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    // The largest step stands when none of them gives eight intervals or fewer, which happens on
    // axes longer than eight days; those get more ticks. Otherwise the loop takes the smallest
    // step that fits: 600 s would need ten intervals of 60 s, so it gets five of 120 s.
    axis.step = kSteps[std::size(kSteps) - 1];
    for (double step : kSteps) {
        if ((axis.end - axis.start) / step <= 8) {
            axis.step = step;
            break;
        }
    }
    // Goes by the end, not by the width: a window of a few minutes late in a long run has labels
    // past an hour too.
    axis.hours = axis.end >= 3600;
    return axis;
}

// The value axis of a chart: its range, its ticks and the function that writes their labels.
// `high` must be greater than `low`, and on a logarithmic scale `low` must be above zero.
struct Scale {
    bool logarithmic = false;
    double low = 0, high = 1;
    std::vector<double> ticks;
    std::string (*label)(double) = countLabel;

    // 0 at the bottom of the plot, 1 at the top.
    double fraction(double value) const {
        if (!logarithmic) return (value - low) / (high - low);
        // Values below `low`, zero among them, are raised to it and drawn on the bottom edge,
        // since the logarithm of zero is not finite. From 100 to 1,000,000, the value 10,000 lies
        // at (4 - 2) / (6 - 2) = 0.5.
        return (std::log10(std::max(value, low)) - std::log10(low)) /
               (std::log10(high) - std::log10(low));
    }
};

// The smallest of 1, 2 or 5 times a power of ten that is at least `raw`.
double niceStep(double raw) {
    // `raw` must be above zero for the logarithm. For 34 the power is 10; 10 and 20 are too small,
    // so the step is 50.
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double multiple : {1.0, 2.0, 5.0}) {
        // The tolerance keeps a rounding error from choosing the next larger step when `raw` is
        // meant to be exactly 1, 2 or 5 times the power.
        if (multiple * power >= raw * (1 - 1e-9)) return multiple * power;
    }
    // Reached when even five times the power is too small: 70 gives 100.
    return 10 * power;
}

// Starts at zero and ends at the first step that covers `maximum`, with about five steps at most.
// For 34 the raw step of 6.8 becomes 10, and the axis runs from 0 to 40. `whole` is for counts,
// where ticks between whole numbers would mean nothing.
Scale linearScale(double maximum, bool whole, std::string (*label)(double)) {
    Scale scale;
    scale.label = label;
    // Written as a negation so that it catches NaN as well as zero and less. A chart without
    // values, or with zeros alone, gets an axis from 0 to 1.
    if (!(maximum > 0)) maximum = 1;
    double step = niceStep(maximum / 5);
    // For a maximum of 2 the step would be 0.5; this raises it to 1, giving the ticks 0, 1 and 2.
    if (whole) step = std::max(step, 1.0);
    // The small subtraction keeps a quotient a hair above a whole number from adding an empty step
    // at the top.
    int steps = static_cast<int>(std::ceil(maximum / step - 1e-9));
    scale.high = steps * step;
    // Multiplied rather than added up, so that errors do not accumulate and the last tick equals
    // `high`.
    for (int i = 0; i <= steps; ++i) scale.ticks.push_back(i * step);
    return scale;
}

// Whole decades around the values; with three decades or fewer, 2 and 5 times each too.
Scale logScale(double minimum, double maximum, std::string (*label)(double)) {
    // `minimum` must be above zero. Values from 300 to 45,000 give first = 2 and last = 5, so an
    // axis from 100 to 100,000.
    Scale scale;
    scale.logarithmic = true;
    scale.label = label;
    int first = static_cast<int>(std::floor(std::log10(minimum)));
    // At least one decade: if all values were exactly 1,000, both ends would be 3, and
    // Scale::fraction would divide by zero.
    int last = std::max(first + 1, static_cast<int>(std::ceil(std::log10(maximum))));
    scale.low = std::pow(10.0, first);
    scale.high = std::pow(10.0, last);
    for (int decade = first; decade <= last; ++decade) {
        double value = std::pow(10.0, decade);
        scale.ticks.push_back(value);
        // The top decade gets its own tick alone, because 2 and 5 times it would lie above the
        // plot.
        if (last - first > 3 || decade == last) continue;
        scale.ticks.push_back(2 * value);
        scale.ticks.push_back(5 * value);
    }
    return scale;
}

struct Point {
    double seconds, value;
};
using Line = std::vector<Point>;

struct Series {
    std::string label, color;
    std::vector<Line> segments;  // broken where a bucket has no value
};

// The area between a series' per-bucket least and greatest values.
struct Band {
    // Both lines are sampled from the same buckets, so their points pair up at equal times;
    // drawChart joins them into one outline.
    std::string label, color;
    Line low, high;
};

// A chart ready to draw. The builders below fill the series, and the band if there is one, before
// they choose the scale, as it depends on the values. `id` goes into the SVG unescaped, so it must
// be a plain attribute value.
struct Chart {
    std::string id, heading, caption;
    Scale scale;
    std::vector<Series> series;
    std::optional<Band> band;
};

// Consecutive seconds that are plotted as one point. It is a view, so the vector of seconds must
// outlive it and not be resized meanwhile, and it must not be empty, because at() reads the last
// element.
struct Bucket {
    std::span<const RunSecond> seconds;
    double at() const { return seconds.back().second; }  // the end of its last interval
};

// Cuts the seconds into runs of `size`, the last one shorter if need be: ten seconds with size 4
// give buckets of 4, 4 and 2. `size` must be at least 1, or the loop would not advance. No seconds
// give no buckets.
std::vector<Bucket> bucketsOf(const std::vector<RunSecond>& seconds, std::size_t size) {
    std::vector<Bucket> buckets;
    std::span<const RunSecond> all(seconds);
    for (std::size_t begin = 0; begin < all.size(); begin += size) {
        buckets.push_back({all.subspan(begin, std::min(size, all.size() - begin))});
    }
    return buckets;
}

using Value = std::function<std::optional<double>(const RunSecond&)>;
enum class Reduce { Least, Mean, Greatest };

// Combines a bucket's values into one. Seconds without a value are left out of the count as well,
// so the mean of 4, none and 8 is 6. The result is empty when no second had a value.
std::optional<double> reduce(const Bucket& bucket, const Value& value, Reduce how) {
    std::optional<double> result;
    int count = 0;
    for (const RunSecond& second : bucket.seconds) {
        std::optional<double> v = value(second);
        if (!v) continue;
        ++count;
        if (!result) {
            result = v;
        } else if (how == Reduce::Least) {
            result = std::min(*result, *v);
        } else if (how == Reduce::Greatest) {
            result = std::max(*result, *v);
        } else {
            *result += *v;
        }
    }
    if (result && how == Reduce::Mean) *result /= count;
    return result;
}

// Makes one point per bucket and starts a new line after each gap, so that no stroke bridges a
// time without values: buckets with 5, 7, none and 6 give one line of two points and one of a
// single point.
std::vector<Line> sampled(const std::vector<Bucket>& buckets, const Value& value, Reduce how) {
    std::vector<Line> segments;
    bool open = false;
    for (const Bucket& bucket : buckets) {
        std::optional<double> v = reduce(bucket, value, how);
        if (!v) {
            open = false;
            continue;
        }
        // A line is begun when its first point is at hand, not at the gap, so no segment is ever
        // empty. drawChart counts on that when it takes a segment as a sign of data.
        if (!open) segments.emplace_back();
        open = true;
        segments.back().push_back({bucket.at(), *v});
    }
    return segments;
}

void forEachValue(const Chart& chart, const std::function<void(double)>& visit) {
    for (const Series& series : chart.series) {
        for (const Line& line : series.segments) {
            for (const Point& point : line) visit(point.value);
        }
    }
    // The upper edge suffices for finding the greatest value. The search for the least value, in
    // percentilesChart, runs on charts that have no band.
    if (chart.band) {
        for (const Point& point : chart.band->high) visit(point.value);
    }
}

// Zero for a chart without points, which linearScale turns into an axis up to 1.
double greatestValue(const Chart& chart) {
    double greatest = 0;
    forEachValue(chart, [&](double v) { greatest = std::max(greatest, v); });
    return greatest;
}

// Completes a caption such as "mean over 9 s" or "percentiles, the greatest over 9 s".
std::string bucketText(std::size_t size) {
    if (size == 1) return "each second";
    std::string text = "over ";
    text += std::to_string(size);
    return text + " s";
}

// Pads by state: online always, with its least and greatest where a point stands for several
// seconds; every other state that some pad was in.
Chart padsChart(const RunReportData& data, const std::vector<Bucket>& buckets, std::size_t size) {
    Chart chart{"chart-pads",
                "Pads by state",
                size == 1 ? std::string("at the end of each second")
                          : "mean " + bucketText(size) + ", online's least and greatest",
                {},
                {},
                {}};
    // The page's colours of the states.
    constexpr const char* kColors[kPadStates] = {"#2e7d32", "#e0a800", "#7d8fa3",
                                                 "#c62828", "#7b3fb0", "#1f1f1f"};
    for (std::size_t state = 0; state < kPadStates; ++state) {
        const bool online = state == static_cast<std::size_t>(PadState::Online);
        const bool seen = std::any_of(data.seconds.begin(), data.seconds.end(),
                                      [&](const RunSecond& s) { return s.padsByState[state]; });
        // Online is kept even at zero throughout, so that the chart shows a run in which no pad
        // came online. Another state appears if a single second of the data has a pad in it,
        // looked up in the seconds themselves and not in the bucket means.
        if (!online && !seen) continue;
        Value count = [state](const RunSecond& s) { return double(s.padsByState[state]); };
        std::string label(padStateName(static_cast<PadState>(state)));
        // The suffix tells the line from the band that online gets beside it; for the other states
        // the caption's "mean" is enough.
        chart.series.push_back({size == 1 || !online ? label : label + " (mean)", kColors[state],
                                sampled(buckets, count, Reduce::Mean)});
        if (online && size > 1) {
            // front() is valid here: a size above 1 means that there are seconds, hence buckets,
            // and a count exists for every second, so each sampling gives exactly one unbroken
            // line.
            std::vector<Line> low = sampled(buckets, count, Reduce::Least);
            std::vector<Line> high = sampled(buckets, count, Reduce::Greatest);
            chart.band =
                Band{"online, least to greatest", kColors[state], low.front(), high.front()};
        }
    }
    // The axis reaches at least the number of pads in the run, so the height of the online line
    // shows how much of the fleet is connected, even when few pads are.
    chart.scale = linearScale(std::max<double>(data.pads, greatestValue(chart)), true, countLabel);
    return chart;
}

Chart acknowledgedChart(const std::vector<Bucket>& buckets, std::size_t size) {
    Chart chart{"chart-acknowledged",
                "Reports acknowledged per second",
                size == 1 ? std::string("by data type") : "by data type, mean " + bucketText(size),
                {},
                {},
                {}};
    constexpr const char* kLabels[kReportKinds] = {"data type 0", "data type 1", "data type 2",
                                                   "online reports"};
    constexpr const char* kColors[kReportKinds] = {"#2563eb", "#16a34a", "#d97706", "#9333ea"};
    // All kinds are drawn, those without reports as a line at zero, so the legend and colours are
    // the same in each report.
    for (std::size_t kind = 0; kind < kReportKinds; ++kind) {
        Value count = [kind](const RunSecond& s) { return double(s.acknowledged[kind]); };
        chart.series.push_back(
            {kLabels[kind], kColors[kind], sampled(buckets, count, Reduce::Mean)});
    }
    // Means over a bucket can lie below one per second, so the ticks may be fractions.
    chart.scale = linearScale(greatestValue(chart), false, countLabel);
    return chart;
}

// The percentiles of each second's `field`, "of each second's <what>".
Chart percentilesChart(const std::vector<Bucket>& buckets, std::size_t size, const char* id,
                       const char* heading, std::optional<LatencyPercentiles> RunSecond::*field,
                       const char* what) {
    // Serves both latencies: `field` selects which optional percentiles of a second are read, and
    // the drawing rules stay the same for the two charts.
    Chart chart{id,
                heading,
                size == 1 ? std::string("percentiles of each second's ") + what
                          : "percentiles, the greatest " + bucketText(size),
                {},
                {},
                {}};
    using Percentile = std::uint64_t LatencyPercentiles::*;
    struct Drawn {
        const char* label;
        const char* color;
        Percentile percentile;
    };
    for (const Drawn& p : {Drawn{"p50", "#16a34a", &LatencyPercentiles::p50},
                           Drawn{"p90", "#d97706", &LatencyPercentiles::p90},
                           Drawn{"p99", "#dc2626", &LatencyPercentiles::p99}}) {
        // The member pointers are copied into the function, so it does not depend on the loop's
        // `p`.
        Value value = [field,
                       percentile = p.percentile](const RunSecond& s) -> std::optional<double> {
            // A second without measurements has no value, which is not the same as zero latency:
            // the line breaks if a whole bucket has none.
            if (!(s.*field)) return std::nullopt;
            return double(*(s.*field).*percentile);
        };
        // Averaging percentiles would not give a percentile, and would flatten a short stall. A
        // point is therefore the worst second of its bucket; p50 over 9 s is the highest of nine
        // medians, not the median of the nine seconds together.
        chart.series.push_back({p.label, p.color, sampled(buckets, value, Reduce::Greatest)});
    }
    // Latencies spread over decades when a broker stalls: a log axis keeps both the usual
    // milliseconds and the stall readable. Within a narrow range a linear one reads better.
    double least = 0, greatest = greatestValue(chart);
    // Zeros are passed over because they have no place on a logarithmic axis. `least` stays 0
    // until a positive value is found, so 0 also means that there was none.
    forEachValue(chart, [&](double v) {
        if (v > 0 && (least == 0 || v < least)) least = v;
    });
    // From 2,000 to 45,000 µs the ratio is 22.5 and the axis is logarithmic; up to 30,000 µs it is
    // 15 and the axis stays linear. Without a positive value the first condition keeps logScale
    // from being called.
    if (least > 0 && greatest >= 20 * least) {
        chart.scale = logScale(least, greatest, microsLabel);
        chart.caption += ", log scale";
    } else {
        chart.scale = linearScale(greatest, false, microsLabel);
    }
    return chart;
}

Chart deliveredChart(const std::vector<Bucket>& buckets, std::size_t size) {
    Chart chart{"chart-delivered",
                "Reports delivered per second",
                size == 1 ? std::string("to the audit's subscribers, beside those acknowledged")
                          : "to the audit's subscribers, mean " + bucketText(size),
                {},
                {},
                {}};
    // The sum over all report kinds, so that one line can be compared with the deliveries.
    Value acknowledged = [](const RunSecond& s) {
        double total = 0;
        for (std::uint64_t count : s.acknowledged) total += double(count);
        return total;
    };
    Value delivered = [](const RunSecond& s) { return double(s.delivered); };
    chart.series.push_back(
        {"acknowledged", "#94a3b8", sampled(buckets, acknowledged, Reduce::Mean)});
    // Added second so that it is painted over the grey acknowledged line where the two coincide.
    chart.series.push_back({"delivered", "#0891b2", sampled(buckets, delivered, Reduce::Mean)});
    chart.scale = linearScale(greatestValue(chart), false, countLabel);
    return chart;
}

Chart reconnectionsChart(const std::vector<Bucket>& buckets, std::size_t size) {
    // The greatest of a bucket, so that a burst of one second stays as high as it was.
    Chart chart{"chart-reconnections",
                "Reconnections per second",
                size == 1 ? std::string() : "the greatest " + bucketText(size),
                {},
                {},
                {}};
    Value value = [](const RunSecond& s) { return double(s.reconnections); };
    chart.series.push_back({"reconnections", "#dc2626", sampled(buckets, value, Reduce::Greatest)});
    // With the greatest of a bucket each point is some second's own count, so whole steps fit.
    chart.scale = linearScale(greatestValue(chart), true, countLabel);
    return chart;
}

// Connection tries that failed, a series for each cause that occurred; the greatest of a
// bucket, as for reconnections.
Chart failedTriesChart(const RunReportData& data, const std::vector<Bucket>& buckets,
                       std::size_t size) {
    Chart chart{"chart-tries",
                "Connection tries failing per second",
                size == 1 ? std::string("by cause") : "by cause, the greatest " + bucketText(size),
                {},
                {},
                {}};
    constexpr const char* kColors[] = {"#dc2626", "#d97706", "#9333ea", "#2563eb", "#0891b2",
                                       "#65a30d", "#db2777", "#57534e", "#ca8a04", "#4f46e5"};
    // Moves on for drawn causes alone, so the first ten lines differ in colour whichever causes
    // they are. The same cause can thus have another colour in another run.
    std::size_t color = 0;
    for (std::size_t cause = 0; cause < kTryCauses; ++cause) {
        // `tries` counts the tries that succeeded too, and those do not belong in this chart.
        if (static_cast<TryCause>(cause) == TryCause::Connected) continue;
        const bool seen = std::any_of(data.seconds.begin(), data.seconds.end(),
                                      [&](const RunSecond& s) { return s.tries[cause]; });
        if (!seen) continue;
        Value count = [cause](const RunSecond& s) { return double(s.tries[cause]); };
        chart.series.push_back({std::string(tryCauseText(static_cast<TryCause>(cause))),
                                kColors[color++ % std::size(kColors)],
                                sampled(buckets, count, Reduce::Greatest)});
    }
    if (chart.series.empty()) {
        // None failed: a line at zero says so where "no data" would not.
        Value none = [](const RunSecond&) { return 0.0; };
        // With no buckets at all this series has no points either, and drawChart writes "no data"
        // after all.
        chart.series.push_back(
            {"none failed", "#16a34a", sampled(buckets, none, Reduce::Greatest)});
    }
    chart.scale = linearScale(greatestValue(chart), true, countLabel);
    return chart;
}

// A command's label above the plots: its text, or its number in the commands table where
// the text would run into a neighbour's, or nothing where even the number would.
struct MarkLabel {
    double x = 0;
    std::string text;
    // Holds the number, the full command and its time, whatever becomes of the visible text.
    std::string tooltip;
    // Set when the text stands to the left of its line because it would run past the right edge.
    bool anchorEnd = false;
    // Counted from the top. It is kMaxLanes when no lane was free; the text is then empty and the
    // lane is not used.
    int lane = 0;
};

// Worked out once and used for each chart; `lanes` is the number of rows to keep free above the
// plot.
struct MarkLayout {
    std::vector<MarkLabel> labels;
    int lanes = 0;
};

MarkLayout layOutMarks(const RunReportData& data, const TimeAxis& axis) {
    // Indices are sorted instead of the marks, because index + 1 is the command's number in the
    // table, which lists the marks in their given order.
    std::vector<std::size_t> order(data.marks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so that commands given at the same moment keep their order and the earlier one gets
    // the first choice of lane.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return data.marks[a].atSeconds < data.marks[b].atSeconds;
    });
    MarkLayout layout;
    std::vector<std::vector<std::pair<double, double>>> taken(kMaxLanes);
    auto lane = [&](int index) -> auto& { return taken[static_cast<std::size_t>(index)]; };
    constexpr double kGap = 8;
    // Two texts in a lane must be at least kGap apart. If one spans 72 to 138, a text starting at
    // 140 does not fit, since 140 < 138 + 8; one starting at 146 does.
    auto fits = [&](int index, double from, double to) {
        return std::none_of(lane(index).begin(), lane(index).end(), [&](const auto& extent) {
            return from < extent.second + kGap && extent.first < to + kGap;
        });
    };
    for (std::size_t index : order) {
        const RunMark& mark = data.marks[index];
        MarkLabel label;
        label.x = axis.x(mark.atSeconds);
        label.tooltip = std::to_string(index + 1) + ". " + mark.command + " at " +
                        clockText(mark.atSeconds, axis.hours);
        std::pair<double, double> extent;
        bool placed = false;
        // The number alone where the command does not fit. (Appended: GCC 12 at -O3 warns of
        // an overlapping copy in "#" + std::to_string(...).)
        std::string number = "#";
        number += std::to_string(index + 1);
        // The command is tried in all the lanes before the number is tried in any, so a readable
        // text in a lower lane wins over a number in the top one.
        for (const std::string& text : {mark.command, number}) {
            double width = textWidth(text);
            label.text = text;
            // A command of ten characters at x = 900 would end at 900 + 3 + 66 = 969, past the
            // width of 960, so it goes to the left and spans 831 to 897.
            label.anchorEnd = label.x + 3 + width > kWidth;
            extent = label.anchorEnd ? std::pair{label.x - 3 - width, label.x - 3}
                                     : std::pair{label.x + 3, label.x + 3 + width};
            // Takes the topmost free lane; running through without a break leaves the lane at
            // kMaxLanes, which the next statement reads as not placed.
            for (label.lane = 0; label.lane < kMaxLanes; ++label.lane) {
                if (fits(label.lane, extent.first, extent.second)) break;
            }
            placed = label.lane < kMaxLanes;
            if (placed) break;
        }
        if (placed) {
            // Recorded for the labels still to come; a label without text takes no room.
            lane(label.lane).push_back(extent);
            layout.lanes = std::max(layout.lanes, label.lane + 1);
        } else {
            // So crowded that not even the number fits: the line alone, with its tooltip;
            // the table lists the command all the same.
            label.text.clear();
        }
        layout.labels.push_back(std::move(label));
    }
    return layout;
}

// Where values and times land in a chart's plot.
struct Placement {
    // Holds references, so the axis and the scale must outlive it, as they do within drawChart.
    const TimeAxis& axis;
    const Scale& scale;
    double plotTop;
    double x(double seconds) const { return axis.x(seconds); }
    // SVG's y grows downwards, hence the 1 - fraction: the bottom of the scale lands at plotTop +
    // 170 and its top at plotTop.
    double y(double value) const { return plotTop + kPlotHeight * (1 - scale.fraction(value)); }
    // An SVG points list: "x,y x,y ...".
    std::string points(const Line& line) const {
        std::string text;
        for (const Point& point : line) {
            if (!text.empty()) text += ' ';
            text += coordinate(x(point.seconds)) + ',' + coordinate(y(point.value));
        }
        return text;
    }
};

// Writes one figure with its SVG. Later SVG elements cover earlier ones, so the order matters:
// grid, band, series, then the command lines over them.
void drawChart(std::ostringstream& out, const Chart& chart, const TimeAxis& axis,
               const MarkLayout& marks) {
    // With two lanes the plot starts at 8 + 2 * 15 + 4 = 42 and the chart is 42 + 170 + 56 = 268
    // high; without marks it starts at 8 and the height is 234.
    double plotTop = kTop + marks.lanes * kLaneHeight + (marks.lanes > 0 ? 4 : 0);
    double plotBottom = plotTop + kPlotHeight;
    double height = plotBottom + kBelow;
    const Scale& scale = chart.scale;
    Placement place{axis, scale, plotTop};

    out << "<figure class=\"run-chart\">\n<figcaption>" << escape(chart.heading);
    if (!chart.caption.empty()) out << " <span>" << escape(chart.caption) << "</span>";
    out << "</figcaption>\n<svg class=\"chart\" id=\"" << chart.id << "\" viewBox=\"0 0 "
        << coordinate(kWidth) << ' ' << coordinate(height) << "\" width=\"" << coordinate(kWidth)
        << "\" height=\"" << coordinate(height) << "\" role=\"img\" aria-label=\""
        << escape(chart.heading) << "\">\n";
    out << "<rect class=\"plot\" x=\"" << coordinate(kLeft) << "\" y=\"" << coordinate(plotTop)
        << "\" width=\"" << coordinate(kPlotWidth) << "\" height=\"" << coordinate(kPlotHeight)
        << "\"/>\n";

    for (double tick : scale.ticks) {
        double y = place.y(tick);
        out << "<line class=\"grid\" x1=\"" << coordinate(kLeft) << "\" x2=\""
            << coordinate(kLeft + kPlotWidth) << "\" y1=\"" << coordinate(y) << "\" y2=\""
            << coordinate(y) << "\"/><text class=\"tick\" x=\"" << coordinate(kLeft - 6)
            << "\" y=\"" << coordinate(y + 4) << "\" text-anchor=\"end\">"
            << escape(scale.label(tick)) << "</text>\n";
    }
    // Ticks are multiples of the step, not offsets from the left edge: an axis from 130 to 430 s
    // has a step of 60 and ticks at 180, 240, 300, 360 and 420. The tolerance keeps a tick that
    // falls on the right edge.
    for (double tick = axis.firstTick(); tick <= axis.end + 1e-9; tick += axis.step) {
        double x = axis.x(tick);
        out << "<line class=\"grid\" x1=\"" << coordinate(x) << "\" x2=\"" << coordinate(x)
            << "\" y1=\"" << coordinate(plotTop) << "\" y2=\"" << coordinate(plotBottom + 4)
            << "\"/><text class=\"tick\" x=\"" << coordinate(x) << "\" y=\""
            << coordinate(plotBottom + 17) << "\" text-anchor=\"middle\">"
            << clockText(tick, axis.hours) << "</text>\n";
    }

    if (chart.band) {
        // The lower line from left to right, then the upper one back from right to left, goes once
        // around the area. Without the reversal the outline would cross itself.
        Line outline = chart.band->low;
        outline.insert(outline.end(), chart.band->high.rbegin(), chart.band->high.rend());
        out << "<polygon class=\"band\" fill=\"" << chart.band->color << "\" points=\""
            << place.points(outline) << "\"/>\n";
    }
    bool anyData = false;
    for (const Series& series : chart.series) {
        for (const Line& line : series.segments) {
            anyData = true;
            // A polyline through one point would show nothing, so a value between two gaps is
            // drawn as a dot.
            if (line.size() == 1) {
                out << "<circle class=\"dot\" data-series=\"" << escape(series.label)
                    << "\" fill=\"" << series.color << "\" r=\"2\" cx=\""
                    << coordinate(place.x(line[0].seconds)) << "\" cy=\""
                    << coordinate(place.y(line[0].value)) << "\"/>\n";
            } else {
                out << "<polyline class=\"series\" data-series=\"" << escape(series.label)
                    << "\" stroke=\"" << series.color << "\" points=\"" << place.points(line)
                    << "\"/>\n";
            }
        }
    }
    // Zeros are data and have been drawn as a line; this is for series without a single point,
    // such as latencies when nothing was acknowledged.
    if (!anyData) {
        out << "<text class=\"no-data\" x=\"" << coordinate(kLeft + kPlotWidth / 2) << "\" y=\""
            << coordinate(plotTop + kPlotHeight / 2 + 5) << "\" text-anchor=\"middle\">no data"
            << "</text>\n";
    }

    for (const MarkLabel& label : marks.labels) {
        // A labelled line starts at the top of its lane so that it reaches its text; one without
        // text begins at the plot and does not cut through the labels above.
        double laneTop = label.text.empty() ? plotTop : kTop + label.lane * kLaneHeight;
        out << "<g class=\"mark\"><title>" << escape(label.tooltip) << "</title><line x1=\""
            << coordinate(label.x) << "\" x2=\"" << coordinate(label.x) << "\" y1=\""
            << coordinate(laneTop) << "\" y2=\"" << coordinate(plotBottom) << "\"/>";
        if (!label.text.empty()) {
            // The offset of 3 and the side must match the extents reckoned in layOutMarks, or
            // labels that were found to fit could overlap.
            out << "<text x=\"" << coordinate(label.anchorEnd ? label.x - 3 : label.x + 3)
                << "\" y=\"" << coordinate(laneTop + kLaneHeight - 4) << "\""
                << (label.anchorEnd ? " text-anchor=\"end\"" : "") << ">" << escape(label.text)
                << "</text>";
        }
        out << "</g>\n";
    }

    double x = kLeft;
    // Below the time labels, whose baseline is at 17; of kBelow's 56 units, 14 remain under this
    // line.
    double y = plotBottom + 42;
    // Writes an entry at x and then moves x on for the next. The callers build the swatch from the
    // same x, which works because the argument is evaluated before the body changes x.
    auto legendEntry = [&](const std::string& text, const std::string& swatch) {
        out << "<g class=\"legend\">" << swatch << "<text x=\"" << coordinate(x + 22) << "\" y=\""
            << coordinate(y + 4) << "\">" << escape(text) << "</text></g>\n";
        // 22 units for the swatch, the estimated text and a gap of 18: "p50" moves x on by 22 +
        // 19.8 + 18 = 59.8.
        x += 22 + textWidth(text) + 18;
    };
    for (const Series& series : chart.series) {
        legendEntry(series.label, "<rect x=\"" + coordinate(x) + "\" y=\"" + coordinate(y - 1.5) +
                                      "\" width=\"16\" height=\"3\" fill=\"" + series.color +
                                      "\"/>");
    }
    if (chart.band) {
        legendEntry(chart.band->label,
                    "<rect class=\"band\" x=\"" + coordinate(x) + "\" y=\"" + coordinate(y - 5) +
                        "\" width=\"16\" height=\"10\" fill=\"" + chart.band->color + "\"/>");
    }
    out << "</svg>\n</figure>\n";
}

// Styles general elements such as body and h1, so it is for the full report alone and is not part
// of runChartStyle(). FONTS stands for the font list and is filled in by withFonts.
constexpr const char* kPageStyle = R"(:root{color-scheme:light}
body{margin:0;background:#f6f7f9;color:#1f2328;font:14px/1.45 FONTS}
main{max-width:1000px;margin:0 auto;padding:24px 20px 40px}
h1{font-size:22px;margin:0 0 4px;overflow-wrap:anywhere}
h2{font-size:16px;margin:28px 0 10px}
.run{color:#57606a;margin:0}
.summary{border-collapse:collapse;background:#fff;border:1px solid #d0d7de}
.summary th,.summary td{padding:4px 14px;text-align:left;border-bottom:1px solid #eaeef2;vertical-align:top}
.summary tr:last-child>*{border-bottom:0}
.summary th{color:#57606a;font-weight:600}
.summary td{overflow-wrap:anywhere}
)";

// The charts' and the commands' table's: all of it scoped to their elements, so that it can
// join another page's.
constexpr const char* kChartStyle =
    R"(table.commands{border-collapse:collapse;background:#fff;border:1px solid #d0d7de}
.commands th,.commands td{padding:4px 14px;text-align:left;border-bottom:1px solid #eaeef2;vertical-align:top}
.commands tbody tr:last-child>*{border-bottom:0}
.commands thead th{color:#57606a;font-weight:600}
.commands td{overflow-wrap:anywhere}
.commands .at{font-variant-numeric:tabular-nums;white-space:nowrap}
figure.run-chart{margin:0 0 16px;background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:12px 12px 4px}
.run-chart figcaption{font-weight:600;margin:0 0 4px}
.run-chart figcaption span{font-weight:400;color:#57606a;margin-left:6px}
svg.chart{display:block;max-width:100%;height:auto}
svg.chart text{font:11px FONTS;fill:#1f2328}
svg.chart .plot{fill:#fff;stroke:#d0d7de}
svg.chart .grid{stroke:#eaeef2}
svg.chart .tick{fill:#57606a}
svg.chart .series{fill:none;stroke-width:1.6;stroke-linejoin:round;stroke-linecap:round}
svg.chart .band{opacity:.22}
svg.chart .mark line{stroke:#8250df;stroke-width:1;stroke-dasharray:4 3}
svg.chart .mark text{fill:#6639ba}
svg.chart .no-data{font-size:14px;fill:#8c959f}
)";

// Searches from the start after each replacement until no FONTS is left; 5 is the length of that
// word.
std::string withFonts(std::string text) {
    for (std::size_t at; (at = text.find("FONTS")) != std::string::npos;) {
        text.replace(at, 5, kFonts);
    }
    return text;
}

}  // namespace

// A page that embeds the charts needs these rules: without them the series' polylines, for one,
// would be filled with SVG's default black.
std::string runChartStyle() { return withFonts(kChartStyle); }

std::string renderRunCharts(const RunReportData& data) {
    TimeAxis axis = timeAxisOf(data);
    // Division rounded up, so that the buckets never exceed kMaxPoints: 430 seconds give size 1,
    // 431 give 2, and 3,600 give 9 and thus 400 points. Without any seconds the quotient is 0;
    // raising it to 1 lets the captions speak of single seconds.
    std::size_t bucketSize =
        std::max<std::size_t>(1, (data.seconds.size() + kMaxPoints - 1) / kMaxPoints);
    std::vector<Bucket> buckets = bucketsOf(data.seconds, bucketSize);
    MarkLayout marks = layOutMarks(data, axis);

    std::vector<Chart> charts{
        padsChart(data, buckets, bucketSize), acknowledgedChart(buckets, bucketSize),
        percentilesChart(buckets, bucketSize, "chart-latency", "PUBACK latency",
                         &RunSecond::latency, "acknowledgements")};
    // Without an audit these two charts are left out rather than drawn empty.
    if (data.audited) {
        charts.push_back(deliveredChart(buckets, bucketSize));
        charts.push_back(percentilesChart(buckets, bucketSize, "chart-end-to-end",
                                          "End-to-end latency", &RunSecond::endToEnd,
                                          "deliveries"));
    }
    charts.push_back(reconnectionsChart(buckets, bucketSize));
    charts.push_back(failedTriesChart(data, buckets, bucketSize));
    std::ostringstream out;
    for (const Chart& chart : charts) drawChart(out, chart, axis, marks);

    out << "<h2>Commands</h2>\n";
    if (data.marks.empty()) {
        out << "<p class=\"run\">No commands were given.</p>\n";
    } else {
        out << "<table class=\"commands\">\n<thead><tr><th>#</th><th>At</th><th>Command</th>"
               "</tr></thead>\n<tbody>\n";
        // In the order given, so that the numbers here agree with those in the charts' labels and
        // tooltips.
        for (std::size_t i = 0; i < data.marks.size(); ++i) {
            out << "<tr><td>" << i + 1 << "</td><td class=\"at\">"
                << clockText(data.marks[i].atSeconds, axis.hours) << "</td><td>"
                << escape(data.marks[i].command) << "</td></tr>\n";
        }
        out << "</tbody>\n</table>\n";
    }
    return out.str();
}

std::string renderRunReport(const RunReportData& data) {
    // Taken from the same axis that the charts use, so that the duration in the heading is written
    // like their time labels.
    const bool hours = timeAxisOf(data).hours;
    std::ostringstream out;
    // The policy has to allow inline styles because the page's own style element is one; other
    // kinds of content fall under default-src 'none'.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        // The page loads nothing: no scripts, no other files.
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        << escape(data.title) << "</title>\n<style>\n"
        << withFonts(kPageStyle) << runChartStyle() << "</style>\n</head>\n<body>\n<main>\n<h1>"
        << escape(data.title) << "</h1>\n<p class=\"run\">Started " << escape(data.startedAt)
        << " \u00b7 ended " << escape(data.endedAt) << " \u00b7 " << data.pads << " pads \u00b7 "
        << (data.seconds.empty() ? std::string("under a second")
                                 : clockText(data.seconds.back().second, hours))
        << "</p>\n";

    out << "<h2>Summary</h2>\n<table class=\"summary\">\n";
    // Label and value are plain text and are escaped here, so the caller must not pass markup or
    // text escaped already.
    for (const auto& [label, value] : data.summary) {
        out << "<tr><th>" << escape(label) << "</th><td>" << escape(value) << "</td></tr>\n";
    }
    // The charts come back as finished HTML with their texts escaped inside, so they go in as they
    // are; escaping them here would show their tags as text.
    out << "</table>\n<h2>Over time</h2>\n" << renderRunCharts(data);
    out << "</main>\n</body>\n</html>\n";
    return out.str();
}

}  // namespace fleet
