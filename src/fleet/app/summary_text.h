// The run's summary as text, from figures taken of the fleet at its end; no I/O, so that tests
// reach it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/status_text.h"
#include "model/stats.h"
#include "record/ledger.h"

namespace fleet {

// Said at the start and in the summary, so that no run against a broker whose certificate
// was never checked passes for one that was.
inline constexpr char kInsecureText[] =
    "--insecure: the broker's certificate and name are not checked (for test brokers only)";

// "1.250 ms".
std::string milliseconds(std::uint64_t micros);

// What the summary tells of the audit's subscriber.
struct AuditSummary {
    std::int64_t delivered = 0;
    std::int64_t duplicates = 0;
    std::int64_t unmatched = 0;
    LatencyHistogram endToEnd;
};

// What the summary tells of the fleet, summed over its loops.
struct SummaryFigures {
    std::uint32_t pads = 0;
    std::int64_t reconnections = 0;
    std::array<std::int64_t, kReportKinds> published{};     // by ReportKind
    std::array<std::int64_t, kReportKinds> acknowledged{};  // by ReportKind
    std::array<std::int64_t, kOutcomes> settled{};          // by Outcome
    TriesByCause tries{};
    bool insecure = false;  // the broker's certificate went unchecked
    LatencyHistogram latency;
    std::optional<AuditSummary> audit;  // with --audit
};

// A label and its figure a line, in the order the summary tells them.
using SummaryLines = std::vector<std::pair<std::string, std::string>>;

SummaryLines summaryLinesOf(const SummaryFigures& figures);

}  // namespace fleet
