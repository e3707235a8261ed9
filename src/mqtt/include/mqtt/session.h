// The client's protocol logic without I/O: a driver feeds it requests, bytes and timer
// events with the current time, and it answers with actions to carry out. No sockets, clock
// or threads here, so a program can run any number of sessions on its own event loop and
// every timing can be tested on a virtual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/backoff.h"
#include "mqtt/keep_alive.h"
#include "mqtt/outbound_queue.h"
#include "mqtt/packet_ids.h"
#include "mqtt/packets.h"
#include "mqtt/types.h"

namespace mqtt {

enum class State : std::uint8_t {
    Disconnected,
    Connecting,
    Connected,
    Disconnecting,
    Reconnecting
};

struct SessionConfig {
    std::string clientId;
    bool cleanSession = true;
    std::string userName;
    std::string password;
    // Zero turns keep-alive off: the broker is told so and no PINGREQ is ever sent.
    Duration keepAlive = defaults::kKeepAlive;
    Duration checkInterval = defaults::kCheckInterval;
    Duration pingTimeout = defaults::kPingTimeout;
    Duration connectTimeout = defaults::kConnectTimeout;
    Duration handOverLimit = defaults::kHandOverLimit;
    BackoffSettings lossBackoff = defaults::kLossBackoff;
    BackoffSettings attemptBackoff = defaults::kAttemptBackoff;
    std::size_t maxIncomingPacket = defaults::kMaxIncomingPacket;
    // A failed first try is followed by more on the attempt series, as after a loss; the
    // connect completes once connected. Off, the first failure completes it with the error.
    bool retryFirstConnect = false;
    // Every PUBACK of a stored report is told as an Acknowledged action, also for a re-sent
    // report whose caller was released before it.
    bool tellAcknowledgements = false;
    // How each connection try ends, each loss and each writing of a report are told as
    // Progress actions, for a record of the session's life.
    bool tellProgress = false;
    // A try's connect timeout counts from the driver's dialling() rather than from its Open
    // action: a driver that holds Opens back (a fleet's ramp) does not charge the wait to the
    // try. Until the dial the stage has no deadline. Off, the timeout counts from the Open.
    bool deadlineFromDial = false;
};

// The interval at which keep-alive checks run: `configured`, or a quarter of a keep-alive
// interval of 10 s or less.
Duration checkIntervalFor(Duration keepAlive, Duration configured);

// Why a configuration cannot work (an error of kind InvalidOptions); none when it can.
// A Session must only be built from a configuration that passes.
std::optional<Error> checkConfig(const SessionConfig& config);

// An open connection, as error texts and the stage deadline need it.
struct ConnectionInfo {
    std::string local;
    std::string remote;
    // Opened through a proxy, whose steps have bounds of their own: the stage's deadline then
    // counts from the end of the opening.
    bool throughProxy = false;
};

// A received PUBLISH is acknowledged once its handler has returned: the driver hands this
// back through Session::handled().
struct Delivery {
    std::uint32_t connection = 0;
    std::uint16_t packetId = 0;
    std::uint8_t qos = 0;
};

namespace action {
// Open a new connection to the broker; answer with opened() or openFailed().
struct Open {
    int protocolLevel;
};
// Write whole packets, one or several; answer with writeDone() once all is written or the
// write has failed. The bytes are the session's: they stay as they are only until the
// driver's next call into it (or into any session sharing its room), so a driver copies what
// it cannot write at once.
struct Write {
    std::span<const std::uint8_t> bytes;
};
// Close the connection at once; no DISCONNECT.
struct Close {};
// Finish the caller's request.
struct Complete {
    RequestId id;
    std::optional<Error> error;
};
// The broker acknowledged the report of this request (only with tellAcknowledgements).
struct Acknowledged {
    RequestId id;
};
// Hand a received message to the handler, in arrival order; answer with handled().
struct Deliver {
    Message message;
    Delivery delivery;
};
}  // namespace action

namespace progress {
// A connection try at `level` has ended: connected, or why not.
struct TryEnded {
    int level;
    std::optional<Error> error;
};
// The open connection was found lost.
struct Lost {
    Error cause;
};
// A report was taken for writing: for the first time, or again after a reconnection.
struct Written {
    RequestId id;
    std::uint16_t packetId;
    bool duplicate;
};
}  // namespace progress

namespace action {
// What happened, for the record (only with tellProgress).
struct Progress {
    std::variant<progress::TryEnded, progress::Lost, progress::Written> event;
};
}  // namespace action

using Action = std::variant<action::Open, action::Write, action::Close, action::Complete,
                            action::Acknowledged, action::Deliver, action::Progress>;

// Where a session puts its actions and the bytes of its write. Sessions driven one at a time
// by one thread may share one, so that the memory is held once rather than by each: the
// driver then takes a session's actions, and carries out its write, before it calls another.
struct SessionRoom {
    std::vector<Action> actions;
    packets::Bytes write;
};

class Session {
public:
    // `config` must pass checkConfig(). With no room given the session has one of its own;
    // a room given outlives the session.
    explicit Session(SessionConfig config, SessionRoom* room = nullptr);
    // One of many sessions alike: they share `config`, which outlives them, each with a client
    // identifier of its own in place of the configuration's, kept by the caller for the
    // session's life: a fleet holds thousands and keeps each in place.
    Session(const SessionConfig& shared, std::string_view clientId, SessionRoom* room);

    // Requests from callers.
    void connect(Time now, RequestId id);
    // The session keeps its own copy of topic and payload until the report's PUBACK.
    void publish(Time now, RequestId id, std::string_view topic, std::string_view payload);
    // The same without a copy: topic and payload outlive the report in the session (its
    // PUBACK, its failure, or the session's end).
    void publishBorrowed(Time now, RequestId id, std::string_view topic, std::string_view payload);
    // Subscribes to `filters` at `qos` on the open connection: Complete follows with the
    // SUBACK, with an error of kind SubscriptionRefused where the broker refused a filter, or
    // when the connection ends first. A broker keeps subscriptions only as long as the
    // session it holds: a driver subscribes again after every reconnection.
    void subscribe(Time now, RequestId id, std::span<const std::string> filters, std::uint8_t qos);
    void disconnect(Time now, RequestId id, Duration quiesce);

    // Events from the driver, about the connection it opened last.
    // dialling(): the driver starts opening the connection of the last Open now. With
    // deadlineFromDial the stage's connect timeout counts from here (from opened() when no
    // dial was told); only a stage's first call counts. Without the option it does nothing.
    void dialling(Time now);
    void opened(Time now, ConnectionInfo info);
    void openFailed(Time now, const Error& cause);
    void received(Time now, std::span<const std::uint8_t> bytes);
    // End of stream or a socket error while reading.
    void readFailed(Time now, const Error& cause);
    // On a failure, `bytesWritten` tells how much of the write went out before it.
    void writeDone(Time now, const std::optional<Error>& error, std::size_t bytesWritten = 0);
    // The handler of a delivered message has returned.
    void handled(Time now, const Delivery& delivery);
    void timer(Time now);

    // When timer() is next due; none when nothing is timed.
    std::optional<Time> nextTimer() const;
    std::vector<Action> takeActions();
    // The same into `into`, which keeps its memory: what it held is dropped, and the room
    // takes its memory in exchange for the actions.
    void takeActions(std::vector<Action>& into);
    // Whether actions wait to be taken.
    bool hasActions() const { return !room_->actions.empty(); }

    State state() const;
    // Whether a connection is open and its bytes should be read. A stage whose connection is
    // not open yet reads nothing, so no byte of a connection just lost reaches it.
    bool reading() const;
    // Whether a publish is accepted: while connected, and while a reconnection is to follow.
    bool countsAsConnected() const;
    // Reports stored until their PUBACK.
    std::size_t storedReports() const { return stored_.size(); }

private:
    Session(std::unique_ptr<const SessionConfig> own, const SessionConfig* shared,
            std::string_view clientId, SessionRoom* room);

    // Which wait of a reconnection is running: a disconnect is noticed only after the wait
    // that follows a failed try.
    enum class Wait : std::uint8_t { BeforeFirstTry, AfterFailedTry };

    // The phases, each with what it alone needs.
    struct Idle {};
    // One stage of a connection try, from opening until the CONNACK.
    struct Trying {
        int level;
        std::optional<Time> deadline;  // none until dialled, with deadlineFromDial
        bool open = false;
        bool reconnection = false;
        bool calledOff = false;  // a disconnect came during the reconnection
    };
    struct Subscription {
        std::uint16_t packetId;
        RequestId request;
        std::size_t filters;
    };
    struct Online {
        KeepAlive keepAlive;
        std::vector<Subscription> subscriptions;  // awaiting their SUBACK
    };
    struct WaitingToRetry {
        Time at;
        Wait wait;
        bool reconnection = true;  // else the first connection, tried again
        bool calledOff = false;
    };
    // A requested DISCONNECT is being written, then the connection closes.
    struct Closing {
        RequestId request;
        Duration quiesce;
        std::optional<Time> writeDeadline;  // once the writer has taken the DISCONNECT
    };
    using Phase = std::variant<Idle, Trying, Online, WaitingToRetry, Closing>;

    // A report until its PUBACK, encoded anew whenever it is written.
    struct StoredReport {
        std::uint16_t packetId = 0;
        bool handleDone = false;
        RequestId request = 0;
        std::string_view topic;
        std::string_view payload;
        std::unique_ptr<char[]> copy;  // topic and payload, where the session keeps its own
    };
    struct PendingDisconnect {
        RequestId id;
        Duration quiesce;
    };

    void startStage(Time now, int level, bool reconnection);
    void stageFailed(Time now, Error error, bool mayFallBack);
    void connectionUp(Time now, bool reconnection);
    void handlePacket(Time now, const packets::Packet& packet);
    void lost(Time now, Error cause);
    void waitBeforeTry(Time now, Duration delay, WaitingToRetry waiting);
    void startNextTry(Time now, const WaitingToRetry& waiting);
    void endCalledOffReconnection();
    void resendStored();
    void closeConnection();
    void beginDisconnect(Time now, RequestId id, Duration quiesce);
    void finishDisconnect();
    void completePendingDisconnects();
    void failAllStored();
    // The SUBACK of a subscription on this connection.
    void subscribed(const packets::Ack& suback);
    // Subscriptions awaiting their SUBACK end with the connection they were made on.
    void endSubscriptions(const Error& why);
    // Whether a packet identifier is held by a stored report or a subscription.
    bool identifierHeld(std::uint16_t packetId);
    // A free packet identifier; none when all are held, and then `request` fails.
    std::optional<std::uint16_t> takePacketId(RequestId request);
    void store(Time now, RequestId id, std::string_view topic, std::string_view payload, bool copy);
    // Where the stored report of `packetId` is or would go.
    std::vector<StoredReport>::iterator storedPlace(std::uint16_t packetId);
    // The stored report of `packetId`, or none.
    StoredReport* findStored(std::uint16_t packetId);
    // Appends a packet queued without bytes to the write: a report's PUBLISH, from the stored
    // report, or a PINGREQ.
    void encodeQueued(const Outgoing& out, packets::Bytes& into);
    void acknowledged(std::uint16_t packetId);
    void releaseCaller(std::uint16_t packetId, std::optional<Error> error);
    bool connectionOpen() const;
    void pumpWriter(Time now);
    void expireHandOvers(Time now);
    void complete(RequestId id, std::optional<Error> error);
    template <typename Act>
    void emit(Act act) {
        room_->actions.emplace_back(std::in_place_type<Act>, std::move(act));
    }
    template <typename Event>
    void tell(Event event) {
        if (!config_->tellProgress) return;
        // Made in place: a moved temporary of the nested variants has g++ 12 see uninitialized
        // members at -O3.
        auto& told = room_->actions.emplace_back(std::in_place_type<action::Progress>);
        std::get<action::Progress>(told).event.template emplace<Event>(std::move(event));
    }
    KeepAliveRule keepAliveRule() const;

    std::unique_ptr<const SessionConfig> ownConfig_;
    const SessionConfig* config_;
    std::string_view clientId_;  // the own configuration's, or the caller's
    Phase phase_;
    std::optional<int> lockedLevel_;
    std::optional<RequestId> connectRequest_;
    std::vector<PendingDisconnect> pendingDisconnects_;
    ConnectionInfo connection_;
    std::uint32_t connectionNumber_ = 0;  // counts opened connections, for deliveries
    packets::Decoder decoder_;
    Backoff lossSeries_;
    Backoff attemptSeries_;
    OutboundQueue out_;
    PacketIds ids_;
    std::vector<StoredReport> stored_;  // by packet identifier
    std::unique_ptr<SessionRoom> ownRoom_;
    SessionRoom* room_;
};

// The text of a CONNACK refusal.
std::string refusalText(std::uint8_t returnCode);

}  // namespace mqtt
