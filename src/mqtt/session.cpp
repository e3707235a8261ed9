/*
 * Turns callers' requests, connection events, received bytes and timer calls into actions
 * collected in room_ for a driver to carry out in order. One variant, phase_, says whether the
 * session is idle, trying, online, waiting to retry or closing, and the handlers check it before
 * acting on an event. Packets to send go into out_, which belongs to one connection, and
 * pumpWriter() moves them on to the driver. QoS 1 reports live in stored_, which outlives a
 * connection, until a PUBACK arrives or the session goes idle. A loss leads through
 * waitBeforeTry(), startNextTry() and startStage() to an accepted CONNACK, after which
 * connectionUp() sends the stored reports again.
 */
#include "mqtt/session.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mqtt {

namespace {

// Merges several lambdas into one visitor, so that std::visit picks the lambda by the phase's
// type. A new phase without a matching lambda then fails to compile instead of being passed over
// at run time.
template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// The prefix changes the text alone: kind and system error pass through, so code that tests the
// kind sees the same value before and after. A broker's refusal in handlePacket() is not wrapped,
// as it also carries the return code.
Error networkError(const Error& cause) {
    return {cause.kind, "network Error : " + cause.text, cause.systemError};
}

Error invalidOptions(const std::string& what) { return {ErrorKind::InvalidOptions, what}; }

}  // namespace

// Codes 1 to 5 are the refusals MQTT 3.1.1 defines. A code without a text of its own, such as 6,
// ends in the default case, where std::to_string widens it to int and so appends the digit 6
// rather than a character.
std::string refusalText(std::uint8_t returnCode) {
    switch (returnCode) {
    case 1:
        return "unacceptable protocol version";
    case 2:
        return "identifier rejected";
    case 3:
        return "server Unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not Authorized";
    case 255:
        return "protocol Violation";
    default:
        return "connection refused with reserved return code " + std::to_string(returnCode);
    }
}

// A short keep-alive needs a finer grid than the configured one: 8 s gives a check every 2 s,
// while 60 s uses the configured interval. The comparison is strict, so exactly 10 s still takes
// the quarter.
Duration checkIntervalFor(Duration keepAlive, Duration configured) {
    return keepAlive > std::chrono::seconds(10) ? configured : keepAlive / 4;
}

// Returns the first broken rule, or nothing when all hold. The constructors below do not repeat
// these checks, and later code relies on them, so a config has to pass here before a session is
// built on it.
std::optional<Error> checkConfig(const SessionConfig& config) {
    using std::chrono::seconds;
    // CONNECT carries the keep-alive as a 16-bit count of seconds, and opened() narrows it to that
    // after rounding up. With this bound 65534.5 s becomes 65535 and still fits; anything larger
    // would wrap.
    if (config.keepAlive < Duration{0} || config.keepAlive > seconds(65535)) {
        return invalidOptions("keep-alive must be from 0 (off) to 65535 s");
    }
    // The interval may be anything while keep-alive is off. With keep-alive on it must be positive
    // even for a short keep-alive, where checkIntervalFor() would not use it.
    if (config.keepAlive > Duration{0} && config.checkInterval <= Duration{0}) {
        return invalidOptions("keep-alive check interval must be above zero");
    }
    if (config.pingTimeout < Duration{0} || config.handOverLimit < Duration{0}) {
        return invalidOptions("ping timeout and hand-over limit must not be negative");
    }
    // With zero, the deadline set for a try would equal the current time, and opened() would treat
    // every connection as timed out the moment it opened.
    if (config.connectTimeout <= Duration{0}) {
        return invalidOptions("connect timeout must be above zero");
    }
    // Zero is allowed here: waitBeforeTry() then starts the next try at once instead of waiting
    // for a timer call.
    for (const auto& series : {config.lossBackoff, config.attemptBackoff}) {
        if (series.firstDelay < Duration{0} || series.cap < Duration{0} ||
            series.processTime < Duration{0}) {
            return invalidOptions("reconnection waits must not be negative");
        }
    }
    // MQTT puts a two-byte length before each of these fields, so a longer value could not be
    // expressed in CONNECT.
    if (config.clientId.size() > packets::kMaxFieldLength ||
        config.userName.size() > packets::kMaxFieldLength ||
        config.password.size() > packets::kMaxFieldLength) {
        return invalidOptions("client identifier, user name or password longer than 65535 bytes");
    }
    // The smallest packets a broker sends (CONNACK, PUBACK) have two bytes after the header.
    if (config.maxIncomingPacket < 2) {
        return invalidOptions("largest incoming packet must be at least 2 bytes");
    }
    return std::nullopt;
}

// The config moves to the heap and the session owns it, so config_ can point at it in the same way
// as at a shared one.
Session::Session(SessionConfig config, SessionRoom* room)
    : Session(std::make_unique<const SessionConfig>(std::move(config)), nullptr, {}, room) {}

// Keeps a pointer to the shared config, not a copy, so the config must outlive the session.
Session::Session(const SessionConfig& shared, std::string_view clientId, SessionRoom* room)
    : Session(nullptr, &shared, clientId, room) {}

// Exactly one of `own` and `shared` is expected to be set. The initialisers build on each other:
// config_ reads ownConfig_, the decoder and both series read config_, and room_ reads ownRoom_.
// Members are initialised in the order the class declares them, so that order must keep each one
// after those it reads.
Session::Session(std::unique_ptr<const SessionConfig> own, const SessionConfig* shared,
                 std::string_view clientId, SessionRoom* room)
    : ownConfig_(std::move(own)),
      config_(ownConfig_ ? ownConfig_.get() : shared),
      clientId_(ownConfig_ ? std::string_view(ownConfig_->clientId) : clientId),
      decoder_(config_->maxIncomingPacket),
      lossSeries_(config_->lossBackoff),
      attemptSeries_(config_->attemptBackoff),
      ownRoom_(room ? nullptr : std::make_unique<SessionRoom>()),
      room_(room ? room : ownRoom_.get()) {}

std::vector<Action> Session::takeActions() { return std::exchange(room_->actions, {}); }

// Swapping instead of moving hands the caller's emptied buffer back to the room, so two buffers
// can take turns and keep their capacity. Whatever `into` still held is discarded.
void Session::takeActions(std::vector<Action>& into) {
    into.clear();
    into.swap(room_->actions);
}

void Session::complete(RequestId id, std::optional<Error> error) {
    emit(action::Complete{id, std::move(error)});
}

KeepAliveRule Session::keepAliveRule() const {
    return {config_->keepAlive, config_->checkInterval, config_->pingTimeout};
}

// Computed from phase_ on each call, so it cannot drift from it. Calling off a reconnection turns
// Reconnecting into Disconnecting, which also makes countsAsConnected() false and so stops further
// publishes from being accepted.
State Session::state() const {
    return std::visit(Overloaded{
                          [](const Idle&) { return State::Disconnected; },
                          [](const Trying& trying) {
                              // Tested before calledOff: a first connection stays Connecting
                              // through its retries and waits, even after a disconnect has called
                              // it off.
                              if (!trying.reconnection) return State::Connecting;
                              return trying.calledOff ? State::Disconnecting : State::Reconnecting;
                          },
                          [](const Online&) { return State::Connected; },
                          [](const WaitingToRetry& waiting) {
                              if (!waiting.reconnection) return State::Connecting;
                              return waiting.calledOff ? State::Disconnecting : State::Reconnecting;
                          },
                          [](const Closing&) { return State::Disconnecting; },
                      },
                      phase_);
}

// False while closing: once a disconnect has begun, received() stops taking packets, including
// PUBACKs that arrive late.
bool Session::reading() const {
    if (const auto* trying = std::get_if<Trying>(&phase_)) return trying->open;
    return std::holds_alternative<Online>(phase_);
}

// Unlike reading(), this includes Closing, because pumpWriter() still has to get the DISCONNECT
// out.
bool Session::connectionOpen() const {
    if (const auto* trying = std::get_if<Trying>(&phase_)) return trying->open;
    return std::holds_alternative<Online>(phase_) || std::holds_alternative<Closing>(phase_);
}

bool Session::countsAsConnected() const {
    const State now = state();
    return now == State::Connected || now == State::Reconnecting;
}

// ---- connecting ---------------------------------------------------------------------

void Session::connect(Time now, RequestId id) {
    // A second connect fails at once and leaves the running one alone. An accepted id waits in
    // connectRequest_ until connectionUp(), stageFailed() or endCalledOffReconnection() completes
    // it; each empties the slot as it does so, so the caller is answered once.
    if (!std::holds_alternative<Idle>(phase_)) {
        complete(id, Error{ErrorKind::AlreadyConnecting, "already connecting or connected"});
        return;
    }
    connectRequest_ = id;
    // Level 4 comes first until a broker has accepted some level. From then on that level is kept
    // for the rest of the session.
    startStage(now, lockedLevel_.value_or(4), false);
}

void Session::startStage(Time now, int level, bool reconnection) {
    // Has to be read before phase_ is overwritten below. Without it, a disconnect requested during
    // a wait or at level 4 would be forgotten when the next try or the fallback to level 3 begins.
    const bool calledOff = [this] {
        if (const auto* waiting = std::get_if<WaitingToRetry>(&phase_)) return waiting->calledOff;
        if (const auto* trying = std::get_if<Trying>(&phase_)) return trying->calledOff;
        return false;
    }();
    std::optional<Time> deadline;
    // With deadlineFromDial set, the try has no deadline until dialling() reports that the dial
    // has begun, so time spent before that does not count.
    if (!config_->deadlineFromDial) deadline = now + config_->connectTimeout;
    phase_ = Trying{level, deadline, false, reconnection, calledOff};
    // A fresh decoder keeps part of a packet left from an earlier connection from being joined to
    // the first bytes of this one.
    decoder_ = packets::Decoder(config_->maxIncomingPacket);
    emit(action::Open{level});
}

void Session::dialling(Time now) {
    auto* trying = std::get_if<Trying>(&phase_);
    // A deadline that already exists is left as it is, so a repeated call cannot extend the try.
    if (!trying || trying->open || trying->deadline) return;
    trying->deadline = now + config_->connectTimeout;
}

void Session::opened(Time now, ConnectionInfo info) {
    auto* trying = std::get_if<Trying>(&phase_);
    if (!trying || trying->open) return;
    trying->open = true;
    // Deliveries carry this number, which lets handled() recognise a message that came on an
    // earlier connection.
    ++connectionNumber_;
    connection_ = std::move(info);
    if (connection_.throughProxy || !trying->deadline) {
        trying->deadline = now + config_->connectTimeout;
    }
    // The opening may end at or after the deadline before timer() has noticed. With a 30 s
    // timeout, a try begun at 0 and opened at 30 s fails here. As the connection did open, level 3
    // may still be tried.
    if (now >= *trying->deadline) {
        stageFailed(
            now,
            networkError({ErrorKind::TimedOut, "dial tcp " + connection_.remote + ": i/o timeout"}),
            true);
        return;
    }
    packets::ConnectFields fields;
    fields.protocolLevel = trying->level;
    fields.clientId = clientId_;
    fields.cleanSession = config_->cleanSession;
    // Whole seconds, rounded up: a shortened interval must not read as 0, "no keep-alive".
    fields.keepAliveSeconds = static_cast<std::uint16_t>(
        std::chrono::ceil<std::chrono::seconds>(config_->keepAlive).count());
    fields.userName = config_->userName;
    fields.password = config_->password;
    out_.push({OutKind::Control, packets::encodeConnect(fields)});
    pumpWriter(now);
}

void Session::openFailed(Time now, const Error& cause) {
    const auto* trying = std::get_if<Trying>(&phase_);
    if (!trying || trying->open) return;
    // A connection that never opened is not retried at another protocol level.
    stageFailed(now, networkError(cause), false);
}

// Ends the current try in one of three ways: at once with level 3, after a wait with another try,
// or back to idle with the error for connect's caller. The phase must be Trying, or std::get
// throws. With retryFirstConnect, a broker that refuses both levels sees 4, 3, a wait, then 4
// again.
void Session::stageFailed(Time now, Error error, bool mayFallBack) {
    // A copy, because startStage() and waitBeforeTry() replace phase_ while these values are still
    // needed.
    const Trying trying = std::get<Trying>(phase_);
    tell(progress::TryEnded{trying.level, error});
    if (trying.open) closeConnection();
    if (mayFallBack && !lockedLevel_ && trying.level == 4) {
        startStage(now, 3, trying.reconnection);
        return;
    }
    if (trying.reconnection || config_->retryFirstConnect) {
        // Whatever the cause, a failed reconnection try is followed by another.
        waitBeforeTry(now, attemptSeries_.next(now),
                      {{}, Wait::AfterFailedTry, trying.reconnection, trying.calledOff});
        return;
    }
    // The start-up try has failed.
    phase_ = Idle{};
    if (connectRequest_) complete(*std::exchange(connectRequest_, std::nullopt), std::move(error));
    // Disconnects that arrived during the failed try succeed, as there is no connection left to
    // end.
    completePendingDisconnects();
}

// The order matters. Stored reports are queued and offered to the writer first; a pending
// disconnect then begins and drops the publishes not yet taken. A first connection has nothing
// stored, since publishes are refused until it is up, so it completes the connect request instead.
void Session::connectionUp(Time now, bool reconnection) {
    phase_ = Online{KeepAlive(keepAliveRule(), now), {}};
    if (reconnection) {
        resendStored();
    } else if (connectRequest_) {
        complete(*std::exchange(connectRequest_, std::nullopt), std::nullopt);
    }
    pumpWriter(now);
    if (!pendingDisconnects_.empty()) {
        auto pending = std::exchange(pendingDisconnects_, {});
        // The first pending disconnect sends the DISCONNECT, with its own quiesce time, and
        // completes when the connection is closed. With three pending, the other two complete
        // right here.
        beginDisconnect(now, pending.front().id, pending.front().quiesce);
        for (std::size_t i = 1; i < pending.size(); ++i) complete(pending[i].id, std::nullopt);
    }
}

// ---- bytes in ------------------------------------------------------------------------

void Session::received(Time now, std::span<const std::uint8_t> bytes) {
    // Checked again for each packet, since handling one may end the connection. After a refusing
    // CONNACK, for example, the bytes left in the buffer must not be read as part of the next try.
    while (reading()) {
        auto next = decoder_.next(bytes);
        if (!next) return;
        if (const auto* error = std::get_if<Error>(&*next)) {
            if (std::holds_alternative<Trying>(phase_)) {
                stageFailed(now, networkError(*error), true);
            } else {
                lost(now, *error);
            }
            return;
        }
        handlePacket(now, std::get<packets::Packet>(*next));
    }
}

// Until a CONNACK accepts the connection, any packet decides the try: acceptance leads to
// connectionUp(), everything else to stageFailed(). The call must come while reading() holds,
// which leaves Online as the sole other phase and makes the std::get below valid.
void Session::handlePacket(Time now, const packets::Packet& packet) {
    if (const auto* trying = std::get_if<Trying>(&phase_)) {
        const auto* connack = std::get_if<packets::Connack>(&packet);
        if (!connack) {
            stageFailed(
                now, networkError({ErrorKind::ProtocolError, "non-CONNACK first packet received"}),
                true);
        } else if (connack->returnCode != 0) {
            stageFailed(now,
                        {ErrorKind::ConnectionRefusedByBroker, refusalText(connack->returnCode), 0,
                         connack->returnCode},
                        true);
        } else {
            // From here on stageFailed() no longer falls back, and later tries start at this
            // level.
            lockedLevel_ = trying->level;
            tell(progress::TryEnded{trying->level, std::nullopt});
            connectionUp(now, trying->reconnection);
        }
        return;
    }
    auto& keepAlive = std::get<Online>(phase_).keepAlive;
    // Any packet counts as a sign of life, including those dropped further down.
    keepAlive.read(now);
    if (std::holds_alternative<packets::Pingresp>(packet)) {
        keepAlive.pingAnswered();
    } else if (const auto* publish = std::get_if<packets::Publish>(&packet)) {
        // No acknowledgement is sent here. The Delivery holds what handled() needs to send it once
        // the message has been dealt with.
        emit(action::Deliver{
            Message{publish->topic, publish->payload, publish->qos, publish->dup, publish->retain},
            Delivery{connectionNumber_, publish->packetId, publish->qos}});
    } else if (const auto* ack = std::get_if<packets::Ack>(&packet)) {
        switch (ack->type) {
        case packets::Type::Puback:
            acknowledged(ack->packetId);
            break;
        case packets::Type::Pubrec:
            // Only a PUBACK answers a QoS 1 report; a PUBREC for one is the broker's mistake
            // and must not make the report look delivered.
            if (!findStored(ack->packetId)) {
                out_.push(
                    {OutKind::Control, packets::encodeAck(packets::Type::Pubrel, ack->packetId)});
            }
            break;
        case packets::Type::Suback:
            subscribed(*ack);
            break;
        // Answered whether or not the identifier is known, as no record of incoming QoS 2 messages
        // is kept; a repeated PUBREL gets its PUBCOMP again.
        case packets::Type::Pubrel:
            out_.push(
                {OutKind::Control, packets::encodeAck(packets::Type::Pubcomp, ack->packetId)});
            break;
        default:
            // PUBCOMP, UNSUBACK: this client sends no QoS 2 publish or UNSUBSCRIBE, so they
            // answer nothing of its own.
            break;
        }
    }
    // Anything else (a second CONNACK, PINGREQ, DISCONNECT, ...) is read and dropped.
    pumpWriter(now);
}

void Session::handled(Time now, const Delivery& delivery) {
    // An acknowledgement belongs to the connection the message came on.
    if (!std::holds_alternative<Online>(phase_) || delivery.connection != connectionNumber_) {
        return;
    }
    if (delivery.qos == 1) {
        out_.push({OutKind::Control, packets::encodeAck(packets::Type::Puback, delivery.packetId)});
    } else if (delivery.qos == 2) {
        out_.push({OutKind::Control, packets::encodeAck(packets::Type::Pubrec, delivery.packetId)});
    } else {
        return;
    }
    pumpWriter(now);
}

// Ends a report's life. An unknown identifier, such as that of a repeated PUBACK, is ignored. A
// caller already released by a timeout, a failed write or a re-send is not completed a second
// time.
void Session::acknowledged(std::uint16_t packetId) {
    StoredReport* found = findStored(packetId);
    if (!found) return;
    if (!found->handleDone) complete(found->request, std::nullopt);
    if (config_->tellAcknowledgements) emit(action::Acknowledged{found->request});
    // `found` points into the vector, so its distance from data() is the index to erase. The erase
    // invalidates it, which is why the request is read before.
    stored_.erase(stored_.begin() + (found - stored_.data()));
}

// Relies on stored_ being sorted by identifier, and gives the first place not below the wanted
// one. With 3, 7 and 9 stored, 8 gives the place of 9, where a new 8 would go in.
std::vector<Session::StoredReport>::iterator Session::storedPlace(std::uint16_t packetId) {
    return std::lower_bound(
        stored_.begin(), stored_.end(), packetId,
        [](const StoredReport& report, std::uint16_t wanted) { return report.packetId < wanted; });
}

// The pointer is good until stored_ next grows or shrinks, so look the report up again rather than
// keep it.
Session::StoredReport* Session::findStored(std::uint16_t packetId) {
    const auto found = storedPlace(packetId);
    return found != stored_.end() && found->packetId == packetId ? &*found : nullptr;
}

void Session::readFailed(Time now, const Error& cause) {
    if (cause.kind == ErrorKind::ClosedByUs) return;
    if (const auto* trying = std::get_if<Trying>(&phase_)) {
        // A read error while the new connection is still being opened can only concern an earlier
        // one, so it is ignored.
        if (trying->open) stageFailed(now, networkError(cause), true);
        return;
    }
    lost(now, cause);
}

// ---- publishing ----------------------------------------------------------------------

void Session::publish(Time now, RequestId id, std::string_view topic, std::string_view payload) {
    store(now, id, topic, payload, true);
}

// Topic and payload are not copied, so the caller's memory must last as long as the report is
// stored. That can be longer than the request: a hand-over timeout, a failed write or a re-send
// completes the request while the report may still have to be written again.
void Session::publishBorrowed(Time now, RequestId id, std::string_view topic,
                              std::string_view payload) {
    store(now, id, topic, payload, false);
}

void Session::store(Time now, RequestId id, std::string_view topic, std::string_view payload,
                    bool copy) {
    if (!countsAsConnected()) {
        complete(id, Error{ErrorKind::NotConnected, texts::kNotConnected});
        return;
    }
    if (!packets::topicFits(topic)) {
        complete(id, Error{ErrorKind::MessageTooLarge, "topic longer than 65535 bytes"});
        return;
    }
    // Topic and identifier take 4 bytes beside the topic's own.
    if (payload.size() > packets::kMaxRemainingLength - 4 - topic.size()) {
        complete(id,
                 Error{ErrorKind::MessageTooLarge, "message larger than the largest MQTT packet"});
        return;
    }
    const auto packetId = takePacketId(id);
    // takePacketId() has already completed the request with an error.
    if (!packetId) return;
    StoredReport report{*packetId, false, id, topic, payload, nullptr};
    // The views point into a heap block whose address stays the same when the report moves inside
    // the vector. A 5-byte topic and a 20-byte payload share 25 bytes, the payload starting at
    // offset 5.
    if (copy) {
        // One block for both.
        report.copy = std::make_unique_for_overwrite<char[]>(topic.size() + payload.size());
        std::memcpy(report.copy.get(), topic.data(), topic.size());
        std::memcpy(report.copy.get() + topic.size(), payload.data(), payload.size());
        report.topic = {report.copy.get(), topic.size()};
        report.payload = {report.copy.get() + topic.size(), payload.size()};
    }
    // Identifiers rise but for their wrap, so a report almost always goes at the end.
    const bool last = stored_.empty() || stored_.back().packetId < *packetId;
    stored_.insert(last ? stored_.end() : storedPlace(*packetId), std::move(report));
    if (!std::holds_alternative<Online>(phase_)) return;  // waits for the next connection
    // Just the identifier is queued; the packet is encoded when the writer takes it. The deadline
    // limits the wait in the queue, not the wait for the PUBACK.
    out_.push({OutKind::Publish, {}, *packetId, now + config_->handOverLimit});
    pumpWriter(now);
}

void Session::subscribe(Time now, RequestId id, std::span<const std::string> filters,
                        std::uint8_t qos) {
    auto* online = std::get_if<Online>(&phase_);
    if (!online) {
        complete(id, Error{ErrorKind::NotConnected, texts::kNotConnected});
        return;
    }
    const auto packetId = takePacketId(id);
    if (!packetId) return;
    packets::Bytes bytes = packets::encodeSubscribe(*packetId, filters, qos);
    // The identifier has not been entered in the subscriptions yet, so returning here leaves
    // nothing to undo.
    if (bytes.empty()) {
        complete(id, Error{ErrorKind::InvalidOptions,
                           "topic filters that no SUBSCRIBE can carry: none, an empty one, one "
                           "over 65535 bytes, or more than the largest MQTT packet"});
        return;
    }
    online->subscriptions.push_back({*packetId, id, filters.size()});
    out_.push({OutKind::Control, std::move(bytes)});
    pumpWriter(now);
}

void Session::subscribed(const packets::Ack& suback) {
    auto& waiting = std::get<Online>(phase_).subscriptions;
    const auto found = std::find_if(waiting.begin(), waiting.end(), [&](const Subscription& s) {
        return s.packetId == suback.packetId;
    });
    if (found == waiting.end()) return;  // answers nothing of ours, like a stray PUBACK
    // Copied because the erase invalidates `found`, while the completion still needs the request
    // and the count.
    const Subscription done = *found;
    waiting.erase(found);
    if (suback.refused == 0) {
        complete(done.request, std::nullopt);
        return;
    }
    // One refused filter fails the whole request, though the broker accepted the rest: 1 of 3
    // reads "the broker refused 1 of 3 topic filters".
    complete(done.request, Error{ErrorKind::SubscriptionRefused,
                                 "the broker refused " + std::to_string(suback.refused) + " of " +
                                     std::to_string(done.filters) + " topic filters"});
}

// Open subscriptions are part of the Online phase and vanish with it, so lost() and
// beginDisconnect() call this before they change phase_. Called later, it would find none and
// their callers would never be answered.
void Session::endSubscriptions(const Error& why) {
    auto* online = std::get_if<Online>(&phase_);
    if (!online) return;
    for (const auto& subscription : std::exchange(online->subscriptions, {})) {
        complete(subscription.request, why);
    }
}

std::optional<std::uint16_t> Session::takePacketId(RequestId request) {
    const auto packetId =
        ids_.take([this](std::uint16_t candidate) { return identifierHeld(candidate); });
    if (!packetId) complete(request, Error{ErrorKind::NoPacketIds, texts::kNoPacketIds});
    return packetId;
}

// Publishes and subscriptions draw on the same identifiers, so both must be searched. Otherwise a
// SUBACK or PUBACK could be matched to the wrong request.
bool Session::identifierHeld(std::uint16_t packetId) {
    if (findStored(packetId)) return true;
    const auto* online = std::get_if<Online>(&phase_);
    return online && std::any_of(online->subscriptions.begin(), online->subscriptions.end(),
                                 [&](const Subscription& s) { return s.packetId == packetId; });
}

// Meant for entries queued without bytes of their own. Anything but a ping is taken for a report,
// and the lookup is dereferenced unchecked, so `admit` must have accepted the entry just before.
void Session::encodeQueued(const Outgoing& out, packets::Bytes& into) {
    if (out.kind == OutKind::Ping) {
        into.insert(into.end(), packets::kPingreq.begin(), packets::kPingreq.end());
        return;
    }
    // A report: admitted only while stored, and checked to fit when it was published.
    const StoredReport& report = *findStored(out.packetId);
    packets::appendPublish(
        into, {out.kind == OutKind::Resend, 1, false, report.topic, out.packetId, report.payload});
}

// Offers the queue to the writer; called after packets are queued and after a write is done. What
// is to be sent is settled in `admit`, when an entry is taken rather than when it was queued.
void Session::pumpWriter(Time now) {
    if (!connectionOpen()) return;
    auto admit = [&](const Outgoing& out) {
        if (out.kind == OutKind::Publish || out.kind == OutKind::Resend) {
            StoredReport* report = findStored(out.packetId);
            // Acknowledged meanwhile (a broker may acknowledge a report before it is even
            // written): nothing is left to write.
            if (!report) return false;
            // The caller of a re-sent report is released as it is handed over, before any
            // PUBACK.
            if (out.kind == OutKind::Resend && !std::exchange(report->handleDone, true)) {
                complete(report->request, std::nullopt);
            }
            tell(progress::Written{report->request, out.packetId, out.kind == OutKind::Resend});
        }
        if (out.kind == OutKind::Disconnect) {
            // Writing the DISCONNECT may take as long again as waiting for the writer did.
            auto& closing = std::get<Closing>(phase_);
            closing.writeDeadline = now + closing.quiesce;
        }
        return true;
    };
    auto encode = [this](const Outgoing& out, packets::Bytes& into) { encodeQueued(out, into); };
    if (out_.takeWrite(room_->write, admit, encode)) emit(action::Write{room_->write});
}

// Answers the caller but leaves the report in stored_, so a publish reported as failed may still
// reach the broker after a reconnection. Setting handleDone keeps acknowledged() and
// failAllStored() from answering again.
void Session::releaseCaller(std::uint16_t packetId, std::optional<Error> error) {
    StoredReport* report = findStored(packetId);
    // A broker may have acknowledged the report before it was even written; then nobody waits.
    if (!report || report->handleDone) return;
    report->handleDone = true;
    complete(report->request, std::move(error));
}

void Session::writeDone(Time now, const std::optional<Error>& error, std::size_t bytesWritten) {
    const auto finished =
        out_.finishWrite(error ? std::optional<std::size_t>(bytesWritten) : std::nullopt);
    if (!finished) return;
    // During a try the write is the CONNECT. Success changes nothing yet, as the CONNACK decides.
    if (std::holds_alternative<Trying>(phase_)) {
        if (error) stageFailed(now, networkError(*error), true);
        return;
    }
    // The connection is closed whether or not the DISCONNECT was written successfully.
    if (finished->first == OutKind::Disconnect) {
        finishDisconnect();
        return;
    }
    if (!error) {
        if (auto* online = std::get_if<Online>(&phase_)) online->keepAlive.written(now);
        pumpWriter(now);
        return;
    }
    const Outgoing& brokenOff = *finished->brokenOff;
    switch (brokenOff.kind) {
    case OutKind::Publish:
    case OutKind::Resend:
        // The report stays stored and goes out again after the next reconnection.
        releaseCaller(brokenOff.packetId, *error);
        break;
    case OutKind::Ping:
        // A failed PINGREQ ends nothing by itself: the next check finds it unanswered.
        pumpWriter(now);
        return;
    default:
        break;
    }
    if (error->kind != ErrorKind::ClosedByUs) lost(now, *error);
}

void Session::expireHandOvers(Time now) {
    // The reports stay stored and go out with the re-send after a reconnection.
    for (const auto packetId : out_.expireHandOvers(now)) {
        releaseCaller(packetId, Error{ErrorKind::HandOverTimeout, texts::kHandOverTimeout});
    }
}

// ---- loss and reconnection ----------------------------------------------------------

void Session::lost(Time now, Error cause) {
    // Only the first detection on a connection counts; nothing is shown of a loss.
    if (!std::holds_alternative<Online>(phase_)) return;
    endSubscriptions(
        {ErrorKind::LostBeforeCompletion, "connection lost before Subscribe completed"});
    tell(progress::Lost{std::move(cause)});
    closeConnection();
    // The old connection's work has ended with it: reading, writing and keep-alive all run
    // through this session. Stored reports keep their place for the re-send.
    waitBeforeTry(now, lossSeries_.next(now), {{}, Wait::BeforeFirstTry, true, false});
}

// phase_ is set before a zero delay starts the next try, because startStage() reads calledOff from
// it.
void Session::waitBeforeTry(Time now, Duration delay, WaitingToRetry waiting) {
    waiting.at = now + delay;
    phase_ = waiting;
    if (delay <= Duration{0}) startNextTry(now, waiting);
}

void Session::startNextTry(Time now, const WaitingToRetry& waiting) {
    // A disconnect is noticed only after the wait that follows a failed try.
    if (waiting.wait == Wait::AfterFailedTry && waiting.calledOff) {
        endCalledOffReconnection();
        return;
    }
    startStage(now, lockedLevel_.value_or(4), waiting.reconnection);
}

void Session::endCalledOffReconnection() {
    phase_ = Idle{};
    failAllStored();
    if (connectRequest_) {
        complete(*std::exchange(connectRequest_, std::nullopt),
                 Error{ErrorKind::ClientClosed, "disconnected before a connection was made"});
    }
    completePendingDisconnects();
}

void Session::resendStored() {
    // The pass goes through a snapshot; a report acknowledged meanwhile is skipped when its
    // turn comes, and a loss during the pass leaves the rest stored for the next one.
    for (const auto& report : stored_) out_.push({OutKind::Resend, {}, report.packetId});
}

// Leaves phase_ as it is; each caller has to set the next phase itself.
void Session::closeConnection() {
    emit(action::Close{});
    // Queued publishes stay stored; everything else queued belonged to this connection.
    out_.clear();
    decoder_ = packets::Decoder(config_->maxIncomingPacket);
}

void Session::failAllStored() {
    for (const auto& report : stored_) {
        if (!report.handleDone) {
            complete(report.request,
                     Error{ErrorKind::LostBeforeCompletion, texts::kLostBeforeCompletion});
        }
    }
    stored_.clear();
}

void Session::completePendingDisconnects() {
    for (const auto& pending : std::exchange(pendingDisconnects_, {})) {
        complete(pending.id, std::nullopt);
    }
}

// ---- disconnecting -------------------------------------------------------------------

void Session::disconnect(Time now, RequestId id, Duration quiesce) {
    std::visit(Overloaded{
                   [&](Idle&) { complete(id, std::nullopt); },
                   [&](Trying& trying) {
                       // A reconnection (or a first connection tried again) is called off; a
                       // try under way may still connect first, and then the disconnect
                       // follows.
                       if (trying.reconnection || config_->retryFirstConnect) {
                           trying.calledOff = true;
                       }
                       pendingDisconnects_.push_back({id, quiesce});
                   },
                   [&](WaitingToRetry& waiting) {
                       // The running wait is not cut short; the flag takes effect when it ends.
                       waiting.calledOff = true;
                       pendingDisconnects_.push_back({id, quiesce});
                   },
                   [&](Online&) { beginDisconnect(now, id, quiesce); },
                   [&](Closing&) {
                       pendingDisconnects_.push_back({id, quiesce});
                   },
               },
               phase_);
}

void Session::beginDisconnect(Time now, RequestId id, Duration quiesce) {
    endSubscriptions({ErrorKind::ClientClosed, "disconnected before Subscribe completed"});
    phase_ = Closing{id, quiesce, std::nullopt};
    // Publishes not yet taken for writing will not go out on this connection.
    out_.dropPublishes();
    out_.push({OutKind::Disconnect, packets::encodeDisconnect(), 0, now + quiesce});
    pumpWriter(now);
}

// The request id is read before phase_ is replaced. Unacknowledged reports fail before the
// disconnect completes, so publishers have their answers first.
void Session::finishDisconnect() {
    const RequestId request = std::get<Closing>(phase_).request;
    closeConnection();
    phase_ = Idle{};
    failAllStored();
    complete(request, std::nullopt);
    completePendingDisconnects();
}

// ---- time ----------------------------------------------------------------------------

void Session::timer(Time now) {
    std::visit(Overloaded{
                   [](Idle&) {},
                   [&](Trying& trying) {
                       if (!trying.deadline || now < *trying.deadline) return;
                       Error cause{ErrorKind::TimedOut,
                                   trying.open ? "read tcp " + connection_.local + "->" +
                                                     connection_.remote + ": i/o timeout"
                                               : "dial tcp: i/o timeout"};
                       stageFailed(now, networkError(cause), trying.open);
                   },
                   [&](Online& online) {
                       expireHandOvers(now);
                       // Checks act only on their grid: a wake-up for another reason between
                       // grid points runs none.
                       const auto due = online.keepAlive.due(keepAliveRule());
                       if (!due || now < *due) return;
                       const auto verdict = online.keepAlive.check(now, keepAliveRule());
                       if (verdict.sendPing) {
                           out_.push({OutKind::Ping, {}});
                           pumpWriter(now);
                       }
                       if (verdict.lost) {
                           // Must stay last in this branch: lost() replaces phase_, and `online`
                           // then refers to an object that is gone.
                           lost(now, {ErrorKind::PingTimeout, texts::kPingTimeout});
                       }
                   },
                   [&](WaitingToRetry& waiting) {
                       // Passes a copy, since startNextTry() overwrites the phase that `waiting`
                       // refers to.
                       if (now >= waiting.at) startNextTry(now, WaitingToRetry(waiting));
                   },
                   [&](Closing&) {
                       // Whether the DISCONNECT was never taken or never finished, the
                       // connection closes.
                       if (const auto due = nextTimer(); due && *due <= now) finishDisconnect();
                   },
               },
               phase_);
}

std::optional<Time> Session::nextTimer() const {
    return std::visit(
        Overloaded{
            [](const Idle&) -> std::optional<Time> { return std::nullopt; },
            [](const Trying& trying) -> std::optional<Time> { return trying.deadline; },
            [&](const Online& online) -> std::optional<Time> {
                const auto keepAliveDue = online.keepAlive.due(keepAliveRule());
                const auto handOver = out_.nextHandOverDeadline();
                if (keepAliveDue && handOver) return std::min(*keepAliveDue, *handOver);
                return keepAliveDue ? keepAliveDue : handOver;
            },
            [](const WaitingToRetry& waiting) -> std::optional<Time> { return waiting.at; },
            [&](const Closing& closing) -> std::optional<Time> {
                // Once the writer has taken the DISCONNECT, this deadline replaces the one from
                // the queue. With a quiesce of 250 ms, a disconnect at 0 taken at 200 ms has until
                // 450 ms.
                if (closing.writeDeadline) return closing.writeDeadline;
                return out_.nextHandOverDeadline();
            },
        },
        phase_);
}

}  // namespace mqtt
