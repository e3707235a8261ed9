/*
 * Runs a block of simulated pads on one Asio context: it carries out what each pad asks of the
 * network and tells the pad what became of it. An event (bytes read, a write done, a timer, a
 * drill) goes to a pad's method, and afterEvent then performs the opens, writes and closes the pad
 * hands back, arms the next read and re-files its timer. A dial passes from requestOpen through
 * the ramp to openNow, then through the optional SOCKS5 and TLS handshakes to ready. Handlers
 * outlive the connections they were started for, so they carry the slot's generation, or its
 * wantedOpen while there is no socket yet, and return when it has moved on. Cuts and stalls are
 * played out here, by refusing, delaying or discarding traffic, while the pads just see the
 * results. stop ends the block in steps: no new reports, a drain, the disconnects, then the
 * closing.
 */
#include "loop.h"

#include <algorithm>

#include "pad/reports.h"

namespace fleet {
namespace {

using asio::ip::tcp;

// Built by appending: GCC 12 at -O3 takes "[" + a temporary string for an overlapping copy.
std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text = address.is_v6() ? "[" : "";
    text += address.to_string();
    if (address.is_v6()) text += "]";
    text += ":";
    text += std::to_string(endpoint.port());
    return text;
}

// A socket error as the session takes it, worded and sorted as excute's: the operation, the
// two ends, and the system's reason (Asio's socket errors are the system's error numbers).
mqtt::Error socketError(const asio::error_code& code, const std::string& what) {
    // End of file is Asio's own code and no system error number, so it has to be sorted out before
    // code.value() is looked up as one below.
    if (code == asio::error::eof) return {mqtt::ErrorKind::EndOfStream, "EOF"};
    return mqtt::systemFailure(what + ": " + platform::errorText(code.value()), code.value());
}

}  // namespace

// Slot i holds pad firstPad + i, and the rest of the class relies on this to turn a pad number
// into an index by subtracting firstPad_. Device ids follow the pad number and not the slot: with
// firstDeviceId 1000 and firstPad 50, slot 2 is pad 52 with device id 1052, so blocks with
// different pads get different ids.
Loop::Loop(const LoopSettings& settings, std::uint32_t firstPad, std::uint32_t padCount,
           std::uint64_t firstDeviceId)
    : settings_(settings), firstPad_(firstPad) {
    // stats_ keeps a pointer into ledger_, so the ledger must stay where it is for as long as pads
    // are given stats_.
    if (settings_.ledger) stats_.ledger = &ledger_.emplace(settings_.unixAtZero);
    slots_.reserve(padCount);
    for (std::uint32_t i = 0; i < padCount; ++i) {
        slots_.emplace_back(Pad(firstPad + i, firstDeviceId + firstPad + i, settings_.pad));
    }
}

// Steady time, so that a change of the system's clock moves no deadline. wallClock turns it into
// calendar time for display.
mqtt::Time Loop::now() {
    return std::chrono::duration_cast<mqtt::Time>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// budgetAt_ is set before the first pad starts, since starting one can lead straight to
// releaseOpens, which measures the time gone by since budgetAt_.
void Loop::start() {
    budgetAt_ = now();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.start(budgetAt_, stats_);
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
    // The next tick is counted from the last expiry and not from now, so a handler that runs 30 ms
    // late does not shift the ones after it. After a longer delay the overdue ticks fire one after
    // another until the count has caught up.
    secondTimer_.expires_at(secondTimer_.expiry() + std::chrono::seconds(1));
    secondTimer_.async_wait([this](const asio::error_code& code) {
        if (!code) everySecond();
    });
}

// Turns the running totals into figures for one second by remembering what was last recorded. The
// number online is a level and is passed on as it stands.
void Loop::recordSecond() {
    if (!settings_.recorder) return;
    std::array<std::uint64_t, kReportKinds> acknowledged{};
    for (std::size_t kind = 0; kind < acknowledged.size(); ++kind) {
        const std::uint64_t total = stats_.acknowledged[kind].load(std::memory_order_relaxed);
        // std::exchange returns the old total while storing the new one: with 100 remembered and
        // 120 now, 20 is recorded and 120 remembered.
        acknowledged[kind] = total - std::exchange(acknowledgedRecorded_[kind], total);
    }
    const std::uint64_t reconnections = stats_.reconnections.load(std::memory_order_relaxed);
    // The increment comes first, so the first second recorded has number 1.
    settings_.recorder->add(
        ++secondsRecorded_,
        static_cast<std::uint32_t>(stats_.online.load(std::memory_order_relaxed)), acknowledged,
        reconnections - std::exchange(reconnectionsRecorded_, reconnections), stats_.recentLatency);
    stats_.recentLatency = {};
}

// ledger_ is filled in the constructor just when settings_.ledger is given, so this one check
// covers both pointers.
void Loop::writeLedger() {
    if (ledger_) settings_.ledger->write(ledger_->take());
}

// The order decides which state wins: off before cut, cut before stalled, and a drill before the
// connection's own state. A pad whose session is still Connected during a stall therefore counts
// as Stalled. The ends are exclusive: at t == cutUntil the cut is over. A zero time means no
// drill.
PadState Loop::stateOf(const Slot& slot, mqtt::Time t) const {
    if (!slot.pad.poweredOn()) return PadState::Off;
    if (t < slot.cutUntil) return PadState::Cut;
    if (t < slot.stallUntil) return PadState::Stalled;
    if (slot.pad.state() == mqtt::State::Connected) return PadState::Online;
    return slot.pad.trying() ? PadState::Trying : PadState::Waiting;
}

std::string Loop::wallClock(mqtt::Time t) const {
    return rfc3339(settings_.unixAtZero + std::chrono::duration_cast<std::chrono::microseconds>(t));
}

// The caller passes t, so that the pads of one answer are judged at the same instant.
PadView Loop::viewOf(const Slot& slot, mqtt::Time t) const {
    const Pad& pad = slot.pad;
    PadView view{pad.number(),        pad.deviceId(),
                 stateOf(slot, t),    pad.mode(),
                 pad.protocolLevel(), static_cast<std::uint32_t>(pad.unacknowledged()),
                 std::nullopt,        pad.reconnections()};
    if (const auto acknowledged = pad.lastAcknowledged())
        view.lastAcknowledged = wallClock(*acknowledged);
    return view;
}

// Adds to what `figures` already holds, so the same object can be passed through several loops for
// a sum. The counters are loaded one by one and are no snapshot: a report may be in one figure and
// not yet in another.
void Loop::addFigures(FleetFigures& figures) const {
    const auto t = now();
    figures.pads += static_cast<std::uint32_t>(slots_.size());
    for (const auto& slot : slots_)
        ++figures.padsByState[static_cast<std::size_t>(stateOf(slot, t))];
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
}

void Loop::addStates(std::string& letters) const {
    const auto t = now();
    for (const auto& slot : slots_) letters += padStateLetter(stateOf(slot, t));
}

// Both ends of the query's range are included. The filter and the view use the same t, so a pad
// cannot pass as Stalled and then be shown as Online because the stall ran out in between.
void Loop::addPadViews(const PadQuery& query, std::vector<PadView>& views) const {
    const auto t = now();
    for (const auto& slot : slots_) {
        const std::uint32_t number = slot.pad.number();
        if (number < query.from || number > query.to) continue;
        if (query.state && stateOf(slot, t) != *query.state) continue;
        views.push_back(viewOf(slot, t));
    }
}

std::optional<PadDetail> Loop::padDetail(std::uint32_t number) const {
    // The first comparison has to come first, because the subtraction is unsigned. With firstPad_
    // 100 and 50 slots, 149 gives index 49 and 150 gives 50, which is refused, while 99 would wrap
    // round to a huge number.
    if (number < firstPad_ || number - firstPad_ >= slots_.size()) return std::nullopt;
    const auto t = now();
    const Slot& slot = slots_[number - firstPad_];
    const pad::ModeRow row = pad::modeRow(slot.pad.mode());
    PadDetail detail{
        viewOf(slot, t), std::string(row.sensors), row.event, row.activity1Min, {}, {}};
    const PadHistory& history = slot.pad.history();
    // Newest first.
    for (auto report = history.reports.rbegin(); report != history.reports.rend(); ++report) {
        std::optional<double> latency;
        // Latency is given in milliseconds with their fraction, 1500 microseconds becoming 1.5,
        // and stays empty for a report that has none.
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

// Clips the range, whose ends are both included, to this loop's pads and returns for how many
// `act` returned true. For a block of pads 100 to 149, the range 140 to 200 runs act on indices 40
// to 49. All of them get the same t, so one drill ends at the same instant for the whole block.
template <typename Act>
std::uint32_t Loop::forPads(PadRange range, Act act) {
    const std::uint32_t last = firstPad_ + static_cast<std::uint32_t>(slots_.size()) - 1;
    // With no slots `last` is firstPad_ - 1, which wraps when firstPad_ is 0, so emptiness is
    // tested before `last` is compared. Once stopping has begun no command reaches a pad, which
    // keeps a late power-on from undoing the disconnects.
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

// Counts each pad in the range, connected or not. One without a socket has nothing to lose now,
// but openNow will refuse its dials as unreachable until cutUntil.
std::uint32_t Loop::cut(PadRange range, mqtt::Duration duration) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        slot.cutUntil = mqtt::laterBy(t, duration);
        slot.stallUntil = {};  // a cut ends a stall: the reset is not held back
        slot.pad.noteDrill(t, "cut", slot.cutUntil, stats_);
        if (!slot.socket) return true;
        // The pad learns of the loss as a system would tell it: an open connection fails its
        // read, one being opened its connect.
        const bool wasOpen = slot.pad.reading();
        // Both this text and wasOpen are taken before reset, which closes the socket and with it
        // the local address the message names.
        const std::string text = connectionText(slot);
        // This also moves the generation on, so the aborted read or write of the old connection
        // does not report the loss to the pad a second time.
        reset(slot);
        const asio::error_code unreachable = asio::error::network_unreachable;
        if (wasOpen) {
            slot.pad.readFailed(t, socketError(unreachable, "read tcp " + text), stats_);
            afterEvent(index);
        } else {
            connectFailed(index, unreachable);
        }
        return true;
    });
}

// Sets the time and leaves the connection open. The effect lies in openNow, startTls, takeRead,
// write and drop, which each compare stallUntil with the present; code that adds another way to
// the network has to do the same.
std::uint32_t Loop::stall(PadRange range, mqtt::Duration duration) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        slot.stallUntil = mqtt::laterBy(t, duration);
        slot.pad.noteDrill(t, "stall", slot.stallUntil, stats_);
        return true;
    });
}

std::uint32_t Loop::powerOff(PadRange range) {
    return forPads(range, [&](std::uint32_t index, mqtt::Time t) {
        Slot& slot = slots_[index];
        // A pad that refuses, as powerOff reports by returning false, is left untouched and is not
        // counted.
        if (!slot.pad.powerOff(t, stats_)) return false;
        drop(slot);
        ++slot.wantedOpen;  // an open waiting for the ramp is not wanted any more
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

// The timer is owned by its own handler, which keeps it alive until it fires. Callers get nothing
// to cancel it with, so what they pass must check for itself, by generation or wantedOpen, that it
// still applies. It runs from the context and not from within this call, even when `when` has
// passed.
void Loop::at(mqtt::Time when, std::function<void()> then) {
    auto timer = std::make_shared<asio::steady_timer>(context_, mqtt::steadyInstant(when));
    timer->async_wait([timer, then = std::move(then)](const asio::error_code& code) {
        if (!code) then();
    });
}

std::uint64_t Loop::unacknowledged() const {
    std::uint64_t count = 0;
    for (const auto& slot : slots_) count += slot.pad.unacknowledged();
    return count;
}

// Has to follow each event given to a pad, or the actions it queued are not carried out. They are
// performed in the pad's order. Nothing called here tells the pad of an outcome directly: failures
// and finished writes come back through the context, so this method does not re-enter itself.
void Loop::afterEvent(std::uint32_t index) {
    for (auto& next : slots_[index].pad.takeConnectionActions()) {
        if (std::holds_alternative<mqtt::action::Open>(next)) {
            requestOpen(index);
        } else if (auto* bytes = std::get_if<mqtt::action::Write>(&next)) {
            write(index, std::move(bytes->bytes));
        } else if (std::holds_alternative<mqtt::action::Close>(next)) {
            drop(slots_[index]);
        }
    }
    Slot& slot = slots_[index];
    // A pad that has given up its try (its deadline passed) ends the handshake still going on.
    if (slot.tls && slot.tls->handshaking && !slot.pad.trying()) drop(slot);
    // Reading and the timer come last because they depend on what the actions left: after a drop
    // there is no socket to read, and the pad may have a new deadline.
    armRead(index);
    reschedule(index);
}

// ---- opening, paced by the ramp --------------------------------------------------------------

void Loop::requestOpen(std::uint32_t index) {
    Slot& slot = slots_[index];
    // A new try abandons whatever the last one left open or opening.
    drop(slot);
    // The new number makes earlier tries stale: a queued open, a dial put off by a stall or a
    // posted failure compares the number it carries with this one and gives up. A rate of zero or
    // less means no ramp.
    ++slot.wantedOpen;
    if (settings_.rampPerSecond <= 0) {
        openNow(index);
        return;
    }
    opens_.push_back({index, slot.wantedOpen});
    releaseOpens();
}

// A token bucket: each open costs 1 and the budget refills at rampPerSecond.
void Loop::releaseOpens() {
    // The budget grows with time at the ramp's rate; a tenth of a second's worth may gather.
    const auto t = now();
    const double rate = settings_.rampPerSecond;
    // The cap is at least 1, or a slow ramp could never gather a whole open. At 5 a second the cap
    // is 1 and an open is earned in 0.2 s; at 200 a second it is 20, so after a pause up to 20
    // opens go at once.
    openBudget_ =
        std::min(std::max(1.0, rate / 10),
                 openBudget_ + rate * std::chrono::duration<double>(t - budgetAt_).count());
    budgetAt_ = t;
    while (!opens_.empty() && openBudget_ >= 1) {
        const QueuedOpen next = opens_.front();
        opens_.pop_front();
        // An Open superseded by a later one, or by the pad's giving up, is dropped.
        if (next.wanted != slots_[next.slot].wantedOpen) continue;
        // Charged after the check above, so a superseded open costs nothing and does not slow the
        // ones behind it.
        openBudget_ -= 1;
        openNow(next.slot);
    }
    // One wait at a time is enough, since it is set for the front of the queue and releaseOpens
    // arms the next one itself.
    if (opens_.empty() || rampArmed_) return;
    rampArmed_ = true;
    // The time until the missing part is earned: with 0.25 in hand at 5 a second, 0.75 / 5 = 0.15
    // s. Should it wake a little early, the loop above releases nothing and another wait is armed.
    const auto wait = std::chrono::duration<double>((1 - openBudget_) / rate);
    rampTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    rampTimer_.async_wait([this](const asio::error_code& code) {
        rampArmed_ = false;
        if (!code) releaseOpens();
    });
}

// Ends in one of three ways: a failure while the network is cut, another attempt after a stall, or
// a real dial. The cut is tested first, as in stateOf.
void Loop::openNow(std::uint32_t index) {
    Slot& slot = slots_[index];
    const auto t = now();
    const std::uint32_t wanted = slot.wantedOpen;
    // The try begins now, whatever the network makes of it, and not when the pad asked for it
    // (the ramp may have held it back): its deadline and its record run from here. A dial that
    // a stall holds back and sends again is the same try.
    slot.pad.dialling(t);
    reschedule(index);
    if (t < slot.cutUntil) {
        failOpen(index, asio::error::network_unreachable);
        return;
    }
    if (t < slot.stallUntil) {
        // The first SYN is lost; the one sent again once the stall is over gets through, if
        // the pad still waits for this try.
        at(slot.stallUntil, [this, index, wanted] {
            // Starts again from the top, so a cut or a longer stall that came in the meantime is
            // honoured.
            if (slots_[index].wantedOpen == wanted) openNow(index);
        });
        return;
    }
    // Names the socket made next. drop moves the number on, which is how the connect handler
    // learns that its socket was abandoned.
    const std::uint32_t generation = slot.generation;
    auto& socket = slot.socket.emplace(context_);
    // With a proxy the TCP connection goes to the proxy, which is asked for the broker later, in
    // the SOCKS5 handshake.
    const auto& target = settings_.proxy ? settings_.proxy->proxy : settings_.broker;
    // Pads are spread over the sources by number: with three of them, pad 7 takes index 7 % 3 = 1.
    // The check also keeps the remainder from being taken by zero.
    if (!settings_.sources.empty()) {
        // Each source address has ports of its own, so the fleet can hold more connections
        // to one broker port than one address allows.
        const auto& source = settings_.sources[slot.pad.number() % settings_.sources.size()];
        // A connect would open the socket itself, but bind needs it open already, in the target's
        // address family. Port 0 leaves the choice of port to the system.
        asio::error_code failed;
        socket.open(target.protocol(), failed);
        if (!failed) socket.bind(tcp::endpoint(source, 0), failed);
        if (failed) {
            // drop changes the generation but not wantedOpen, so the failure posted next still
            // belongs to the current try.
            drop(slot);
            failOpen(index, failed);
            return;
        }
    }
    socket.async_connect(target, [this, index, generation](const asio::error_code& code) {
        Slot& opened = slots_[index];
        if (opened.generation != generation) return;  // abandoned meanwhile
        if (code) {
            drop(opened);
            connectFailed(index, code);
        } else {
            connected(index);
        }
    });
}

void Loop::failOpen(std::uint32_t index, const asio::error_code& code) {
    // Told from the loop, as a failed connect is, not from within the pad's own event.
    asio::post(context_, [this, index, code, wanted = slots_[index].wantedOpen] {
        // wantedOpen is compared and not the generation, because a pad refused during a cut has no
        // socket, and drop leaves the generation alone when there is none.
        if (slots_[index].wantedOpen == wanted) connectFailed(index, code);
    });
}

// Through a proxy no handshake step has begun yet, so the step is empty. With proxy P and broker B
// the pad reads "socks5 P->B: dial tcp P: connect: " and the system's reason.
void Loop::connectFailed(std::uint32_t index, const asio::error_code& code) {
    if (settings_.proxy) {
        proxyFailed(index, {},
                    socketError(code, "dial tcp " + settings_.proxy->proxyText + ": connect").text);
        return;
    }
    slots_[index].pad.openFailed(now(), socketError(code, "dial tcp " + brokerText() + ": connect"),
                                 stats_);
    afterEvent(index);
}

// Behind a proxy the broker is known by the host and port the proxy is asked for, so those stand
// in the messages in place of an address.
std::string Loop::brokerText() const {
    if (settings_.proxy) {
        return mqtt::joinHostPort(settings_.proxy->brokerHost, settings_.proxy->brokerPort);
    }
    return endpointText(settings_.broker);
}

void Loop::connected(std::uint32_t index) {
    Slot& slot = slots_[index];
    asio::error_code ignored;
    slot.socket->set_option(tcp::no_delay(true), ignored);
    // readAvailable reads until it gets would_block; on a blocking socket that last read would
    // hold up all the pads of this loop.
    slot.socket->non_blocking(true, ignored);
    if (settings_.proxy && !slot.handshake) {
        const auto& hop = *settings_.proxy;
        auto started =
            mqtt::socks5::Handshake::start(hop.credentials, hop.brokerHost, hop.brokerPort);
        if (auto* refused = std::get_if<mqtt::socks5::Handshake::Failure>(&started)) {
            proxyFailed(index, refused->step, refused->cause);
            return;
        }
        slot.handshake = std::make_unique<mqtt::socks5::Handshake>(
            std::move(std::get<mqtt::socks5::Handshake>(started)));
        continueHandshake(index);
        return;
    }
    slot.handshake.reset();
    if (settings_.tls) {
        startTls(index);
        return;
    }
    ready(index);
}

// The handshake is part of the try: the pad learns of the connection once it is done.
void Loop::startTls(std::uint32_t index) {
    Slot& slot = slots_[index];
    // The list is indexed from identitiesFrom: when that is 100, pad 103 takes entry 3. It must
    // reach as far as the last pad of this loop. Without a list the connection is made with no
    // client identity.
    const ClientIdentity* identity =
        settings_.identities
            ? &(*settings_.identities)[slot.pad.number() - settings_.identitiesFrom]
            : nullptr;
    auto tls = slot.tls = std::make_shared<TlsConnection>(*slot.socket, *settings_.tls,
                                                          settings_.serverName, identity);
    const std::uint32_t generation = slot.generation;
    tls->stream.async_handshake(asio::ssl::stream_base::client,
                                [this, index, generation, tls](const asio::error_code& code) {
                                    if (slots_[index].generation != generation) return;
                                    // Nothing gets through a stalled network: the handshake ends
                                    // once the stall is over, if the pad still waits for it.
                                    auto finish = [this, index, generation, tls, code] {
                                        Slot& shaken = slots_[index];
                                        // Checked a second time because finish may have waited out
                                        // a stall, during which the pad can have given up or been
                                        // cut.
                                        if (shaken.generation != generation) return;
                                        if (code) {
                                            const mqtt::Error cause = handshakeError(code, *tls);
                                            drop(shaken);
                                            shaken.pad.openFailed(now(), cause, stats_);
                                            afterEvent(index);
                                            return;
                                        }
                                        // Has to come before ready, whose afterEvent drops a
                                        // connection still marked as handshaking once the pad is
                                        // no longer trying.
                                        tls->handshaking = false;
                                        ready(index);
                                    };
                                    const auto stallUntil = slots_[index].stallUntil;
                                    if (now() < stallUntil) {
                                        at(stallUntil, std::move(finish));
                                    } else {
                                        finish();
                                    }
                                });
}

void Loop::ready(std::uint32_t index) {
    Slot& slot = slots_[index];
    asio::error_code ignored;
    const std::uint32_t generation = slot.generation;
    const auto local = slot.socket->local_endpoint(ignored);
    slot.pad.opened(now(), {endpointText(local), brokerText(), settings_.proxy.has_value()},
                    stats_);
    // A pad that has given up this try (its deadline passed) does not want it.
    if (!slot.pad.reading() && slot.generation == generation) drop(slot);
    // Called even after the drop: writes the pad has queued then find no socket and are discarded,
    // and the timer is brought up to date.
    afterEvent(index);
}

// One request and its reply at a time, each reply read exactly, so that no byte after it is
// taken from what becomes the broker's stream.
void Loop::continueHandshake(std::uint32_t index) {
    Slot& slot = slots_[index];
    if (slot.handshake->done()) {
        connected(index);
        return;
    }
    const std::uint32_t generation = slot.generation;
    // slot.writing holds the request and then the reply, since Asio keeps no copy of a buffer and
    // it must outlive this call.
    slot.writing = slot.handshake->takeRequest();
    asio::async_write(
        *slot.socket, asio::buffer(slot.writing),
        [this, index, generation](const asio::error_code& code, std::size_t) {
            Slot& sent = slots_[index];
            // This check must precede any use of sent.handshake, which drop has cleared when the
            // generation differs.
            if (sent.generation != generation) return;
            if (code) {
                proxyFailed(index, sent.handshake->step(), socketError(code, "write").text);
                return;
            }
            sent.writing.assign(sent.handshake->needed(), 0);
            asio::async_read(
                *sent.socket, asio::buffer(sent.writing),
                [this, index, generation](const asio::error_code& readCode, std::size_t got) {
                    Slot& answered = slots_[index];
                    if (answered.generation != generation) return;
                    if (readCode) {
                        // An end after part of a reply is told apart from one before it: 4 of 10
                        // bytes give "unexpected EOF", none at all gives "EOF".
                        const bool cutShort = readCode == asio::error::eof && got != 0;
                        proxyFailed(
                            index, answered.handshake->step(),
                            cutShort ? "unexpected EOF" : socketError(readCode, "read").text);
                        return;
                    }
                    if (auto refused = answered.handshake->received(answered.writing)) {
                        proxyFailed(index, refused->step, refused->cause);
                        return;
                    }
                    continueHandshake(index);
                });
        });
}

void Loop::proxyFailed(std::uint32_t index, const std::string& step, const std::string& cause) {
    Slot& slot = slots_[index];
    drop(slot);
    // Reads "socks5 P->B: step: cause", and the step is left out when it is empty.
    std::string text = "socks5 " + settings_.proxy->proxyText + "->" + brokerText() + ": ";
    if (!step.empty()) text += step + ": ";
    slot.pad.openFailed(now(), {mqtt::ErrorKind::ProxyFailed, text + cause}, stats_);
    afterEvent(index);
}

std::string Loop::connectionText(const Slot& slot) const {
    asio::error_code ignored;
    return endpointText(slot.socket->local_endpoint(ignored)) + "->" + brokerText();
}

void Loop::reset(Slot& slot) {
    if (!slot.socket) return;
    asio::error_code ignored;
    // Lingering for zero seconds makes the close send a reset and throw away unsent data, in place
    // of an orderly end. This needs drop to close at once, which is why cut clears stallUntil
    // beforehand.
    slot.socket->set_option(asio::socket_base::linger(true, 0), ignored);
    drop(slot);
}

// The one place where a connection is taken apart. Without a socket it does nothing, so callers
// need not check. Raising the generation disowns the handlers still on their way, which run even
// after a close or a cancel.
void Loop::drop(Slot& slot) {
    if (!slot.socket) return;
    asio::error_code ignored;
    if (now() < slot.stallUntil) {
        // During a stall the peer must not see the close yet. The pending operations are cancelled
        // and the socket is parked in a timer's handler, which closes it when the stall ends,
        // while the slot is free for a new dial at once.
        slot.socket->cancel(ignored);
        auto parked = std::make_shared<tcp::socket>(std::move(*slot.socket));
        at(slot.stallUntil, [parked] {
            asio::error_code ignoredToo;
            parked->close(ignoredToo);
        });
    } else {
        slot.socket->close(ignored);
    }
    slot.socket.reset();
    slot.writing = {};
    slot.readWaiting = false;
    slot.handshake.reset();
    slot.tls.reset();
    ++slot.generation;
}

// ---- reading and writing ---------------------------------------------------------------

void Loop::armRead(std::uint32_t index) {
    Slot& slot = slots_[index];
    // One read at a time, and none before the pad reads: during the proxy and TLS handshakes the
    // bytes belong to those.
    if (slot.readWaiting || !slot.socket || !slot.pad.reading()) return;
    if (slot.tls) {
        readTls(index);
        return;
    }
    // Waits for readiness without handing over memory, so the plain connections of a loop share
    // readBuffer_ and an idle one holds no buffer.
    slot.readWaiting = true;
    const std::uint32_t generation = slot.generation;
    slot.socket->async_wait(tcp::socket::wait_read,
                            [this, index, generation](const asio::error_code& code) {
                                Slot& ready = slots_[index];
                                if (ready.generation != generation) return;
                                ready.readWaiting = false;
                                if (code) return;
                                readAvailable(index);
                            });
}

void Loop::readAvailable(std::uint32_t index) {
    Slot& slot = slots_[index];
    const std::uint32_t generation = slot.generation;
    // Readiness is reported on edges: the socket is read until it has nothing more, a few
    // buffers at a time, so one busy connection cannot starve the others.
    for (int round = 0; round < 4; ++round) {
        asio::error_code code;
        const std::size_t got = slot.socket->read_some(asio::buffer(readBuffer_), code);
        if (code == asio::error::would_block) {
            armRead(index);
            return;
        }
        // On false the socket may be gone or replaced, so nothing of the slot may be touched after
        // it.
        if (!takeRead(index, code, std::span(readBuffer_).first(got))) return;
    }
    // After four full rounds the rest is put behind the work already queued. By the time it runs
    // the connection may have changed, hence both checks.
    asio::post(context_, [this, index, generation] {
        if (slots_[index].generation == generation && slots_[index].socket) readAvailable(index);
    });
}

// OpenSSL may hold decrypted bytes the socket no longer shows as readable: TLS connections
// read through the stream, into a buffer of their own.
void Loop::readTls(std::uint32_t index) {
    Slot& slot = slots_[index];
    slot.readWaiting = true;
    const std::uint32_t generation = slot.generation;
    // The handler shares ownership of the TLS layer, so the buffer being filled outlives a drop of
    // the slot.
    auto tls = slot.tls;
    tls->stream.async_read_some(
        asio::buffer(tls->buffer),
        [this, index, generation, tls](const asio::error_code& code, std::size_t got) {
            Slot& read = slots_[index];
            if (read.generation != generation) return;
            read.readWaiting = false;
            if (takeRead(index, code, std::span(tls->buffer).first(got))) armRead(index);
        });
}

// Gives one read's result to the pad and returns whether the caller may go on reading the same
// connection.
bool Loop::takeRead(std::uint32_t index, const asio::error_code& code,
                    std::span<const std::uint8_t> bytes) {
    Slot& slot = slots_[index];
    const std::uint32_t generation = slot.generation;
    const auto t = now();
    // Bytes that arrive in a stall are thrown away, but true is returned so that the socket goes
    // on being emptied.
    if (t < slot.stallUntil) {
        // Nothing reaches the pad; an end of the connection comes through after the stall.
        if (!code) return true;
        at(slot.stallUntil, [this, index, generation, code] {
            Slot& later = slots_[index];
            if (later.generation != generation) return;
            later.pad.readFailed(now(), transferError(later, code, "read"), stats_);
            afterEvent(index);
        });
        return false;
    }
    if (code) {
        slot.pad.readFailed(t, transferError(slot, code, "read"), stats_);
    } else {
        slot.pad.received(t, bytes, stats_);
    }
    afterEvent(index);
    // The pad's answer may have closed the connection or begun another, so the generation is
    // compared with the one noted before the event.
    return !code && slot.generation == generation && slot.socket && slot.pad.reading();
}

// The SSL category has to be tested before socketError, which would take the value for a system
// error number. The text asks the socket for its address, so the slot must still have one.
mqtt::Error Loop::transferError(const Slot& slot, const asio::error_code& code,
                                const std::string& operation) const {
    // A TLS peer that closes without its closing record has still ended the stream.
    if (code == asio::ssl::error::stream_truncated) return {mqtt::ErrorKind::EndOfStream, "EOF"};
    const std::string what = operation + " tcp " + connectionText(slot);
    if (code.category() == asio::error::get_ssl_category()) {
        return {mqtt::ErrorKind::TlsFailed, what + ": tls: " + code.message()};
    }
    return socketError(code, what);
}

void Loop::write(std::uint32_t index, mqtt::packets::Bytes bytes) {
    Slot& slot = slots_[index];
    // An earlier action of the same event may have dropped the connection; the bytes are then
    // discarded without a word to the pad.
    if (!slot.socket) return;
    const std::uint32_t generation = slot.generation;
    if (now() < slot.stallUntil) {
        // Taken by the system and lost on the way.
        asio::post(context_, [this, index, generation, size = bytes.size()] {
            Slot& done = slots_[index];
            if (done.generation != generation) return;
            done.pad.writeDone(now(), std::nullopt, size, stats_);
            afterEvent(index);
        });
        return;
    }
    // The buffer must stay unchanged until the write is done, so a pad may have one write under
    // way and hand over the next after writeDone.
    slot.writing = std::move(bytes);
    auto written = [this, index, generation](const asio::error_code& code, std::size_t count) {
        Slot& done = slots_[index];
        if (done.generation != generation) return;
        // Cleared before the pad is told, because afterEvent may start the next write, whose bytes
        // would otherwise be wiped here.
        done.writing = {};
        const auto t = now();
        std::optional<mqtt::Error> error;
        if (code) error = transferError(done, code, "write");
        done.pad.writeDone(t, error, count, stats_);
        afterEvent(index);
    };
    if (!slot.tls) {
        asio::async_write(*slot.socket, asio::buffer(slot.writing), std::move(written));
        return;
    }
    // The TLS layer lives as long as its operation, whatever becomes of the slot.
    asio::async_write(slot.tls->stream, asio::buffer(slot.writing),
                      [this, index, generation, tls = slot.tls, written = std::move(written)](
                          const asio::error_code& code, std::size_t count) {
                          const Slot& done = slots_[index];
                          // A broker that refuses the pad's certificate after the handshake (as
                          // TLS 1.3 allows) sends its alert and closes, and the pad's first write
                          // may meet the reset. The waiting read then takes the alert and the reset
                          // that follows it, and tells the pad why.
                          const bool reset = code == asio::error::connection_reset ||
                                             code == asio::error::broken_pipe;
                          // With no read waiting nobody else would report the loss, so the write's
                          // own error then goes to the pad.
                          if (reset && done.generation == generation && done.readWaiting) return;
                          written(code, count);
                      });
}

// ---- timers ----------------------------------------------------------------------------------

void Loop::reschedule(std::uint32_t index) {
    // The queue cannot drop an entry from its middle, so a moved timer is pushed again and
    // slot.scheduled says which entry counts. If a pad moves from 500 to 300, both are queued, but
    // 500 no longer matches and is skipped when it comes up.
    Slot& slot = slots_[index];
    const auto due = slot.pad.nextTimer();
    if (due == slot.scheduled) return;
    slot.scheduled = due;
    if (!due) return;
    timers_.push({*due, index});
    armTimer();
}

void Loop::armTimer() {
    // Entries whose pad has moved its timer since are dropped as they come up.
    while (!timers_.empty() && timers_.top().due != slots_[timers_.top().slot].scheduled) {
        timers_.pop();
    }
    if (timers_.empty()) return;
    const mqtt::Time due = timers_.top().due;
    // An earlier wait is left alone: when it fires, onTimer finds nothing due and arms the right
    // one.
    if (timerArmedFor_ && *timerArmedFor_ <= due) return;
    timerArmedFor_ = due;
    timer_.expires_at(mqtt::steadyInstant(due));
    timer_.async_wait([this](const asio::error_code& code) {
        if (code) return;  // moved earlier: a newer wait is armed
        // Reset before onTimer, or armTimer would take the wait that has just ended for one still
        // running and arm no other.
        timerArmedFor_.reset();
        onTimer();
    });
}

void Loop::onTimer() {
    const auto t = now();
    while (!timers_.empty() && timers_.top().due <= t) {
        const TimerEntry entry = timers_.top();
        timers_.pop();
        Slot& slot = slots_[entry.slot];
        if (slot.scheduled != entry.due) continue;
        // Cleared before the pad's event, so that reschedule queues even a timer set for the same
        // instant again.
        slot.scheduled.reset();
        slot.pad.timer(t, stats_);
        afterEvent(entry.slot);
    }
    armTimer();
}

// ---- stopping ---------------------------------------------------------------------------------

void Loop::stop(std::chrono::milliseconds drain, std::function<void()> done) {
    // Set first, so that forPads turns drills and switches away while the pads drain. The steps
    // then run on the context, and `done` is called at the end of waitForClosed.
    stopping_ = true;
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.stopReporting();
        reschedule(i);
    }
    waitForDrain(now() + drain, std::move(done));
}

void Loop::waitForDrain(mqtt::Time deadline, std::function<void()> done) {
    // Looks again every 20 ms until nothing is unacknowledged or the deadline passes. A pad that
    // cannot reach its broker with reports outstanding makes this take the whole drain; a drain of
    // zero goes straight on to the disconnects.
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
    // Pads that did not finish in time lose their connections here. The timers are cancelled
    // afterwards so that no further tick or open is started.
    for (auto& slot : slots_) drop(slot);
    timer_.cancel();
    rampTimer_.cancel();
    secondTimer_.cancel();
    // Writes what was gathered since the last full second, which no later tick would pick up.
    writeLedger();
    done();
}

}  // namespace fleet
