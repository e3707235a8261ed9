// What the fleet shows of itself to the HTTP API, the page and the metrics: snapshots taken on
// the loops' threads and handed over by value, and the interface the API steers the fleet
// through. No I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/commands.h"
#include "model/shards.h"
#include "model/stats.h"

namespace fleet {

// A pad as the page and the API tell it: connected, making a connection try, waiting for its
// next try, its network cut or stalled by a drill, or switched off. A drill outranks the
// session's own state.
enum class PadState : std::uint8_t { Online, Trying, Waiting, Cut, Stalled, Off };
inline constexpr int kPadStates = 6;

// "online", "trying", "waiting", "cut", "stalled", "off".
std::string_view padStateName(PadState state);
std::optional<PadState> padStateNamed(std::string_view name);
// One letter a pad in the page's grid: O, T, W, C, S and X (off).
char padStateLetter(PadState state);

// The fleet's figures at one moment.
// What an audit's subscriber received, for the metrics. Declared apart from the figures that
// hold it: a class nested in the one whose std::optional member it is cannot be default
// constructed there yet, in clang's eyes.
struct AuditFigures {
    std::uint64_t delivered = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t unmatched = 0;
    std::uint64_t neverDelivered = 0;
    LatencyBuckets endToEnd;
};

struct FleetFigures {
    std::uint32_t pads = 0;  // this process's pads
    std::array<std::uint64_t, kPadStates> padsByState{};
    std::array<std::uint64_t, kReportKinds> published{};
    std::array<std::uint64_t, kReportKinds> acknowledged{};
    std::array<std::uint64_t, kReportKinds> failed{};
    std::uint64_t resends = 0;
    std::uint64_t reconnections = 0;
    std::array<std::uint64_t, kTryCauses> tries{};  // by TryCause
    LatencyBuckets latency;
    std::optional<AuditFigures> audit;  // with an audit
    // The process itself.
    double cpuSeconds = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openDescriptors = 0;
    std::uint64_t maxDescriptors = 0;
    double startTimeSeconds = 0;  // since the Unix epoch
};

// One report of a pad, as its recent history keeps it.
struct ReportView {
    ReportKind kind = ReportKind::Console;
    std::int64_t mode = 0;
    std::string queued;  // RFC 3339
    // "in flight" until its fate is settled, then the outcome's text.
    std::string fate;
    std::optional<double> latencyMilliseconds;
};

// One event of a pad's connection: a try that ended, a loss, a drill.
struct ConnectionEventView {
    std::string at;  // RFC 3339
    std::string what;
};

struct PadView {
    std::uint32_t number = 0;  // fleet-wide
    std::string deviceId;
    PadState state = PadState::Trying;
    std::int64_t mode = 0;
    int protocolLevel = 0;  // of the connection made last; 0 before the first
    std::uint32_t inFlight = 0;
    std::optional<std::string> lastAcknowledged;  // RFC 3339
    std::uint64_t reconnections = 0;
};

// One pad with what the page shows when it is chosen: its mode's sensor cells (30 digits,
// row by row of the 6 x 5 pad), event and activity, and its latest history, newest first.
struct PadDetail {
    PadView pad;
    std::string sensors;
    std::int64_t event = 0;
    std::int64_t activity = 0;
    std::vector<ReportView> reports;
    std::vector<ConnectionEventView> events;
};

// The pads the API may ask for: those of this process, K to L.
struct PadQuery {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::optional<PadState> state;
};

// What the HTTP API asks of the running fleet. Called from the server's thread; each call
// reaches the loops through their queues and waits for their answer. None when the fleet has
// stopped (or its loops do not answer in time).
class FleetControl {
public:
    virtual ~FleetControl() = default;
    // The fleet-wide numbers of this process's pads.
    virtual PadBlock block() const = 0;
    // The fleet's size over every shard: the bound of a command's pad numbers.
    virtual std::uint32_t fleetSize() const = 0;
    virtual std::optional<FleetFigures> figures() = 0;
    // One letter a pad of the block, in order (padStateLetter).
    virtual std::optional<std::string> padStates() = 0;
    // The pads of the query that are in the block, in order.
    virtual std::optional<std::vector<PadView>> pads(const PadQuery& query) = 0;
    // A pad of the block; none when it is not one.
    virtual std::optional<PadDetail> pad(std::uint32_t number) = 0;
    // Carries out command lines already checked, each with its text, in order; the answer line
    // of each.
    virtual std::optional<std::vector<std::string>> execute(
        const std::vector<std::pair<Command, std::string>>& commands) = 0;
    // The run report of the run so far, a whole HTML page.
    virtual std::optional<std::string> runReport() = 0;
    // The run report's charts over the last `seconds` and the commands given in them, as HTML
    // elements for the page.
    virtual std::optional<std::string> recentCharts(std::uint32_t seconds) = 0;
};

}  // namespace fleet
