/*
 * Formats the figures of a finished run into label and value pairs, whose order is the order of
 * display. Lines that need an audit, or an unchecked certificate, appear only when the figures
 * hold one. The text for failed tries comes from the same function as the status line's, with a
 * different separator.
 */
#include "app/summary_text.h"

#include <cstdio>
#include <numeric>

namespace fleet {
namespace {

// "12 (data type 0: 3, data type 1: 4, data type 2: 5, online: 0)".
std::string byKindText(const std::array<std::int64_t, kReportKinds>& counts) {
    // Indexed by report kind, so the names must follow that enumeration's order and number
    // kReportKinds; a kind added without a name would read past the end.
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

std::string latencyText(const LatencyHistogram& latency) {
    return "median " + milliseconds(latency.percentile(0.5)) + ", 99th percentile " +
           milliseconds(latency.percentile(0.99)) + ", max " + milliseconds(latency.max());
}

}  // namespace

std::string milliseconds(std::uint64_t micros) {
    char text[32];
    // The largest 64-bit value gives 17 digits before the point, 24 characters in all, so the
    // buffer cannot overflow.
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
    // The index is the Outcome value, so the lines follow the order of that enumeration, and
    // outcomes with a count of zero are listed too.
    for (std::size_t outcome = 0; outcome < figures.settled.size(); ++outcome) {
        const auto fate = static_cast<Outcome>(outcome);
        // Only an audit can tell a report that never arrived.
        if (fate == Outcome::AckedNeverDelivered && !figures.audit) continue;
        lines.emplace_back(outcomeText(fate), std::to_string(figures.settled[outcome]));
    }
    const TriesByCause& tries = figures.tries;
    // The 64-bit zero sets the type of the sum; a plain 0 would add up in int.
    std::string triesText =
        std::to_string(std::accumulate(tries.begin(), tries.end(), std::int64_t{0})) +
        " (connected: " + std::to_string(tries[static_cast<std::size_t>(TryCause::Connected)]);
    const std::string failed = failedTriesText(tries, ": ");
    if (!failed.empty()) triesText += ", " + failed;
    lines.emplace_back("connection tries", triesText + ")");
    if (figures.insecure) lines.emplace_back("tls", kInsecureText);
    lines.emplace_back("PUBACK latency", latencyText(figures.latency));
    // Without an audit these two lines are left out rather than shown as zeros, which would look
    // like reports lost.
    if (const auto& audit = figures.audit) {
        lines.emplace_back("delivered", std::to_string(audit->delivered) +
                                            " (duplicates: " + std::to_string(audit->duplicates) +
                                            ", unmatched: " + std::to_string(audit->unmatched) +
                                            ")");
        lines.emplace_back("end-to-end latency", latencyText(audit->endToEnd));
    }
    return lines;
}

}  // namespace fleet
