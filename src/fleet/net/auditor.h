// The audit's subscriber: an MQTT session of its own, on a thread of its own beside the loops,
// subscribed to the reports of this process's pads. It hands every message to whoever keeps
// the pad whose topic it came on, and acknowledges it once handed over. It rides out outages
// as a pad does, with a persistent session, so that the broker keeps for it what arrives
// meanwhile; a session an earlier run left under its client id is cleared first.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/shards.h"
#include "mqtt/session.h"
#include "net/connection.h"
#include "net/earliest_wake.h"
#include "net/network_condition.h"

namespace fleet {

// One message the audit received on a pad's topic.
struct AuditDelivery {
    std::uint32_t pad = 0;  // fleet-wide number
    bool onlineTopic = false;
    // The program's payload of the message's bytes; none where no pad sends them, whose
    // bytes are then kept.
    std::optional<std::string_view> shared;
    std::string bytes;
    mqtt::Time at{};
};

// Where the audit hands what it receives, on its own thread.
class DeliverySink {
public:
    virtual ~DeliverySink() = default;
    virtual void deliver(AuditDelivery delivery) = 0;
    // A message on a topic of no audited pad.
    virtual void stray(std::string_view topic, std::string_view bytes, mqtt::Time at) = 0;
};

struct AuditSettings {
    // Its client id, credentials and timings; its clean-session flag is the auditor's.
    mqtt::SessionConfig session;
    std::vector<std::string> filters;
    std::uint64_t firstDeviceId = 0;
    PadBlock block;
    // Filters in one SUBSCRIBE, whose size stays well inside what brokers accept.
    std::size_t filtersPerSubscribe = 500;
    // Told what the user should know: a connection try that failed, a lost connection, a
    // subscription the broker refused.
    std::function<void(const std::string&)> notice;
};

enum class AuditState : std::uint8_t { Connecting, Subscribing, Subscribed, Reconnecting, Ended };

class Auditor final : private ConnectionEvents {
public:
    // `route`, `transports` and `sink` outlive the auditor.
    Auditor(AuditSettings settings, const Route& route, TransportMaker& transports,
            DeliverySink& sink);
    Auditor(const Auditor&) = delete;
    Auditor& operator=(const Auditor&) = delete;

    asio::io_context& context() { return context_; }

    // On its thread: connects and subscribes; `subscribed` is called once, the first time
    // the broker has answered every subscription.
    void start(std::function<void()> subscribed);
    // On its thread: waits until `nothingAwaited()` or `grace` has passed, then disconnects
    // and calls `done`.
    void finish(mqtt::Duration grace, std::function<bool()> nothingAwaited,
                std::function<void()> done);

    // Read from any thread.
    AuditState state() const { return state_.load(std::memory_order_relaxed); }
    std::uint64_t stray() const { return stray_.load(std::memory_order_relaxed); }

private:
    enum class Phase : std::uint8_t { Clearing, Auditing, Finishing };

    static mqtt::Time now();
    void beginSession(bool clean);
    void subscribeAll(mqtt::Time t);
    // Takes the session's actions and carries out the connection's.
    void afterEvent();
    void completed(mqtt::Time t, const mqtt::action::Complete& done);
    void progressed(const mqtt::action::Progress& progress);
    void received(mqtt::Time t, const mqtt::Message& message);
    void arm();
    void drop();
    void waitForDeliveries(mqtt::Time deadline);
    void end();

    void opened(std::uint32_t slot, mqtt::ConnectionInfo info) override;
    void openFailed(std::uint32_t slot, const mqtt::Error& cause) override;
    void received(std::uint32_t slot, std::span<const std::uint8_t> bytes) override;
    void readFailed(std::uint32_t slot, const mqtt::Error& cause) override;
    void written(std::uint32_t slot, const std::optional<mqtt::Error>& error,
                 std::size_t count) override;

    asio::io_context context_{1};
    AuditSettings settings_;
    DeliverySink& sink_;
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(64 * 1024);
    ConnectionShared connections_;
    NetworkCondition network_;  // never cut nor stalled: the audit is no pad
    std::optional<mqtt::Session> session_;
    std::shared_ptr<Connection> connection_;
    EarliestWake wake_{context_};
    LoopTimer finishTimer_{context_};
    Phase phase_ = Phase::Clearing;
    std::size_t subscriptionsLeft_ = 0;
    std::function<void()> subscribed_;
    std::function<bool()> nothingAwaited_;
    std::function<void()> done_;
    std::vector<mqtt::Action> actions_;
    std::atomic<AuditState> state_{AuditState::Connecting};
    std::atomic<std::uint64_t> stray_{0};
};

}  // namespace fleet
