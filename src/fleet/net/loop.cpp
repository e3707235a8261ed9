/*
 * Runs a contiguous range of pads on one Asio context, carrying events between them and their
 * connections, timers, ramp and ledger. An event from a connection or a timer goes to the pad
 * first; afterEvent then carries out the opens, writes and closes the pad asks for and moves its
 * timer. Audit deliveries are queued under a mutex and handed to the pads in batches. The rest
 * touches the slots without a lock, so it relies on running one call at a time with the loop's
 * handlers. start comes before any event, since opens need the ramp it creates; stop drains,
 * disconnects, then closes.
 */
#include "net/loop.h"

#include <algorithm>

#include "fleet_support.h"
#include "pad/reports.h"

namespace fleet {

// The connections get references to the route, the read buffer and this loop itself, so the loop
// has to stay where it is while any of them lives.
Loop::Loop(const LoopSettings& settings, std::uint32_t firstPad, std::uint32_t padCount,
           std::uint64_t firstDeviceId)
    : settings_(settings),
      connections_{context_, settings_.route, *settings_.transports, *this, readBuffer_},
      firstPad_(firstPad),
      padRoom_(settings_.pad),
      timers_(padCount) {
    // The statistics point into ledger_, which is filled only when a ledger is configured.
    if (settings_.ledger) stats_.ledger = &ledger_.emplace(settings_.unixAtZero);
    for (std::uint32_t i = 0; i < padCount; ++i) {
        // Slot i holds pad firstPad + i. With firstPad 100 and firstDeviceId 5000, slot 2 is pad
        // 102 with device id 5102.
        slots_.emplace_back(firstPad + i, firstDeviceId + firstPad + i, padRoom_);
    }
}

mqtt::Time Loop::now() { return LoopClock::time(); }

void Loop::start() {
    const auto t = now();
    // The ramp has to exist before the first pad starts: afterEvent may request an open from it at
    // once.
    ramp_.emplace(settings_.rampPerSecond, static_cast<std::uint32_t>(slots_.size()), t);
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.start(t, stats_);
        afterEvent(i);
    }
    secondTimer_.expires_after(std::chrono::seconds(1));
    secondTimer_.async_wait([this](const asio::error_code& code) {
        if (!code) everySecond();
    });
}

void Loop::everySecond() {
    writeLedger();
    recordSecond();
    // Asked every second, whatever the answer, because asking also clears the count of openings in
    // that second.
    if (burstRelease_.secondEnded()) platform::releaseFreeHeap();
    // Counted from the last expiry, not from now, so lateness does not add up: a tick due at
    // 10.000 s that runs at 10.030 s is followed by one due at 11.000 s.
    secondTimer_.expires_at(secondTimer_.expiry() + std::chrono::seconds(1));
    secondTimer_.async_wait([this](const asio::error_code& code) {
        if (!code) everySecond();
    });
}

void Loop::recordSecond() {
    if (!settings_.recorder) return;
    // What each counter gained since the last second.
    auto gain = [](const PadStats::Counter& counter, std::uint64_t& recorded) {
        const std::uint64_t total = counter.load(std::memory_order_relaxed);
        // A counter at 130 with 120 recorded gives 10, and 130 is kept for the next second.
        return total - std::exchange(recorded, total);
    };
    RunRecorder::Share share;
    countStates(share.padsByState);
    for (std::size_t kind = 0; kind < share.acknowledged.size(); ++kind) {
        share.acknowledged[kind] = gain(stats_.acknowledged[kind], acknowledgedRecorded_[kind]);
    }
    share.reconnections = gain(stats_.reconnections, reconnectionsRecorded_);
    for (std::size_t cause = 0; cause < share.tries.size(); ++cause) {
        share.tries[cause] = gain(stats_.tries[cause], triesRecorded_[cause]);
    }
    share.delivered = gain(stats_.delivered, deliveredRecorded_);
    // These point at the loop's own figures, not at copies, so they may be cleared only after the
    // recorder has been given the share.
    share.latency = &stats_.recentLatency;
    share.endToEnd = &stats_.recentEndToEnd;
    settings_.recorder->add(++secondsRecorded_, share);
    stats_.recentLatency = {};
    stats_.recentEndToEnd = {};
}

void Loop::writeLedger() {
    if (ledger_) ledger_->handTo(*settings_.ledger);
}

// Puts a delivery in the queue and posts takeDeliveries only if none is pending. Of three
// deliveries arriving before the loop gets to them, the first posts and the other two are just
// appended.
void Loop::deliver(AuditDelivery delivery) {
    bool post = false;
    {
        const std::lock_guard lock(deliveriesMutex_);
        arrived_.push_back(std::move(delivery));
        post = !std::exchange(takingPosted_, true);
    }
    if (post) asio::post(context_, [this] { takeDeliveries(); });
}

void Loop::takeDeliveries() {
    {
        const std::lock_guard lock(deliveriesMutex_);
        // Swapped rather than copied, so the lock is held briefly and the pads are worked without
        // it. taking_ is empty here, which leaves arrived_ empty.
        taking_.swap(arrived_);
        // Cleared under the same lock as the swap: a delivery that comes after it posts again and
        // cannot be left lying in the queue.
        takingPosted_ = false;
    }
    for (const AuditDelivery& delivery : taking_) {
        // Pads of other ranges are skipped. The first test keeps the unsigned subtraction in the
        // second from wrapping.
        if (delivery.pad < firstPad_ || delivery.pad - firstPad_ >= slots_.size()) continue;
        slots_[delivery.pad - firstPad_].pad.delivered(
            delivery.at, delivery.onlineTopic, delivery.shared,
            delivery.shared ? *delivery.shared : std::string_view(delivery.bytes), stats_);
    }
    // Only now, as the pads were given views into these deliveries.
    taking_.clear();
}

void Loop::strayDelivery(std::string_view topic, std::string_view bytes, mqtt::Time at) {
    stats_.count(stats_.unmatched);
    if (ledger_) ledger_->unmatched(std::nullopt, {}, topic, at, bytes);
}

void Loop::endAudit() {
    // Whatever is still queued reaches the pads before they are told that the audit has ended. A
    // takeDeliveries already posted then finds an empty queue and does nothing.
    takeDeliveries();
    for (auto& slot : slots_) slot.pad.auditEnded(stats_);
    writeLedger();
}

// The first match wins: a pad switched off during a cut is Off, and one whose session is connected
// is still Stalled while its network is.
PadState Loop::stateOf(const Slot& slot, mqtt::Time t) const {
    if (!slot.pad.poweredOn()) return PadState::Off;
    if (slot.network.cut(t)) return PadState::Cut;
    if (slot.network.stalled(t)) return PadState::Stalled;
    if (slot.pad.state() == mqtt::State::Connected) return PadState::Online;
    return slot.pad.trying() ? PadState::Trying : PadState::Waiting;
}

std::string Loop::wallClock(mqtt::Time t) const {
    return rfc3339(settings_.unixAtZero + std::chrono::duration_cast<std::chrono::microseconds>(t));
}

PadView Loop::viewOf(const Slot& slot, mqtt::Time t) const {
    const Pad& pad = slot.pad;
    PadView view{pad.number(),        std::string(pad.deviceId()),
                 stateOf(slot, t),    pad.mode(),
                 pad.protocolLevel(), static_cast<std::uint32_t>(pad.unacknowledged()),
                 std::nullopt,        pad.reconnections()};
    if (const auto acknowledged = pad.lastAcknowledged())
        view.lastAcknowledged = wallClock(*acknowledged);
    return view;
}

// Adds to what `figures` already holds, so several loops can be summed into one. The counters are
// read one by one without ordering, so they need not belong to the same instant.
void Loop::addFigures(FleetFigures& figures) const {
    figures.pads += static_cast<std::uint32_t>(slots_.size());
    countStates(figures.padsByState);
    auto add = [](auto& sums, const auto& counters) {
        for (std::size_t i = 0; i < sums.size(); ++i)
            sums[i] += counters[i].load(std::memory_order_relaxed);
    };
    add(figures.published, stats_.published);
    add(figures.acknowledged, stats_.acknowledged);
    add(figures.failed, stats_.failed);
    add(figures.tries, stats_.tries);
    figures.resends += stats_.resends.load(std::memory_order_relaxed);
    figures.reconnections += stats_.reconnections.load(std::memory_order_relaxed);
    figures.latency.merge(stats_.latencyBuckets);
    if (!settings_.pad.audited) return;
    // The first audited loop creates the audit part; later ones add to it.
    auto& audit = figures.audit ? *figures.audit : figures.audit.emplace();
    audit.delivered += stats_.delivered.load(std::memory_order_relaxed);
    audit.duplicates += stats_.duplicates.load(std::memory_order_relaxed);
    audit.unmatched += stats_.unmatched.load(std::memory_order_relaxed);
    audit.neverDelivered +=
        stats_.settled[static_cast<std::size_t>(Outcome::AckedNeverDelivered)].load(
            std::memory_order_relaxed);
    audit.endToEnd.merge(stats_.endToEndBuckets);
}

void Loop::addStates(std::string& letters) const {
    // One instant for all pads, so that the letters describe the same moment.
    const auto t = now();
    for (const auto& slot : slots_) letters += padStateLetter(stateOf(slot, t));
}

void Loop::addPadViews(const PadQuery& query, std::vector<PadView>& views) const {
    const auto t = now();
    for (const auto& slot : slots_) {
        const std::uint32_t number = slot.pad.number();
        // Both ends are included: from 10 to 12 gives pads 10, 11 and 12.
        if (number < query.from || number > query.to) continue;
        if (query.state && stateOf(slot, t) != *query.state) continue;
        views.push_back(viewOf(slot, t));
    }
}

std::optional<PadDetail> Loop::padDetail(std::uint32_t number) const {
    if (number < firstPad_ || number - firstPad_ >= slots_.size()) return std::nullopt;
    const auto t = now();
    const Slot& slot = slots_[number - firstPad_];
    const pad::ModeRow row = pad::modeRow(slot.pad.mode());
    PadDetail detail{
        viewOf(slot, t), std::string(row.sensors), row.event, row.activity1Min, {}, {}};
    const PadHistory& history = slot.pad.history();
    // Newest first.
    for (auto report = history.reports.rbegin(); report != history.reports.rend(); ++report) {
        // Stays empty for a report that has no latency; otherwise it is in milliseconds with their
        // fraction.
        std::optional<double> latency;
        if (report->latency) {
            latency = std::chrono::duration<double, std::milli>(*report->latency).count();
        }
        detail.reports.push_back({report->kind, report->mode, wallClock(report->queued),
                                  report->outcome ? std::string(outcomeText(*report->outcome))
                                                  : std::string("in flight"),
                                  latency});
    }
    for (auto event = history.events.rbegin(); event != history.events.rend(); ++event) {
        detail.events.push_back({wallClock(event->at), event->what});
    }
    return detail;
}

// Calls `act` with the slot index of each pad in both the range and this loop, and returns how
// many calls gave true. A loop of pads 100 to 199 asked for 150 to 250 works on 150 to 199. Once
// stopping, it reaches none.
template <typename Act>
std::uint32_t Loop::forPads(PadRange range, Act act) {
    // Without slots this may wrap around; the test for empty slots below returns before it is used
    // in the loop.
    const std::uint32_t last = firstPad_ + static_cast<std::uint32_t>(slots_.size()) - 1;
    if (stopping_ || slots_.empty() || range.last < firstPad_ || range.first > last) return 0;
    std::uint32_t reached = 0;
    const auto t = now();
    for (std::uint32_t pad = std::max(range.first, firstPad_); pad <= std::min(range.last, last);
         ++pad) {
        if (act(pad - firstPad_, t)) ++reached;
    }
    return reached;
}

std::uint32_t Loop::switchMode(PadRange range, std::int64_t mode) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        const bool switched = slots_[index].pad.switchMode(t, mode, stats_);
        afterEvent(index);
        return switched;
    });
}

std::uint32_t Loop::cut(PadRange range, mqtt::Duration duration) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        slot.network.cutUntil = mqtt::laterBy(t, duration);
        slot.network.stallUntil = {};  // a cut ends a stall: the reset is not held back
        slot.pad.noteDrill(t, "cut", slot.network.cutUntil, stats_);
        // This comes back into readFailed or openFailed before it returns, and the pad may then
        // ask for a new open. The cut's end and the drill's note therefore have to be in place
        // first.
        if (slot.connection) slot.connection->cut();
        return true;
    });
}

std::uint32_t Loop::stall(PadRange range, mqtt::Duration duration) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        // The connection needs no call: it reads this condition itself when it dials, writes or
        // hands on an outcome.
        slot.network.stallUntil = mqtt::laterBy(t, duration);
        slot.pad.noteDrill(t, "stall", slot.network.stallUntil, stats_);
        return true;
    });
}

std::uint32_t Loop::powerOff(PadRange range) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        // A pad that reports no change is left alone and not counted.
        if (!slot.pad.powerOff(t, stats_)) return false;
        drop(slot);
        ramp_->withdraw(index);  // an open waiting for the ramp is not wanted any more
        reschedule(index);
        return true;
    });
}

std::uint32_t Loop::powerOn(PadRange range) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        if (!slots_[index].pad.powerOn(t, stats_)) return false;
        afterEvent(index);
        return true;
    });
}

std::uint64_t Loop::unacknowledged() const {
    std::uint64_t count = 0;
    for (const auto& slot : slots_) count += slot.pad.unacknowledged();
    return count;
}

void Loop::afterEvent(std::uint32_t index) {
    // The list is one buffer for all pads, so nothing called while it is walked may come back into
    // afterEvent. Connection keeps to this by posting failed dials and finished writes to the
    // loop.
    slots_[index].pad.takeConnectionActions(connectionActions_);
    for (auto& next : connectionActions_) {
        if (std::holds_alternative<mqtt::action::Open>(next)) {
            requestOpen(index);
        } else if (auto* write = std::get_if<mqtt::action::Write>(&next)) {
            // Without a connection the write is dropped.
            if (auto& connection = slots_[index].connection) connection->write(write->bytes);
        } else if (std::holds_alternative<mqtt::action::Close>(next)) {
            drop(slots_[index]);
        }
    }
    Slot& slot = slots_[index];
    // A pad that has given up its try (its deadline passed) ends the opening still going on.
    if (slot.connection && slot.connection->opening() && !slot.pad.trying()) drop(slot);
    reschedule(index);
}

// ---- opening, paced by the ramp --------------------------------------------------------------

void Loop::requestOpen(std::uint32_t index) {
    // A new try abandons whatever the last one left open or opening.
    drop(slots_[index]);
    // The ramp decides whose turn it is, so the call below may open this pad, others that waited,
    // or none yet.
    ramp_->request(index);
    releaseOpens();
}

// Opens every pad whose turn has come, then asks to be woken for the next turn, if there is one.
void Loop::releaseOpens() {
    const auto t = now();
    while (const auto next = ramp_->takeTurn(t)) openNow(*next);
    if (const auto turn = ramp_->nextTurn(t)) rampWake_.at(*turn, [this] { releaseOpens(); });
}

void Loop::openNow(std::uint32_t index) {
    Slot& slot = slots_[index];
    // The try begins now, whatever the network makes of it, and not when the pad asked for it
    // (the ramp may have held it back): its deadline and its record run from here. A dial that
    // a stall holds back and sends again is the same try.
    slot.pad.dialling(now());
    // The try's deadline starts with the call above, so the timer has to follow it.
    reschedule(index);
    // The connection keeps a reference to the slot's network, so slots must not move while
    // connections use them.
    slot.connection =
        std::make_shared<Connection>(connections_, index, slot.pad.number(), slot.network);
    slot.connection->open();
}

void Loop::opened(std::uint32_t index, mqtt::ConnectionInfo info) {
    Slot& slot = slots_[index];
    burstRelease_.openingEnded();
    // The check that follows is needed besides the one in afterEvent, which ends only connections
    // still opening; this one already counts as open.
    slot.pad.opened(now(), std::move(info), stats_);
    // A pad that has given up this try (its deadline passed) does not want it.
    if (!slot.pad.reading()) drop(slot);
    afterEvent(index);
}

void Loop::openFailed(std::uint32_t index, const mqtt::Error& cause) {
    Slot& slot = slots_[index];
    burstRelease_.openingEnded();
    // Closed before the pad hears of the failure, so the slot is free when the pad asks for its
    // next try.
    drop(slot);
    slot.pad.openFailed(now(), cause, stats_);
    afterEvent(index);
}

void Loop::received(std::uint32_t index, std::span<const std::uint8_t> bytes) {
    // The bytes lie in the read buffer shared by all connections of the loop, so the pad has to be
    // done with them when this returns.
    slots_[index].pad.received(now(), bytes, stats_);
    afterEvent(index);
}

void Loop::readFailed(std::uint32_t index, const mqtt::Error& cause) {
    // The connection stays in the slot until the pad asks for a close or a new open, both of which
    // drop it.
    slots_[index].pad.readFailed(now(), cause, stats_);
    afterEvent(index);
}

void Loop::written(std::uint32_t index, const std::optional<mqtt::Error>& error,
                   std::size_t count) {
    slots_[index].pad.writeDone(now(), error, count, stats_);
    afterEvent(index);
}

void Loop::drop(Slot& slot) {
    if (!slot.connection) return;
    // A closed connection tells nothing more. In a stall it outlives the slot's hold on it, kept
    // alive by its own pending timer.
    slot.connection->close();
    slot.connection.reset();
}

// ---- timers ----------------------------------------------------------------------------------

void Loop::reschedule(std::uint32_t index) {
    const auto due = slots_[index].pad.nextTimer();
    // Most of the work is saved when an event leaves the pad's next instant as it was.
    if (due == timers_.due(index)) return;
    timers_.set(index, due);
    armTimer();
}

void Loop::armTimer() {
    // When the earliest instant has moved later, the wake already armed still comes, finds nothing
    // due and arms again.
    if (const auto due = timers_.next()) timerWake_.at(*due, [this] { onTimer(); });
}

void Loop::onTimer() {
    // Read once: a pad that sets its next instant after this one waits for a later wake, so the
    // loop does not chase the clock.
    const auto t = now();
    while (const auto index = timers_.takeDue(t)) {
        slots_[*index].pad.timer(t, stats_);
        afterEvent(*index);
    }
    // The wake is disarmed once it fires, so the pads not yet due need it armed again.
    armTimer();
}

// ---- stopping ---------------------------------------------------------------------------------

void Loop::stop(std::chrono::milliseconds drain, std::function<void()> done) {
    // From here on forPads reaches no pad, which turns away drills, mode switches and power
    // changes.
    stopping_ = true;
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.stopReporting();
        reschedule(i);
    }
    waitForDrain(now() + drain, std::move(done));
}

void Loop::waitForDrain(mqtt::Time deadline, std::function<void()> done) {
    // Checked every 20 ms until nothing is unacknowledged or the deadline has passed. With a drain
    // of 50 ms the checks fall at about 0, 20, 40 and 60 ms, so the wait can run slightly over.
    if (unacknowledged() != 0 && now() < deadline) {
        stopTimer_.expires_after(std::chrono::milliseconds(20));
        stopTimer_.async_wait(
            [this, deadline, done = std::move(done)](const asio::error_code&) mutable {
                waitForDrain(deadline, std::move(done));
            });
        return;
    }
    const auto t = now();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.disconnect(t, stats_);
        afterEvent(i);
    }
    // The DISCONNECTs have a quarter of a second to go out; a little more for the closing.
    waitForClosed(t + std::chrono::seconds(1), std::move(done));
}

void Loop::waitForClosed(mqtt::Time deadline, std::function<void()> done) {
    const bool allClosed = std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
        return slot.pad.state() == mqtt::State::Disconnected;
    });
    if (!allClosed && now() < deadline) {
        stopTimer_.expires_after(std::chrono::milliseconds(20));
        stopTimer_.async_wait(
            [this, deadline, done = std::move(done)](const asio::error_code&) mutable {
                waitForClosed(deadline, std::move(done));
            });
        return;
    }
    // Closes what is left, including connections of pads that did not disconnect by the deadline.
    for (auto& slot : slots_) drop(slot);
    // Pending waits would keep the context running and call back into the loop.
    timerWake_.cancel();
    rampWake_.cancel();
    secondTimer_.cancel();
    // The last writing, as the timer that did it every second is cancelled; it comes before `done`
    // reports the end.
    writeLedger();
    done();
}

}  // namespace fleet
