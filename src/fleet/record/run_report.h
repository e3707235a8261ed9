// The run report: one self-contained HTML page (inline CSS and SVG, no scripts, nothing
// loaded from elsewhere) with a run's summary and its charts over time; and the same charts
// alone, over the last minutes, for the live page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/fleet_view.h"
#include "model/stats.h"

namespace fleet {

struct LatencyPercentiles {
    std::uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
};

struct RunSecond {
    std::uint32_t second = 0;  // seconds since the start of the run at the end of this interval
    std::array<std::uint32_t, kPadStates> padsByState{};     // at that moment, by PadState
    std::array<std::uint64_t, kReportKinds> acknowledged{};  // during the interval, by ReportKind
    std::uint64_t reconnections = 0;                         // during the interval
    std::array<std::uint64_t, kTryCauses> tries{};           // connection tries ended, by TryCause
    // Of the acknowledgements of the interval; none when there were none.
    std::optional<LatencyPercentiles> latency;
    // With an audit: the reports its subscribers received during the interval, and the
    // percentiles of their end-to-end latencies; none when none arrived.
    std::uint64_t delivered = 0;
    std::optional<LatencyPercentiles> endToEnd;
};

inline std::uint32_t onlineOf(const RunSecond& second) {
    return second.padsByState[static_cast<std::size_t>(PadState::Online)];
}

struct RunMark {
    double atSeconds = 0;
    std::string command;
};

struct RunReportData {
    std::string title;
    std::string startedAt, endedAt;  // RFC 3339 UTC texts, shown as they are
    std::uint32_t pads = 0;
    bool audited = false;  // draws the deliveries and their end-to-end latency too
    std::vector<std::pair<std::string, std::string>> summary;  // label and value, in order
    std::vector<RunSecond> seconds;                            // in order; may be empty
    std::vector<RunMark> marks;
    double axisStart = 0;  // seconds since the start at the time axis' left end
};

std::string renderRunReport(const RunReportData& data);
// The charts and the commands' table alone, as HTML elements to place in a page styled with
// runChartStyle().
std::string renderRunCharts(const RunReportData& data);
std::string runChartStyle();

}  // namespace fleet
