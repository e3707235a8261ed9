/*
 * Runs the audit's MQTT session through three phases: a clean session that clears what the broker
 * kept, a persistent one that subscribes and receives, and the final disconnect. Calls from the
 * connection, the timers and the owner feed the session, and afterEvent() then carries out the
 * actions it asks for and sets its next timer. Nearly all state belongs to the auditor's thread
 * and has no lock; only the state and the stray count are atomic, for readers elsewhere.
 */
#include "net/auditor.h"

#include <algorithm>
#include <utility>

#include "model/audit_topics.h"
#include "pad/reports.h"

namespace fleet {
namespace {

constexpr mqtt::RequestId kConnect = 1;
constexpr mqtt::RequestId kDisconnect = 2;
// Subscriptions take this id and those after it. completed() treats every id but the two above as
// a subscription, so another kind of request needs its own check there.
constexpr mqtt::RequestId kFirstSubscription = 3;
constexpr auto kQuiesce = std::chrono::milliseconds(250);
// How often the end of the audit looks whether anything is still awaited.
constexpr auto kPoll = std::chrono::milliseconds(20);
// How long the DISCONNECT at the end may take, a connection try under way included.
constexpr auto kClosing = std::chrono::seconds(1);

}  // namespace

Auditor::Auditor(AuditSettings settings, const Route& route, TransportMaker& transports,
                 DeliverySink& sink)
    : settings_(std::move(settings)),
      sink_(sink),
      connections_{context_, route, transports, *this, readBuffer_} {
    // The subscriptions start from progressed(), so without progress actions the audit would
    // connect and never subscribe.
    settings_.session.tellProgress = true;
}

mqtt::Time Auditor::now() { return LoopClock::time(); }

void Auditor::start(std::function<void()> subscribed) {
    subscribed_ = std::move(subscribed);
    beginSession(true);
    afterEvent();
}

// Replaces any earlier session with a new one. The connect is carried out only by afterEvent(), so
// callers run it next or, as completed() does, are already inside its loop.
void Auditor::beginSession(bool clean) {
    mqtt::SessionConfig config = settings_.session;
    config.cleanSession = clean;
    session_.emplace(std::move(config));
    session_->connect(now(), kConnect);
}

void Auditor::afterEvent() {
    const mqtt::Time t = now();
    // Carrying out actions can bring new ones, such as a disconnect or a new session's connect, so
    // this goes on until none is left. What remains of an old session's batch is worked off before
    // the new session's actions are taken.
    while (session_->hasActions()) {
        session_->takeActions(actions_);
        for (auto& next : actions_) {
            if (const auto* done = std::get_if<mqtt::action::Complete>(&next)) {
                completed(t, *done);
            } else if (const auto* deliver = std::get_if<mqtt::action::Deliver>(&next)) {
                received(t, deliver->message);
                session_->handled(t, deliver->delivery);
            } else if (const auto* progress = std::get_if<mqtt::action::Progress>(&next)) {
                progressed(*progress);
            } else if (std::holds_alternative<mqtt::action::Open>(next)) {
                // The auditor has one connection at a time, so the old one is closed before its
                // successor opens.
                drop();
                connection_ = std::make_shared<Connection>(connections_, 0, 0, network_);
                connection_->open();
            } else if (const auto* write = std::get_if<mqtt::action::Write>(&next)) {
                if (connection_) connection_->write(write->bytes);
            } else if (std::holds_alternative<mqtt::action::Close>(next)) {
                drop();
            }
        }
    }
    arm();
}

void Auditor::completed(mqtt::Time t, const mqtt::action::Complete& done) {
    if (done.id == kConnect) {
        // A session left under this client id is gone once the broker accepted a clean one.
        if (!done.error && phase_ == Phase::Clearing)
            session_->disconnect(t, kDisconnect, kQuiesce);
        return;
    }
    if (done.id == kDisconnect) {
        // The phase now decides, not the one in which the disconnect was asked for: if finish()
        // came while clearing, this ends the audit instead of starting the persistent session.
        if (phase_ == Phase::Clearing) {
            phase_ = Phase::Auditing;
            beginSession(false);
        } else if (phase_ == Phase::Finishing) {
            end();
        }
        return;
    }
    // A subscription. One that ended with its connection is made again on the next.
    if (done.error && done.error->kind != mqtt::ErrorKind::SubscriptionRefused) return;
    // A refused subscription is told but still counts as answered, so the wait for the rest can
    // end.
    if (done.error && settings_.notice) settings_.notice("audit: " + done.error->text);
    // The check for zero comes first, as the unsigned count would wrap if an answer came with none
    // outstanding.
    if (subscriptionsLeft_ == 0 || --subscriptionsLeft_ != 0) return;
    state_ = AuditState::Subscribed;
    // Emptied before the call, so that subscribing again after a reconnection does not call it a
    // second time.
    if (subscribed_) std::exchange(subscribed_, {})();
}

void Auditor::progressed(const mqtt::action::Progress& progress) {
    // The pads wait for the subscriber: why it cannot connect is told as it happens.
    auto tell = [this](const std::string& text) {
        if (settings_.notice) settings_.notice("audit: " + text);
    };
    if (const auto* ended = std::get_if<mqtt::progress::TryEnded>(&progress.event)) {
        if (ended->error) {
            tell("connection try at level " + std::to_string(ended->level) +
                 " failed: " + ended->error->text);
        } else if (phase_ == Phase::Auditing) {
            // Runs after every successful connection in this phase, so reconnections subscribe
            // afresh. While clearing, nothing is subscribed.
            subscribeAll(now());
        }
    } else if (const auto* lost = std::get_if<mqtt::progress::Lost>(&progress.event)) {
        tell("connection lost: " + lost->cause.text);
        if (phase_ == Phase::Auditing) state_ = AuditState::Reconnecting;
    }
}

void Auditor::subscribeAll(mqtt::Time t) {
    state_ = AuditState::Subscribing;
    const std::span<const std::string> filters = settings_.filters;
    // At least one, or the division below would be by zero and the loop would never advance.
    const std::size_t each = std::max<std::size_t>(settings_.filtersPerSubscribe, 1);
    // Rounded up: 1200 filters by 500 make 3 requests, the last with 200. Setting the count anew
    // discards what a lost connection left unanswered.
    subscriptionsLeft_ = (filters.size() + each - 1) / each;
    mqtt::RequestId id = kFirstSubscription;
    for (std::size_t from = 0; from < filters.size(); from += each) {
        session_->subscribe(t, id++, filters.subspan(from, std::min(each, filters.size() - from)),
                            1);
    }
}

void Auditor::received(mqtt::Time t, const mqtt::Message& message) {
    const auto owner = topicOwner(message.topic, settings_.firstDeviceId, settings_.block);
    if (!owner) {
        stray_.fetch_add(1, std::memory_order_relaxed);
        sink_.stray(message.topic, message.payload, t);
        return;
    }
    AuditDelivery delivery{owner->pad, owner->online, pad::sharedPayloadOf(message.payload), {}, t};
    // The message lies in actions_, which is refilled later, so bytes that match no shared payload
    // are copied for the sink.
    if (!delivery.shared) delivery.bytes = message.payload;
    sink_.deliver(std::move(delivery));
}

// Called after each event, since any of them may change when the session next needs its timer.
void Auditor::arm() {
    if (const auto due = session_->nextTimer()) {
        wake_.at(*due, [this] {
            session_->timer(now());
            afterEvent();
        });
    }
}

void Auditor::drop() {
    if (!connection_) return;
    connection_->close();
    connection_.reset();
}

void Auditor::finish(mqtt::Duration grace, std::function<bool()> nothingAwaited,
                     std::function<void()> done) {
    nothingAwaited_ = std::move(nothingAwaited);
    done_ = std::move(done);
    waitForDeliveries(now() + grace);
}

// Asks nothingAwaited_ before looking at the clock, so a grace of zero still gets one look. Either
// way out leads to the disconnect.
void Auditor::waitForDeliveries(mqtt::Time deadline) {
    if (!nothingAwaited_() && now() < deadline) {
        finishTimer_.expires_after(kPoll);
        finishTimer_.async_wait([this, deadline](const asio::error_code& code) {
            if (!code) waitForDeliveries(deadline);
        });
        return;
    }
    phase_ = Phase::Finishing;
    session_->disconnect(now(), kDisconnect, kQuiesce);
    // Set before afterEvent(), which may complete the disconnect at once: end() then finds this
    // timer to cancel. Otherwise whichever comes first, the completion or the timer, ends the
    // audit.
    finishTimer_.expires_after(kClosing);
    finishTimer_.async_wait([this](const asio::error_code& code) {
        if (!code) end();
    });
    afterEvent();
}

void Auditor::end() {
    // An empty done_ marks an audit already ended, so a second way here does nothing and done_ is
    // called once.
    if (!done_) return;
    state_ = AuditState::Ended;
    drop();
    wake_.cancel();
    finishTimer_.cancel();
    std::exchange(done_, {})();
}

void Auditor::opened(std::uint32_t, mqtt::ConnectionInfo info) {
    session_->opened(now(), std::move(info));
    afterEvent();
}

void Auditor::openFailed(std::uint32_t, const mqtt::Error& cause) {
    // The failed connection is let go before the session hears of it and may ask for the next.
    drop();
    session_->openFailed(now(), cause);
    afterEvent();
}

void Auditor::received(std::uint32_t, std::span<const std::uint8_t> bytes) {
    session_->received(now(), bytes);
    afterEvent();
}

// Unlike after a failed opening, the connection stays until the session asks to close it or to
// open another.
void Auditor::readFailed(std::uint32_t, const mqtt::Error& cause) {
    session_->readFailed(now(), cause);
    afterEvent();
}

void Auditor::written(std::uint32_t, const std::optional<mqtt::Error>& error, std::size_t count) {
    session_->writeDone(now(), error, count);
    afterEvent();
}

}  // namespace fleet
