// The client's protocol logic without I/O: callers and the I/O driver feed it requests,
// bytes and timer events with the current time; it answers with actions to carry out.
// No sockets, clock or threads here, so every timing can be tested on a virtual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backoff.h"
#include "mqtt/client.h"
#include "packet_ids.h"
#include "packets.h"

namespace mqtt {

// An instant on a monotonic clock, counted from an arbitrary origin.
using Time = std::chrono::microseconds;
using RequestId = std::uint64_t;

enum class State { Disconnected, Connecting, Connected, Disconnecting, Reconnecting };

struct SessionConfig {
    std::string clientId;
    bool cleanSession = true;
    std::string userName;
    std::string password;
    Duration keepAlive = std::chrono::seconds(60);
    Duration checkInterval = std::chrono::seconds(5);
    Duration pingTimeout = std::chrono::seconds(1);
    Duration connectTimeout = std::chrono::seconds(30);
    Duration handOverLimit = std::chrono::seconds(30);
    BackoffSettings lossBackoff{std::chrono::seconds(1), std::chrono::seconds(600),
                                std::chrono::seconds(3), false};
    BackoffSettings attemptBackoff{std::chrono::seconds(1), std::chrono::seconds(600),
                                   std::chrono::seconds(30), true};
};

// An open connection, as error texts and the stage deadline need it.
struct ConnectionInfo {
    std::string local;
    std::string remote;
    // Opened through a proxy, whose steps have bounds of their own: the stage's deadline then
    // counts from the end of the opening.
    bool throughProxy = false;
};

namespace action {
// Open a new connection to the broker; answer with opened() or openFailed().
struct Open {
    int protocolLevel;
};
// Write whole packets, one or several; answer with writeDone() once all is written or the
// write has failed.
struct Write {
    packets::Bytes bytes;
};
// Close the connection at once; no DISCONNECT.
struct Close {};
// Finish the caller's request.
struct Complete {
    RequestId id;
    std::optional<std::string> error;
};
// Hand a received message to the default handler, before anything later in the list.
struct Deliver {
    Message message;
};
}  // namespace action

using Action =
    std::variant<action::Open, action::Write, action::Close, action::Complete, action::Deliver>;

class Session {
public:
    // Packets queued together are written together until a write holds this many bytes.
    static constexpr std::size_t writeBatchLimit = 64 * 1024;

    explicit Session(SessionConfig config);

    // Requests from callers.
    void connect(Time now, RequestId id);
    void publish(Time now, RequestId id, std::string topic, std::string payload);
    void disconnect(Time now, RequestId id, Duration quiesce);

    // Events from the driver, about the connection it opened last.
    void opened(Time now, ConnectionInfo info);
    void openFailed(Time now, const std::string& cause);
    void received(Time now, std::span<const std::uint8_t> bytes);
    // End of stream or a socket error while reading.
    void readFailed(Time now, const std::string& cause);
    // On a failure, `bytesWritten` tells how much of the write went out before it.
    void writeDone(Time now, const std::optional<std::string>& error, std::size_t bytesWritten = 0);
    void timer(Time now);

    // When timer() is next due; none when nothing is timed.
    std::optional<Time> nextTimer() const;
    std::vector<Action> takeActions();

    State state() const { return state_; }
    // Whether a connection is open and its bytes should be read. A stage whose connection is
    // not open yet reads nothing, so no byte of a connection just lost reaches it.
    bool reading() const { return stage_ ? stage_->open : state_ == State::Connected; }
    // Whether a publish is accepted: while connected, and while a reconnection is to follow.
    bool countsAsConnected() const {
        return state_ == State::Connected || state_ == State::Reconnecting;
    }

private:
    // A re-sent report releases its caller when the writer takes it and has no hand-over limit.
    enum class OutKind { Control, Publish, Resend, Disconnect };
    struct Outgoing {
        OutKind kind;
        packets::Bytes bytes;
        std::uint16_t packetId = 0;  // for a PUBLISH
        Time handOverDeadline{};     // for a first PUBLISH or the DISCONNECT
    };
    struct StoredReport {
        std::string topic;
        std::string payload;
        RequestId request;
        bool handleDone = false;
    };
    // Which wait of a reconnection is running: a disconnect is noticed only after the wait
    // that follows a failed try.
    enum class Wait { BeforeFirstTry, AfterFailedTry };
    // A connection try's stage, from opening until the CONNACK.
    struct Stage {
        int level;
        Time deadline;
        bool open = false;
    };
    struct KeepAlive {
        Time lastWritten{};
        Time lastRead{};
        Time nextCheck{};
        bool pingOutstanding = false;
        Time pingWritten{};
    };
    struct PendingDisconnect {
        RequestId id;
        Duration quiesce;
    };

    void startStage(Time now, int level);
    void stageFailed(Time now, const std::string& error, bool mayFallBack);
    void connectionUp(Time now);
    void handlePacket(Time now, const packets::Packet& packet);
    void handleConnack(Time now, const packets::Connack& connack);
    void lost(Time now, const std::string& reason);
    void waitBeforeTry(Time now, Duration delay, Wait wait);
    void startNextTry(Time now);
    void endCalledOffReconnection();
    void resendStored();
    void closeConnection();
    void beginDisconnect(Time now, RequestId id, Duration quiesce);
    void finishDisconnect();
    void failAllStored(const std::string& error);
    void acknowledged(std::uint16_t packetId);
    void enqueue(Outgoing outgoing);
    void pumpWriter(Time now);
    void checkKeepAlive(Time now);
    // The first keep-alive check on the grid that sends a ping or finds one unanswered.
    Time firstActingCheck() const;
    void expireHandOvers(Time now);
    void complete(RequestId id, std::optional<std::string> error);
    template <typename Act>
    void emit(Act act) {
        actions_.emplace_back(std::in_place_type<Act>, std::move(act));
    }
    std::string networkError(const std::string& cause) const;

    SessionConfig config_;
    State state_ = State::Disconnected;
    std::optional<int> lockedLevel_;
    std::optional<RequestId> connectRequest_;
    std::optional<Stage> stage_;
    ConnectionInfo connection_;
    packets::Decoder decoder_;
    KeepAlive keepAlive_;

    // From a loss until the reconnection has made a connection or been called off.
    bool reconnection_ = false;
    Backoff lossSeries_;
    Backoff attemptSeries_;
    std::optional<Time> nextTryAt_;
    Wait wait_ = Wait::BeforeFirstTry;

    std::deque<Outgoing> outQueue_;
    std::vector<Outgoing> inFlight_;  // taken by the writer as one write, not yet written
    std::optional<Time> disconnectWriteDeadline_;
    std::vector<PendingDisconnect> pendingDisconnects_;
    std::optional<RequestId> disconnectRequest_;
    Duration disconnectQuiesce_{};

    PacketIds ids_;
    std::map<std::uint16_t, StoredReport> stored_;
    std::vector<Action> actions_;
};

// The text of a CONNACK refusal.
std::string refusalText(std::uint8_t returnCode);

}  // namespace mqtt
