// One event loop of the fleet: its share of the pads, their connections on Asio, one timer
// queue for all their timers, and the ramp that paces new connections. Everything here runs
// on the loop's thread; other threads reach it only through post().
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/fleet_view.h"
#include "model/pad.h"
#include "model/shards.h"
#include "model/stats.h"
#include "net/auditor.h"
#include "net/burst_release.h"
#include "net/connection.h"
#include "net/earliest_wake.h"
#include "net/loop_clock.h"
#include "net/ramp.h"
#include "net/timer_queue.h"
#include "record/ledger_file.h"
#include "record/run_recorder.h"

namespace fleet {

struct LoopSettings {
    Route route;
    // Makes each connection's transport (plain TCP or TLS); outlives the loop.
    TransportMaker* transports = nullptr;
    double rampPerSecond = 1000;  // 0: no pacing
    PadSettings pad;
    // Where the pads' records go, if anywhere, and the system clock at monotonic zero.
    LedgerFile* ledger = nullptr;
    std::chrono::microseconds unixAtZero{};
    // Where each second's figures go.
    RunRecorder* recorder = nullptr;
    // The loop wakes for its pads' timers at most once in this time: those due within it are
    // served together, up to this late. Waking for each pad's own instant costs a sleep, a
    // wake-up and two calls to the system's timer a report, most of a loop's time under a
    // scaled clock; a millisecond is the resolution of Node's timers.
    mqtt::Duration timerGranularity = std::chrono::milliseconds(1);
};

class Loop final : private ConnectionEvents {
public:
    Loop(const LoopSettings& settings, std::uint32_t firstPad, std::uint32_t padCount,
         std::uint64_t firstDeviceId);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return context_; }
    PadStats& stats() { return stats_; }
    const PadStats& stats() const { return stats_; }
    std::uint32_t firstPad() const { return firstPad_; }

    // Connects every pad, paced by the ramp.
    void start();
    // On the loop's thread, each for the pads of `range` that are in this loop, answering how
    // many it reached. switchMode: they take the mode and report it.
    std::uint32_t switchMode(PadRange range, std::int64_t mode);
    // The network goes away for `duration`: connections are reset and tries fail as
    // unreachable.
    std::uint32_t cut(PadRange range, mqtt::Duration duration);
    // The network drops everything both ways for `duration`, connections left open.
    std::uint32_t stall(PadRange range, mqtt::Duration duration);
    std::uint32_t powerOff(PadRange range);
    std::uint32_t powerOn(PadRange range);
    // On the loop's thread: stops reporting, waits up to `drain` for acknowledgements in
    // flight, disconnects every pad and calls `done` once all are closed.
    void stop(std::chrono::milliseconds drain, std::function<void()> done);
    // Reports published and not acknowledged, over all pads.
    std::uint64_t unacknowledged() const;

    // From the audit's thread: a message the audit received for a pad of this loop, handed to
    // the pad on the loop's thread.
    void deliver(AuditDelivery delivery);
    // On the loop's thread: a message the audit received on a topic of no pad, for the
    // record.
    void strayDelivery(std::string_view topic, std::string_view bytes, mqtt::Time at);
    // On the loop's thread, once the audit has ended: acknowledged reports not delivered by
    // then never were; their records go to the ledger.
    void endAudit();

    // What the API shows, read on the loop's thread. addFigures adds this loop's counts to
    // the fleet's; addStates appends one letter a pad, in order.
    void addFigures(FleetFigures& figures) const;
    void addStates(std::string& letters) const;
    // The pads of the query in this loop, appended in order.
    void addPadViews(const PadQuery& query, std::vector<PadView>& views) const;
    // None when the pad is not in this loop.
    std::optional<PadDetail> padDetail(std::uint32_t number) const;

private:
    struct Slot {
        Slot(std::uint32_t number, std::uint64_t deviceId, PadRoom& room)
            : pad(number, deviceId, room) {}
        Pad pad;
        std::shared_ptr<Connection> connection;
        NetworkCondition network;
    };

    static mqtt::Time now();
    PadState stateOf(const Slot& slot, mqtt::Time t) const;
    // Adds each pad to the count of its state now, `counts` indexed by PadState.
    template <typename Counts>
    void countStates(Counts& counts) const {
        const auto t = now();
        for (const auto& slot : slots_) ++counts[static_cast<std::size_t>(stateOf(slot, t))];
    }
    PadView viewOf(const Slot& slot, mqtt::Time t) const;
    std::string wallClock(mqtt::Time t) const;
    // Calls `act(index, now)` for the pads of `range` in this loop; counts the true answers.
    template <typename Act>
    std::uint32_t forPads(PadRange range, Act act);
    // Carries out what the pad asks of its connection and puts its next timer in the queue.
    void afterEvent(std::uint32_t index);
    void requestOpen(std::uint32_t index);
    void openNow(std::uint32_t index);
    // What the connections tell.
    void opened(std::uint32_t slot, mqtt::ConnectionInfo info) override;
    void openFailed(std::uint32_t slot, const mqtt::Error& cause) override;
    void received(std::uint32_t slot, std::span<const std::uint8_t> bytes) override;
    void readFailed(std::uint32_t slot, const mqtt::Error& cause) override;
    void written(std::uint32_t slot, const std::optional<mqtt::Error>& error,
                 std::size_t count) override;
    // Lets go of the connection: nothing more of it reaches the pad.
    void drop(Slot& slot);
    void reschedule(std::uint32_t index);
    void armTimer();
    void onTimer();
    void releaseOpens();
    // Once a second: the pads' records go to the ledger's file, the second's figures to the
    // recorder.
    void everySecond();
    void recordSecond();
    void writeLedger();
    void takeDeliveries();
    void waitForDrain(mqtt::Time deadline, std::function<void()> done);
    void waitForClosed(mqtt::Time deadline, std::function<void()> done);

    asio::io_context context_{1};
    LoopSettings settings_;
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(64 * 1024);
    ConnectionShared connections_;
    std::uint32_t firstPad_;
    PadRoom padRoom_;
    std::vector<mqtt::Action> connectionActions_;  // the pad's last, being carried out
    std::deque<Slot> slots_;                       // where each pad stays
    PadStats stats_;
    // Each pad's next timer, and the one wait armed for the earliest of them.
    TimerQueue timers_;
    EarliestWake timerWake_{context_, settings_.timerGranularity};
    // Opens waiting for the ramp, from the loop's start.
    std::optional<Ramp> ramp_;
    EarliestWake rampWake_{context_};
    BurstRelease burstRelease_;
    LoopTimer stopTimer_{context_};
    LoopTimer secondTimer_{context_};
    std::optional<Ledger> ledger_;
    // What the recorder has been told so far.
    std::uint32_t secondsRecorded_ = 0;
    std::array<std::uint64_t, kReportKinds> acknowledgedRecorded_{};
    std::uint64_t reconnectionsRecorded_ = 0;
    std::uint64_t deliveredRecorded_ = 0;
    std::array<std::uint64_t, kTryCauses> triesRecorded_{};
    bool stopping_ = false;  // commands reach no pad any more
    // The audit's deliveries: added on its thread, taken in turns on the loop's, the two lists
    // keeping their memory.
    std::mutex deliveriesMutex_;
    std::vector<AuditDelivery> arrived_;
    std::vector<AuditDelivery> taking_;
    bool takingPosted_ = false;
};

}  // namespace fleet
