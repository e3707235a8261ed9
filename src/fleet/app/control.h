// The running fleet as one thing to steer: its loops and what runs beside them, the stop, the
// carrying out of commands, and the view the HTTP API reads, each reaching the loops through
// their queues.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/commands.h"
#include "app/fleet_options.h"
#include "model/fleet_view.h"
#include "record/ledger_file.h"
#include "net/loop.h"
#include "record/run_recorder.h"

namespace fleet {

struct Fleet {
    FleetOptions options;
    PadBlock block;
    std::unique_ptr<LedgerFile> ledger;
    std::unique_ptr<RunRecorder> recorder;
    std::chrono::steady_clock::time_point start;
    std::string startedAt;  // RFC 3339, as the run report tells it
    // Each loop's maker of transports, which outlives the loop's connections.
    std::vector<std::unique_ptr<TransportMaker>> transports;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    // With --audit: the subscribers, each on a thread of its own, and what they go through.
    std::vector<std::unique_ptr<TransportMaker>> auditTransports;
    std::unique_ptr<DeliverySink> auditRoutes;
    std::vector<std::unique_ptr<Auditor>> auditors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> auditRunning;
    // On the first loop's thread: the status line's and the scenario's timers.
    std::optional<asio::steady_timer> status;
    std::optional<asio::steady_timer> scenarioTimer;
    // Tries by cause when the status line was last shown, so that it can tell the latest.
    std::array<std::int64_t, kTryCauses> triesAtLastStatus{};
    std::atomic<bool> stopping{false};

    template <typename Read>
    std::int64_t sum(Read read) const {
        std::int64_t total = 0;
        for (const auto& loop : loops) total += read(loop->stats());
        return total;
    }
};

// How long reports in flight get for their acknowledgement when the fleet stops.
inline constexpr auto kDrain = std::chrono::seconds(5);

// Ends the run: reports in flight get their time, then every pad disconnects and the loops
// end. Only the first call acts.
void stopFleet(Fleet& fleet);

// Carries the command out on every loop and hands its answer line to `answered`, on the
// thread of the loop that finishes last. Each loop takes commands in the order given, so
// answers come in that order too.
void execute(Fleet& fleet, const Command& command, const std::string& text,
             std::function<void(const std::string&)> answered);

// The fleet as the HTTP API sees it; called from the server's thread.
class FleetRuntime final : public FleetControl {
public:
    explicit FleetRuntime(Fleet& fleet) : fleet_(fleet) {}

    PadBlock block() const override { return fleet_.block; }
    std::uint32_t fleetSize() const override { return fleet_.options.pads; }
    std::optional<FleetFigures> figures() override;
    std::optional<std::string> padStates() override;
    std::optional<std::vector<PadView>> pads(const PadQuery& query) override;
    std::optional<PadDetail> pad(std::uint32_t number) override;
    std::optional<std::vector<std::string>> execute(
        const std::vector<std::pair<Command, std::string>>& commands) override;
    std::optional<std::string> runReport() override;
    std::optional<std::string> recentCharts(std::uint32_t seconds) override;

private:
    // Runs `read(loop, answer)` on each loop's thread in turn, each adding to one answer, and
    // waits for the last; none when the fleet stops or does not answer in time.
    template <typename Answer, typename Read>
    std::optional<Answer> gather(Read read);

    Fleet& fleet_;
};

}  // namespace fleet
