#include "session.h"

#include <algorithm>
#include <utility>

namespace mqtt {

namespace {

constexpr char closedConnectionText[] = "use of closed network connection";
constexpr char connectionLostText[] = "connection lost before Publish completed";

bool mentionsClosedConnection(const std::string& text) {
    return text.find(closedConnectionText) != std::string::npos;
}

}  // namespace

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

Session::Session(SessionConfig config)
    : config_(std::move(config)),
      lossSeries_(config_.lossBackoff),
      attemptSeries_(config_.attemptBackoff) {}

std::vector<Action> Session::takeActions() { return std::exchange(actions_, {}); }

void Session::complete(RequestId id, std::optional<std::string> error) {
    emit(action::Complete{id, std::move(error)});
}

std::string Session::networkError(const std::string& cause) const {
    return "network Error : " + cause;
}

// ---- connecting ---------------------------------------------------------------------

void Session::connect(Time now, RequestId id) {
    if (state_ != State::Disconnected) {
        complete(id, "already connecting or connected");
        return;
    }
    connectRequest_ = id;
    state_ = State::Connecting;
    startStage(now, lockedLevel_.value_or(4));
}

void Session::startStage(Time now, int level) {
    stage_ = Stage{level, now + config_.connectTimeout};
    decoder_ = packets::Decoder{};
    emit(action::Open{level});
}

void Session::opened(Time now, ConnectionInfo info) {
    if (!stage_ || stage_->open) return;
    stage_->open = true;
    connection_ = std::move(info);
    if (connection_.throughProxy) stage_->deadline = now + config_.connectTimeout;
    if (now >= stage_->deadline) {
        stageFailed(now, networkError("dial tcp " + connection_.remote + ": i/o timeout"), true);
        return;
    }
    packets::ConnectFields fields;
    fields.protocolLevel = stage_->level;
    fields.clientId = config_.clientId;
    fields.cleanSession = config_.cleanSession;
    // Whole seconds, rounded up: a shortened interval must not read as 0, "no keep-alive".
    fields.keepAliveSeconds = static_cast<std::uint16_t>(
        std::chrono::ceil<std::chrono::seconds>(config_.keepAlive).count());
    fields.userName = config_.userName;
    fields.password = config_.password;
    auto connect = packets::encodeConnect(fields);
    if (connect.empty()) {
        stageFailed(now, "client identifier, user name or password longer than 65535 bytes", false);
        return;
    }
    enqueue({OutKind::Control, std::move(connect)});
    pumpWriter(now);
}

void Session::openFailed(Time now, const std::string& cause) {
    if (!stage_ || stage_->open) return;
    // A connection that never opened is not retried at another protocol level.
    stageFailed(now, networkError(cause), false);
}

void Session::stageFailed(Time now, const std::string& error, bool mayFallBack) {
    const bool fallBack = mayFallBack && !lockedLevel_ && stage_->level == 4;
    if (stage_->open) closeConnection();
    stage_.reset();
    if (fallBack) {
        startStage(now, 3);
        return;
    }
    if (reconnection_) {
        // Whatever the cause, a failed reconnection try is followed by another.
        waitBeforeTry(now, attemptSeries_.next(now), Wait::AfterFailedTry);
        return;
    }
    // The start-up try has failed.
    state_ = State::Disconnected;
    if (connectRequest_) complete(*std::exchange(connectRequest_, std::nullopt), error);
    for (const auto& pending : std::exchange(pendingDisconnects_, {})) complete(pending.id, {});
}

void Session::handleConnack(Time now, const packets::Connack& connack) {
    if (connack.returnCode != 0) {
        stageFailed(now, refusalText(connack.returnCode), true);
        return;
    }
    lockedLevel_ = stage_->level;
    stage_.reset();
    connectionUp(now);
}

void Session::connectionUp(Time now) {
    state_ = State::Connected;
    keepAlive_ = KeepAlive{now, now, now + config_.checkInterval, false, {}};
    if (std::exchange(reconnection_, false)) {
        resendStored();
    } else {
        // Clean session: whatever was stored before the first connection is dropped.
        failAllStored(connectionLostText);
        if (connectRequest_) complete(*std::exchange(connectRequest_, std::nullopt), {});
    }
    pumpWriter(now);
    if (!pendingDisconnects_.empty()) {
        auto pending = std::exchange(pendingDisconnects_, {});
        beginDisconnect(now, pending.front().id, pending.front().quiesce);
        for (std::size_t i = 1; i < pending.size(); ++i) complete(pending[i].id, {});
    }
}

// ---- bytes in ------------------------------------------------------------------------

void Session::received(Time now, std::span<const std::uint8_t> bytes) {
    if (!reading()) return;
    decoder_.feed(bytes);
    while (reading()) {
        auto next = decoder_.next();
        if (!next) return;
        if (auto* error = std::get_if<packets::DecodeError>(&*next)) {
            if (stage_) {
                stageFailed(now, networkError(error->text), true);
            } else {
                lost(now, error->text);
            }
            return;
        }
        handlePacket(now, std::get<packets::Packet>(*next));
    }
}

void Session::handlePacket(Time now, const packets::Packet& packet) {
    if (stage_) {
        if (const auto* connack = std::get_if<packets::Connack>(&packet)) {
            handleConnack(now, *connack);
        } else {
            stageFailed(now, networkError("non-CONNACK first packet received"), true);
        }
        return;
    }
    keepAlive_.lastRead = now;
    if (std::holds_alternative<packets::Pingresp>(packet)) {
        keepAlive_.pingOutstanding = false;
    } else if (const auto* publish = std::get_if<packets::Publish>(&packet)) {
        emit(action::Deliver{Message{publish->topic, publish->payload, publish->qos, publish->dup,
                                     publish->retain}});
        if (publish->qos == 1) {
            enqueue(
                {OutKind::Control, packets::encodeAck(packets::Type::Puback, publish->packetId)});
        } else if (publish->qos == 2) {
            enqueue(
                {OutKind::Control, packets::encodeAck(packets::Type::Pubrec, publish->packetId)});
        }
    } else if (const auto* ack = std::get_if<packets::Ack>(&packet)) {
        switch (ack->type) {
        case packets::Type::Pubrec:
            enqueue({OutKind::Control, packets::encodeAck(packets::Type::Pubrel, ack->packetId)});
            break;
        case packets::Type::Pubrel:
            enqueue({OutKind::Control, packets::encodeAck(packets::Type::Pubcomp, ack->packetId)});
            break;
        default:  // PUBACK, PUBCOMP, SUBACK, UNSUBACK
            acknowledged(ack->packetId);
            break;
        }
    }
    // Anything else (a second CONNACK, PINGREQ, DISCONNECT, ...) is read and dropped.
    pumpWriter(now);
}

void Session::acknowledged(std::uint16_t packetId) {
    auto found = stored_.find(packetId);
    if (found == stored_.end()) return;
    if (!found->second.handleDone) complete(found->second.request, {});
    stored_.erase(found);
    ids_.release(packetId);
}

void Session::readFailed(Time now, const std::string& cause) {
    if (mentionsClosedConnection(cause)) return;
    if (stage_) {
        if (stage_->open) stageFailed(now, networkError(cause), true);
        return;
    }
    lost(now, cause);
}

// ---- publishing ----------------------------------------------------------------------

void Session::publish(Time now, RequestId id, std::string topic, std::string payload) {
    if (!countsAsConnected()) {
        complete(id, "not Connected");
        return;
    }
    if (!packets::topicFits(topic)) {
        complete(id, "topic longer than 65535 bytes");
        return;
    }
    // Topic and identifier take 4 bytes beside the topic's own.
    if (payload.size() > packets::maxRemainingLength - 4 - topic.size()) {
        complete(id, "message larger than the largest MQTT packet");
        return;
    }
    const auto packetId = ids_.take();
    if (!packetId) {
        complete(id, "no message IDs available");
        return;
    }
    stored_[*packetId] = StoredReport{std::move(topic), std::move(payload), id};
    if (state_ != State::Connected) return;  // waits for the next connection
    const auto& report = stored_[*packetId];
    packets::Publish packet{false, 1, false, report.topic, *packetId, report.payload};
    enqueue(
        {OutKind::Publish, packets::encodePublish(packet), *packetId, now + config_.handOverLimit});
    pumpWriter(now);
}

void Session::enqueue(Outgoing outgoing) { outQueue_.push_back(std::move(outgoing)); }

void Session::pumpWriter(Time now) {
    if (!inFlight_.empty() || outQueue_.empty()) return;
    const bool open =
        stage_ ? stage_->open : state_ == State::Connected || state_ == State::Disconnecting;
    if (!open) return;
    // Whole packets queued together go out in one write, up to a bound; the DISCONNECT
    // always alone, since its write has a deadline of its own.
    std::size_t batchBytes = 0;
    while (!outQueue_.empty()) {
        const bool alone = outQueue_.front().kind == OutKind::Disconnect;
        if (!inFlight_.empty() && (alone || batchBytes >= writeBatchLimit)) break;
        Outgoing out = std::move(outQueue_.front());
        outQueue_.pop_front();
        if (out.kind == OutKind::Resend) {
            auto report = stored_.find(out.packetId);
            if (report == stored_.end()) continue;  // acknowledged meanwhile: nothing to send
            // The caller is released as its report is handed over, before any PUBACK.
            if (!std::exchange(report->second.handleDone, true)) {
                complete(report->second.request, {});
            }
        }
        // Writing the DISCONNECT may take as long again as waiting for the writer did.
        if (out.kind == OutKind::Disconnect) disconnectWriteDeadline_ = now + disconnectQuiesce_;
        batchBytes += out.bytes.size();
        inFlight_.push_back(std::move(out));
        if (alone) break;
    }
    if (inFlight_.empty()) return;
    if (inFlight_.size() == 1) {
        // A lone packet is never put back after a failure, so its bytes can move.
        emit(action::Write{std::move(inFlight_.front().bytes)});
        return;
    }
    packets::Bytes bytes;
    bytes.reserve(batchBytes);
    for (const auto& out : inFlight_) bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
    emit(action::Write{std::move(bytes)});
}

void Session::writeDone(Time now, const std::optional<std::string>& error,
                        std::size_t bytesWritten) {
    if (inFlight_.empty()) return;
    auto batch = std::exchange(inFlight_, {});
    if (stage_) {
        if (error) stageFailed(now, networkError(*error), true);
        return;
    }
    if (batch.front().kind == OutKind::Disconnect) {
        finishDisconnect();
        return;
    }
    if (!error) {
        keepAlive_.lastWritten = now;
        pumpWriter(now);
        return;
    }
    // The packet the failure broke off is the one whose write failed; those written whole
    // before it went out, and those after it were never started: they go back to the queue.
    std::size_t offset = 0;
    std::size_t failed = 0;
    while (failed + 1 < batch.size() && offset + batch[failed].bytes.size() <= bytesWritten) {
        offset += batch[failed].bytes.size();
        ++failed;
    }
    for (std::size_t i = batch.size(); i-- > failed + 1;) outQueue_.push_front(std::move(batch[i]));
    const Outgoing& written = batch[failed];
    if (written.kind == OutKind::Publish || written.kind == OutKind::Resend) {
        auto report = stored_.find(written.packetId);
        if (report != stored_.end() && !report->second.handleDone) {
            report->second.handleDone = true;
            complete(report->second.request, *error);
        }
        if (mentionsClosedConnection(*error)) return;
    }
    lost(now, *error);
}

void Session::expireHandOvers(Time now) {
    auto expired = [now](const Outgoing& out) {
        return out.kind == OutKind::Publish && out.handOverDeadline <= now;
    };
    for (const auto& out : outQueue_) {
        if (!expired(out)) continue;
        // The report stays stored and goes out with the re-send after a reconnection. A
        // broker may have acknowledged it before it was even written; then nobody waits.
        auto report = stored_.find(out.packetId);
        if (report == stored_.end() || report->second.handleDone) continue;
        report->second.handleDone = true;
        complete(report->second.request, "publish was broken by timeout");
    }
    std::erase_if(outQueue_, expired);
}

// ---- keep-alive and loss ------------------------------------------------------------------

void Session::checkKeepAlive(Time now) {
    if (now < keepAlive_.nextCheck) return;
    // Checks stay on the grid from the moment the connection came up; late ones are not
    // made up.
    const auto behind = (now - keepAlive_.nextCheck) / config_.checkInterval;
    keepAlive_.nextCheck += (behind + 1) * config_.checkInterval;

    auto& ka = keepAlive_;
    const bool quiet =
        now - ka.lastWritten >= config_.keepAlive || now - ka.lastRead >= config_.keepAlive;
    if (quiet && !ka.pingOutstanding) {
        ka.pingOutstanding = true;
        ka.lastWritten = now;
        ka.pingWritten = now;
        enqueue({OutKind::Control, packets::encodePingreq()});
        pumpWriter(now);
    }
    if (ka.pingOutstanding && now - ka.pingWritten >= config_.pingTimeout) {
        lost(now, "pingresp not received, disconnecting");
    }
}

void Session::lost(Time now, const std::string& reason) {
    (void)reason;  // nothing is shown of a loss
    // Only the first detection on a connection counts.
    if (state_ != State::Connected) return;
    state_ = State::Disconnecting;
    closeConnection();
    // The old connection's work has ended with it: reading, writing and keep-alive all run
    // through this session. Stored reports keep their place for the re-send.
    state_ = State::Reconnecting;
    reconnection_ = true;
    waitBeforeTry(now, lossSeries_.next(now), Wait::BeforeFirstTry);
}

void Session::waitBeforeTry(Time now, Duration delay, Wait wait) {
    wait_ = wait;
    if (delay > Duration{0}) {
        nextTryAt_ = now + delay;
        return;
    }
    startNextTry(now);
}

void Session::startNextTry(Time now) {
    if (wait_ == Wait::AfterFailedTry && state_ != State::Reconnecting) {
        endCalledOffReconnection();
        return;
    }
    startStage(now, lockedLevel_.value_or(4));
}

void Session::endCalledOffReconnection() {
    reconnection_ = false;
    state_ = State::Disconnected;
    failAllStored(connectionLostText);
    for (const auto& pending : std::exchange(pendingDisconnects_, {})) complete(pending.id, {});
}

void Session::resendStored() {
    // The pass goes through a snapshot; a report acknowledged meanwhile is skipped when its
    // turn comes, and a loss during the pass leaves the rest stored for the next one.
    for (const auto& [id, report] : stored_) {
        packets::Publish packet{true, 1, false, report.topic, id, report.payload};
        enqueue({OutKind::Resend, packets::encodePublish(packet), id});
    }
}

void Session::closeConnection() {
    emit(action::Close{});
    inFlight_.clear();
    // Queued publishes stay stored; everything else queued belonged to this connection.
    outQueue_.clear();
    disconnectWriteDeadline_.reset();
}

void Session::failAllStored(const std::string& error) {
    for (const auto& [id, report] : stored_) {
        if (!report.handleDone) complete(report.request, error);
        ids_.release(id);
    }
    stored_.clear();
}

// ---- disconnecting -------------------------------------------------------------------

void Session::disconnect(Time now, RequestId id, Duration quiesce) {
    switch (state_) {
    case State::Disconnected:
        complete(id, {});
        return;
    case State::Connecting:
        pendingDisconnects_.push_back({id, quiesce});
        return;
    case State::Reconnecting:
        // The reconnection is called off; a try under way may still connect first.
        state_ = State::Disconnecting;
        pendingDisconnects_.push_back({id, quiesce});
        return;
    case State::Disconnecting:
        if (disconnectRequest_ || reconnection_) {
            pendingDisconnects_.push_back({id, quiesce});
        } else {
            complete(id, {});
        }
        return;
    case State::Connected:
        beginDisconnect(now, id, quiesce);
        return;
    }
}

void Session::beginDisconnect(Time now, RequestId id, Duration quiesce) {
    state_ = State::Disconnecting;
    disconnectRequest_ = id;
    disconnectQuiesce_ = quiesce;
    // Publishes not yet taken for writing will not go out on this connection.
    std::erase_if(outQueue_, [](const Outgoing& out) {
        return out.kind == OutKind::Publish || out.kind == OutKind::Resend;
    });
    enqueue({OutKind::Disconnect, packets::encodeDisconnect(), 0, now + quiesce});
    pumpWriter(now);
}

void Session::finishDisconnect() {
    closeConnection();
    state_ = State::Disconnected;
    failAllStored(connectionLostText);
    complete(*std::exchange(disconnectRequest_, std::nullopt), {});
    for (const auto& pending : std::exchange(pendingDisconnects_, {})) complete(pending.id, {});
}

// ---- time ----------------------------------------------------------------------------

void Session::timer(Time now) {
    if (nextTryAt_ && now >= *nextTryAt_) {
        nextTryAt_.reset();
        startNextTry(now);
        return;
    }
    if (stage_) {
        if (now >= stage_->deadline) {
            const std::string cause = stage_->open ? "read tcp " + connection_.local + "->" +
                                                         connection_.remote + ": i/o timeout"
                                                   : "dial tcp: i/o timeout";
            stageFailed(now, networkError(cause), stage_->open);
        }
        return;
    }
    if (state_ == State::Disconnecting && disconnectRequest_) {
        // Whether the DISCONNECT was never taken or never finished, the connection closes.
        if (const auto deadline = nextTimer(); deadline && *deadline <= now) finishDisconnect();
        return;
    }
    if (state_ != State::Connected) return;
    expireHandOvers(now);
    checkKeepAlive(now);
}

std::optional<Time> Session::nextTimer() const {
    if (nextTryAt_) return nextTryAt_;
    if (stage_) return stage_->deadline;
    if (state_ == State::Disconnecting && disconnectRequest_) {
        if (disconnectWriteDeadline_) return disconnectWriteDeadline_;
        const auto queued = std::find_if(outQueue_.begin(), outQueue_.end(), [](const auto& out) {
            return out.kind == OutKind::Disconnect;
        });
        if (queued != outQueue_.end()) return queued->handOverDeadline;
        return std::nullopt;
    }
    if (state_ != State::Connected) return std::nullopt;
    Time next = firstActingCheck();
    // Reports are queued in time order, so the first one waiting has the earliest deadline.
    const auto waiting = std::find_if(outQueue_.begin(), outQueue_.end(),
                                      [](const auto& out) { return out.kind == OutKind::Publish; });
    if (waiting != outQueue_.end()) next = std::min(next, waiting->handOverDeadline);
    return next;
}

Time Session::firstActingCheck() const {
    // Checks before this one would find nothing to do, so the driver need not wake for them.
    const auto& ka = keepAlive_;
    const Time actsAt = ka.pingOutstanding
                            ? ka.pingWritten + config_.pingTimeout
                            : std::min(ka.lastWritten, ka.lastRead) + config_.keepAlive;
    if (actsAt <= ka.nextCheck) return ka.nextCheck;
    const auto checks =
        (actsAt - ka.nextCheck + config_.checkInterval - Duration{1}) / config_.checkInterval;
    return ka.nextCheck + checks * config_.checkInterval;
}

}  // namespace mqtt
