// The status line as text, from figures taken of the fleet; no I/O, so that tests reach it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/stats.h"

namespace fleet {

// Connection tries by TryCause.
using TriesByCause = std::array<std::int64_t, kTryCauses>;

// "certificate not trusted<separator>12, timed out<separator>3": the causes of `tries` that are
// not connections, those without a try left out.
std::string failedTriesText(const TriesByCause& tries, std::string_view separator);

// What the status line shows of the audit: reports its subscriber received, acknowledged ones
// it has not yet, and the subscriber itself while it is not subscribed ("connecting",
// "reconnecting", ...).
struct AuditStatus {
    std::int64_t delivered = 0;
    std::int64_t awaited = 0;
    std::string subscriber;
};

// What the status line shows of the fleet, summed over its loops.
struct StatusFigures {
    std::uint32_t pads = 0;
    std::int64_t online = 0;
    std::int64_t reconnecting = 0;
    std::int64_t acknowledged = 0;
    std::int64_t inFlight = 0;
    std::int64_t switchedOff = 0;
    TriesByCause tries{};              // since the start
    std::optional<AuditStatus> audit;  // with --audit
};

// "online 9/10, reconnecting 1, ...": why tries fail is told only for the tries that ended
// since `triesBefore`, the tries of the line before, and only as long as some do.
std::string statusLineOf(const StatusFigures& figures, const TriesByCause& triesBefore);

}  // namespace fleet
