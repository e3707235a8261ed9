#include "app/summary_text.h"

#include <cstdio>
#include <numeric>

namespace fleet {
namespace {

// "12 (data type 0: 3, data type 1: 4, data type 2: 5, online: 0)".
std::string byKindText(const std::array<std::int64_t, kReportKinds>& counts) {
    static constexpr const char* kNames[] = {"data type 0", "data type 1", "data type 2", "online"};
    std::int64_t all = 0;
    std::string kinds;
    for (std::size_t kind = 0; kind < counts.size(); ++kind) {
        all += counts[kind];
        kinds +=
            std::string(kind == 0 ? "" : ", ") + kNames[kind] + ": " + std::to_string(counts[kind]);
    }
    return std::to_string(all) + " (" + kinds + ")";
}

}  // namespace

std::string milliseconds(std::uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000);
    return text;
}

SummaryLines summaryLinesOf(const SummaryFigures& figures) {
    SummaryLines lines{
        {"pads", std::to_string(figures.pads)},
        {"reconnections", std::to_string(figures.reconnections)},
        {"reports published", byKindText(figures.published)},
        {"acknowledged", byKindText(figures.acknowledged)},
    };
    for (std::size_t outcome = 0; outcome < figures.settled.size(); ++outcome) {
        lines.emplace_back(outcomeText(static_cast<Outcome>(outcome)),
                           std::to_string(figures.settled[outcome]));
    }
    const TriesByCause& tries = figures.tries;
    std::string triesText =
        std::to_string(std::accumulate(tries.begin(), tries.end(), std::int64_t{0})) +
        " (connected: " + std::to_string(tries[static_cast<std::size_t>(TryCause::Connected)]);
    const std::string failed = failedTriesText(tries, ": ");
    if (!failed.empty()) triesText += ", " + failed;
    lines.emplace_back("connection tries", triesText + ")");
    if (figures.insecure) lines.emplace_back("tls", kInsecureText);
    const LatencyHistogram& latency = figures.latency;
    lines.emplace_back("PUBACK latency", "median " + milliseconds(latency.percentile(0.5)) +
                                             ", 99th percentile " +
                                             milliseconds(latency.percentile(0.99)) + ", max " +
                                             milliseconds(latency.max()));
    return lines;
}

}  // namespace fleet
