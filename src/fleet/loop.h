// One event loop of the fleet: its share of the pads, their connections on Asio, one timer
// queue for all their timers, and the ramp that paces new connections. Everything here runs
// on the loop's thread; other threads reach it only through post().
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "fleet_view.h"
#include "ledger_file.h"
#include "pad.h"
#include "run_recorder.h"
#include "shards.h"
#include "socks5.h"
#include "stats.h"
#include "tls.h"

namespace fleet {

// The SOCKS5 route: connections go to the proxy, which connects them to the broker.
struct ProxyHop {
    asio::ip::tcp::endpoint proxy;
    std::string proxyText;  // host:port as configured, for error texts
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string brokerHost;
    std::string brokerPort;
};

struct LoopSettings {
    asio::ip::tcp::endpoint broker;  // unused on the proxy route
    std::optional<ProxyHop> proxy;
    // Local addresses the connections are bound to, pad k to the (k mod n)-th; none: the
    // system's choice.
    std::vector<asio::ip::address> sources;
    // TLS on every connection, over the proxy's tunnel on that route; none: plain TCP. The
    // name announced in the handshake, none for a broker given as an IP address.
    asio::ssl::context* tls = nullptr;
    std::optional<std::string> serverName;
    // Each pad's own client certificate, by its number less `identitiesFrom`; none: the
    // context's, if any.
    const std::vector<ClientIdentity>* identities = nullptr;
    std::uint32_t identitiesFrom = 0;
    double rampPerSecond = 1000;  // 0: no pacing
    PadSettings pad;
    // Where the pads' records go, if anywhere, and the system clock at monotonic zero.
    LedgerFile* ledger = nullptr;
    std::chrono::microseconds unixAtZero{};
    // Where each second's figures go.
    RunRecorder* recorder = nullptr;
};

class Loop {
public:
    Loop(const LoopSettings& settings, std::uint32_t firstPad, std::uint32_t padCount,
         std::uint64_t firstDeviceId);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return context_; }
    PadStats& stats() { return stats_; }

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
        explicit Slot(Pad p) : pad(std::move(p)) {}
        Pad pad;
        std::optional<asio::ip::tcp::socket> socket;
        mqtt::packets::Bytes writing;
        std::uint32_t generation = 0;  // moves on whenever the connection is dropped
        std::uint32_t wantedOpen = 0;  // counts the pad's Open actions
        bool readWaiting = false;
        // The exchange with the proxy while a connection is opened through it.
        std::unique_ptr<mqtt::socks5::Handshake> handshake;
        // The TLS layer, on the TLS route once the connection is up.
        std::shared_ptr<TlsConnection> tls;
        std::optional<mqtt::Time> scheduled;
        // Drills on the pad's network, each over at its instant.
        mqtt::Time cutUntil{};
        mqtt::Time stallUntil{};
    };
    struct TimerEntry {
        mqtt::Time due;
        std::uint32_t slot;
        bool operator>(const TimerEntry& other) const { return due > other.due; }
    };
    struct QueuedOpen {
        std::uint32_t slot;
        std::uint32_t wanted;
    };

    static mqtt::Time now();
    PadState stateOf(const Slot& slot, mqtt::Time t) const;
    PadView viewOf(const Slot& slot, mqtt::Time t) const;
    std::string wallClock(mqtt::Time t) const;
    // Calls `act(index, now)` for the pads of `range` in this loop; counts the true answers.
    template <typename Act>
    std::uint32_t forPads(PadRange range, Act act);
    // Runs `then` at `when`, for the rare waits of drills that the pads' timers do not cover.
    void at(mqtt::Time when, std::function<void()> then);
    // Carries out what the pad asks of its connection and puts its next timer in the queue.
    void afterEvent(std::uint32_t index);
    void requestOpen(std::uint32_t index);
    void openNow(std::uint32_t index);
    // The TCP connection is up: to the broker, or to the proxy that leads there.
    void connected(std::uint32_t index);
    void continueHandshake(std::uint32_t index);
    void startTls(std::uint32_t index);
    // The connection is ready for MQTT: the pad is told.
    void ready(std::uint32_t index);
    void proxyFailed(std::uint32_t index, const std::string& step, const std::string& cause);
    void connectFailed(std::uint32_t index, const asio::error_code& code);
    // The try fails with `code` without a connect, told from the loop.
    void failOpen(std::uint32_t index, const asio::error_code& code);
    std::string brokerText() const;
    std::string connectionText(const Slot& slot) const;
    // Closes the connection; in a stall it stays open, silent, until the stall ends, as the
    // peer would learn of the close no sooner.
    void drop(Slot& slot);
    // Closes the connection with a reset.
    void reset(Slot& slot);
    void armRead(std::uint32_t index);
    void readAvailable(std::uint32_t index);
    void readTls(std::uint32_t index);
    // Hands what a read brought to the pad: bytes, or the end of the connection. False when
    // the connection is not to be read on now.
    bool takeRead(std::uint32_t index, const asio::error_code& code,
                  std::span<const std::uint8_t> bytes);
    // A failed read or write as the pad takes it.
    mqtt::Error transferError(const Slot& slot, const asio::error_code& code,
                              const std::string& operation) const;
    void write(std::uint32_t index, mqtt::packets::Bytes bytes);
    void reschedule(std::uint32_t index);
    void armTimer();
    void onTimer();
    void releaseOpens();
    // Once a second: the pads' records go to the ledger's file, the second's figures to the
    // recorder.
    void everySecond();
    void recordSecond();
    void writeLedger();
    void waitForDrain(mqtt::Time deadline, std::function<void()> done);
    void waitForClosed(mqtt::Time deadline, std::function<void()> done);

    asio::io_context context_{1};
    LoopSettings settings_;
    std::uint32_t firstPad_;
    std::vector<Slot> slots_;
    PadStats stats_;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
    asio::steady_timer timer_{context_};
    std::optional<mqtt::Time> timerArmedFor_;
    // Opens waiting for the ramp, and the ramp's budget.
    std::deque<QueuedOpen> opens_;
    double openBudget_ = 1;
    mqtt::Time budgetAt_{};
    asio::steady_timer rampTimer_{context_};
    bool rampArmed_ = false;
    asio::steady_timer stopTimer_{context_};
    asio::steady_timer secondTimer_{context_};
    std::optional<Ledger> ledger_;
    // What the recorder has been told so far.
    std::uint32_t secondsRecorded_ = 0;
    std::array<std::uint64_t, kReportKinds> acknowledgedRecorded_{};
    std::uint64_t reconnectionsRecorded_ = 0;
    bool stopping_ = false;  // commands reach no pad any more
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(64 * 1024);
};

}  // namespace fleet
