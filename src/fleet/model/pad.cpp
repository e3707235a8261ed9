/*
 * Runs one pad as a state machine on top of its MQTT session. Connection events and timers go into
 * the session, and settle then drains the session's actions: completions, acknowledgements and
 * progress are handled here, the rest is queued in the room for the loop. Completing the startup
 * report moves the stage from Starting to Reporting, and later completions free the reporters for
 * their next tick. A report stays in requests_ from publish until it is acknowledged, fails or is
 * settled in bulk; under an audit its record may then wait in the audit book for the delivery.
 */
#include "model/pad.h"

#include <algorithm>
#include <stdexcept>

#include "model/commands.h"
#include "model/device_ids.h"
#include "pad/reports.h"
#include "pad/ticks.h"

namespace fleet {
namespace {

// Report ids count up from 2 in nextRequest_, so completed can tell these two from a report by the
// id alone.
constexpr mqtt::RequestId kConnectRequest = 0;
constexpr mqtt::RequestId kDisconnectRequest = 1;

// Keeps the newest entries of a pad's history, grown one at a time up to their full number:
// an idle pad has seen one event, and most of its memory is what it keeps.
template <typename Entry>
void keepNewest(std::vector<Entry>& kept, Entry entry) {
    // With three kept, a fourth entry pushes out the first: the erase leaves size 2 and capacity
    // 3, so the push below needs no new memory.
    if (kept.size() == PadHistory::kKept) {
        kept.erase(kept.begin());
    } else if (kept.size() == kept.capacity()) {
        // Asks for one more place only, because push_back left to itself may grow the capacity by
        // a factor.
        kept.reserve(kept.size() + 1);
    }
    kept.push_back(std::move(entry));
}

mqtt::SessionConfig padSession(const PadSettings& settings) {
    mqtt::SessionConfig config;
    config.keepAlive = settings.keepAlive;
    // The interval passed in is the configuration's default, read before the result replaces it.
    config.checkInterval = mqtt::checkIntervalFor(settings.keepAlive, config.checkInterval);
    config.userName = settings.userName;
    config.password = settings.password;
    config.retryFirstConnect = true;
    // The loop's ramp may hold a try back: its deadline runs from the dial.
    config.deadlineFromDial = true;
    // requests_ depends on these two: acknowledgements take reports out of it, and progress fills
    // in their write times and packet ids.
    config.tellAcknowledgements = true;
    config.tellProgress = true;
    return config;
}

// Appends `part` to `text` at `at`; its length.
std::uint8_t place(std::array<char, 128>& text, std::size_t at, std::string_view part) {
    // The bound also keeps a length at 128 or less, so the cast to eight bits below loses nothing.
    if (at + part.size() > text.size()) throw std::length_error("pad names too long");
    part.copy(text.data() + at, part.size());
    return static_cast<std::uint8_t>(part.size());
}

}  // namespace

// The settings are kept by reference but the session configuration is worked out once here. A
// later change to a reporter period is seen by periodOf, while one to the keep-alive or the
// credentials would not reach the sessions.
PadRoom::PadRoom(const PadSettings& padSettings)
    : settings(padSettings), sessionConfig(padSession(padSettings)) {}

// Lays the three texts end to end with no separator or terminator. With a client id of 10
// characters and a sensor topic of 20, the online topic starts at 30. The accessors add up the
// same lengths, so the order here and there must agree.
PadNames::PadNames(std::uint64_t deviceId) {
    const std::string id = deviceIdText(deviceId);
    // A process id is no unique name in a fleet; the device id is.
    clientIdLength_ = place(text_, 0, std::string(pad::kClientIdPrefix) + id);
    sensorLength_ = place(text_, clientIdLength_, pad::sensorTopic(id));
    onlineLength_ = place(text_, clientIdLength_ + sensorLength_, pad::onlineTopic(id));
}

// Counts from the start rather than from the last report, so a slow publish does not shift the
// grid: with a period of 60 s, tick 3 is due 180 s after the start. While busy there is no due
// time.
std::optional<mqtt::Time> Pad::Reporter::due(mqtt::Duration period) const {
    if (busy) return std::nullopt;
    return start + period * tick;
}

// Also clears a busy flag left behind when a power cut took away the publish that would have ended
// in finish.
void Pad::Reporter::begin(mqtt::Time now, mqtt::Duration period) {
    start = now;
    tick = 0;
    busy = false;
    tick = pad::nextTickIndex(tick, mqtt::Duration{0}, period);
}

void Pad::Reporter::finish(mqtt::Time now, mqtt::Duration period) {
    busy = false;
    tick = pad::nextTickIndex(tick, now - start, period);
}

// Tells the reporters apart by address, so it must be given the pad's own member: a copy of
// minute_ would get the ten-minute period.
mqtt::Duration Pad::periodOf(const Reporter& reporter) const {
    return &reporter == &minute_ ? room_->settings.minutePeriod : room_->settings.tenMinutePeriod;
}

ReportKind Pad::kindOf(Purpose purpose) {
    switch (purpose) {
    case Purpose::Console:
        return ReportKind::Console;
    case Purpose::Minute:
        return ReportKind::Minute;
    case Purpose::TenMinute:
        return ReportKind::TenMinute;
    case Purpose::StartupOnline:
    case Purpose::TenMinuteOnline:
        break;
    }
    return ReportKind::Online;
}

std::int64_t Pad::dataTypeOf(Purpose purpose) {
    switch (kindOf(purpose)) {
    case ReportKind::Minute:
        return 1;
    case ReportKind::TenMinute:
        return 2;
    case ReportKind::Console:
    case ReportKind::Online:
        break;
    }
    return 0;
}

// The session borrows the client id from names_, which is why names_ is declared before session_
// and thus built first and destroyed last.
Pad::Pad(std::uint32_t number, std::uint64_t deviceId, PadRoom& room)
    : room_(&room),
      number_(number),
      names_(deviceId),
      session_(room.sessionConfig, names_.clientId(), &room.session) {}

void Pad::start(mqtt::Time now, PadStats& stats) {
    // The session's wishes are only queued as actions; the settle that follows passes the Open on
    // to the loop and moves the gauges.
    session_.connect(now, kConnectRequest);
    settle(now, stats);
}

bool Pad::switchMode(mqtt::Time now, std::int64_t mode, PadStats& stats) {
    // Set before the stage is looked at, so a pad that is off or stopped reports in this mode if
    // it is powered on later.
    mode_ = mode;
    switch (stage_) {
    case Stage::Off:
    case Stage::Stopped:
        return false;
    case Stage::Starting:
        // Each switch keeps its own entry: modes 2 and then 3 typed while starting give two
        // console reports, in that order, once startReporters runs.
        waitingModes_.push_back(mode);
        return true;
    case Stage::Reporting:
        break;
    }
    publish(now, Purpose::Console, stats);
    settle(now, stats);
    return true;
}

// Stopped is set first so that nothing completed by the last settle starts a reporter again.
// Reports are settled before the session disconnects, so completions or acknowledgements that
// still come find no request and are ignored, and no report is settled twice.
void Pad::disconnect(mqtt::Time now, PadStats& stats) {
    if (stage_ == Stage::Off) return;
    stage_ = Stage::Stopped;
    waitingModes_.clear();
    settleAll(Outcome::UnacknowledgedAtStop, stats);
    session_.disconnect(now, kDisconnectRequest, std::chrono::milliseconds(250));
    settle(now, stats);
}

// The history, the mode, the audit book and nextRequest_ outlast the power cut. As ids go on
// counting, a report after the next power on cannot be mistaken for an older one in the history.
bool Pad::powerOff(mqtt::Time now, PadStats& stats) {
    if (stage_ == Stage::Off) return false;
    noteDrill(now, "off", std::nullopt, stats);
    settleAll(Outcome::LostAtPowerOff, stats);
    waitingModes_.clear();
    // This vector belongs to the whole room, so clearing it relies on the loop having taken the
    // other pads' actions already.
    room_->connection.clear();
    session_ = mqtt::Session(room_->sessionConfig, names_.clientId(), &room_->session);
    trying_ = false;
    awaitingDial_ = false;
    stage_ = Stage::Off;
    stats.move(stats.switchedOff, 1);
    // Must come after the session is replaced: it compares the new session with the last values
    // seen, so the fleet's gauges give back what the old one had added.
    trackState(stats);
    return true;
}

bool Pad::powerOn(mqtt::Time now, PadStats& stats) {
    if (stage_ != Stage::Off) return false;
    noteDrill(now, "on", std::nullopt, stats);
    stats.move(stats.switchedOff, -1);
    // completed publishes the startup report and starts the reporters only in this stage, so it
    // has to be set before the connect.
    stage_ = Stage::Starting;
    start(now, stats);
    return true;
}

// Writes the drill to the ledger, if there is one, and to the pad's own history, where a limited
// drill also shows its length, taken as the end less the present time.
void Pad::noteDrill(mqtt::Time now, std::string_view what, std::optional<mqtt::Time> until,
                    PadStats& stats) {
    if (stats.ledger) stats.ledger->drill(number_, names_.deviceId(), now, what, until);
    std::string text(what);
    if (until) text += " for " + durationText(*until - now);
    remember(now, std::move(text));
}

void Pad::remember(mqtt::Time at, std::string what) {
    keepNewest(history_.events, PadHistory::Event{at, std::move(what)});
}

void Pad::dialling(mqtt::Time now) {
    // settle sets the flag when an Open goes to the loop and the exchange clears it, so each Open
    // starts one try however often this is called.
    if (!std::exchange(awaitingDial_, false)) return;
    tryStarted_ = now;
    trying_ = true;
    session_.dialling(now);
}

void Pad::opened(mqtt::Time now, mqtt::ConnectionInfo info, PadStats& stats) {
    dialling(now);
    session_.opened(now, std::move(info));
    settle(now, stats);
}

void Pad::openFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats) {
    dialling(now);
    session_.openFailed(now, cause);
    settle(now, stats);
}

void Pad::received(mqtt::Time now, std::span<const std::uint8_t> bytes, PadStats& stats) {
    session_.received(now, bytes);
    settle(now, stats);
}

void Pad::readFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats) {
    session_.readFailed(now, cause);
    settle(now, stats);
}

void Pad::writeDone(mqtt::Time now, const std::optional<mqtt::Error>& error, std::size_t written,
                    PadStats& stats) {
    session_.writeDone(now, error, written);
    settle(now, stats);
}

void Pad::timer(mqtt::Time now, PadStats& stats) {
    // The loop may have woken the pad for a reporter, so the session is called only if its own
    // time has come.
    if (const auto due = session_.nextTimer(); due && *due <= now) session_.timer(now);
    // Runs before settle, so that the actions of reports published now are drained in the same
    // call.
    runReporters(now, stats);
    settle(now, stats);
}

// Gives the earliest of the session's timer and the reporters' ticks: 90 s, 60 s and 600 s give 60
// s. The stage test matches the one in runReporters; without it a stopped pad would keep returning
// a past tick that timer never uses up.
std::optional<mqtt::Time> Pad::nextTimer() const {
    std::optional<mqtt::Time> next = session_.nextTimer();
    if (stage_ == Stage::Reporting) {
        for (const auto* reporter : {&minute_, &tenMinutes_}) {
            const auto due = reporter->due(periodOf(*reporter));
            if (due && (!next || *due < *next)) next = due;
        }
    }
    return next;
}

// Leaves the settling to its callers, since it is also called from inside settle's loop, which
// picks up the new actions on its next round.
void Pad::publish(mqtt::Time now, Purpose purpose, PadStats& stats) {
    const mqtt::RequestId id = nextRequest_++;
    // Listed before the session hears of it, so that progress or a completion can find it. The
    // reference holds only until requests_ changes again.
    const Request& request = requests_.emplace_back(Request{.id = id,
                                                            .mode = mode_,
                                                            .queued = now,
                                                            .written = std::nullopt,
                                                            .resent = {},
                                                            .packetId = std::nullopt,
                                                            .purpose = purpose});
    // Carries the same id as the request, by which noteFate later finds it and fills in outcome
    // and latency.
    keepNewest(history_.reports, PadHistory::Report{.id = id,
                                                    .mode = mode_,
                                                    .queued = now,
                                                    .latency = std::nullopt,
                                                    .kind = kindOf(purpose),
                                                    .outcome = std::nullopt});
    stats.count(stats.published[static_cast<std::size_t>(kindOf(purpose))]);
    // The topics are the pad's own and the payloads the program's: both outlive the session.
    session_.publishBorrowed(now, id,
                             isOnline(purpose) ? names_.onlineTopic() : names_.sensorTopic(),
                             payloadOf(request));
}

bool Pad::isOnline(Purpose purpose) {
    return purpose == Purpose::StartupOnline || purpose == Purpose::TenMinuteOnline;
}

// delivered compares these payloads by address and not by content, so equal reports must keep
// getting the same shared storage.
std::string_view Pad::payloadOf(const Request& request) {
    return isOnline(request.purpose)
               ? pad::sharedOnlineReportJson()
               : pad::sharedBedReportJson(dataTypeOf(request.purpose), request.mode);
}

void Pad::settle(mqtt::Time now, PadStats& stats) {
    // One vector serves all pads of the room and is being walked while the handlers run. No
    // handler may call settle: a nested round would refill it under the loop.
    std::vector<mqtt::Action>& taken = room_->settling;
    // Handlers can give the session new work, as when a completed connect publishes the startup
    // report, so it is asked again until it has none.
    while (session_.hasActions()) {
        session_.takeActions(taken);
        for (auto& next : taken) {
            if (auto* done = std::get_if<mqtt::action::Complete>(&next)) {
                completed(now, *done, stats);
            } else if (auto* ack = std::get_if<mqtt::action::Acknowledged>(&next)) {
                acknowledged(now, ack->id, stats);
            } else if (auto* deliver = std::get_if<mqtt::action::Deliver>(&next)) {
                // Pads subscribe to nothing; a message a broker sends anyway is acknowledged.
                session_.handled(now, deliver->delivery);
            } else if (auto* progress = std::get_if<mqtt::action::Progress>(&next)) {
                progressed(now, *progress, stats);
            } else {
                // The try begins once the loop dials it, which the ramp may put off.
                if (std::holds_alternative<mqtt::action::Open>(next)) awaitingDial_ = true;
                room_->connection.push_back(std::move(next));
            }
        }
    }
    trackState(stats);
}

void Pad::completed(mqtt::Time now, const mqtt::action::Complete& done, PadStats& stats) {
    if (done.id == kConnectRequest) {
        // Connected at last (the first connection is tried until it is made or called off).
        if (!done.error && stage_ == Stage::Starting) {
            publish(now, Purpose::StartupOnline, stats);
        }
        return;
    }
    if (done.id == kDisconnectRequest) return;
    // An id no longer listed is dropped together with the follow-up its purpose would bring. A
    // reporter is therefore freed only if its completion is handled before the acknowledgement
    // that erases the request.
    auto request = std::find_if(requests_.begin(), requests_.end(),
                                [&](const Request& r) { return r.id == done.id; });
    if (request == requests_.end()) return;
    // Copied out because the erase below invalidates the iterator.
    const Purpose purpose = request->purpose;
    // A report whose publish failed for a reason that leaves it stored (a hand-over timeout, a
    // broken write) may still be delivered later; the others are over.
    if (done.error && (done.error->kind == mqtt::ErrorKind::NotConnected ||
                       done.error->kind == mqtt::ErrorKind::NoPacketIds ||
                       done.error->kind == mqtt::ErrorKind::MessageTooLarge ||
                       done.error->kind == mqtt::ErrorKind::LostBeforeCompletion)) {
        // Settled while the request still exists, as its record is written from it.
        settleReport(*request, Outcome::Failed, done.error->text, stats);
        requests_.erase(request);
    }
    // What the caller does once its publish is through, as excute's callers do.
    switch (purpose) {
    case Purpose::StartupOnline:
        // The error is not looked at here or in the cases below: a failed startup report starts
        // the reporters too, and a failed tick still frees its reporter.
        if (stage_ == Stage::Starting) startReporters(now, stats);
        break;
    case Purpose::Minute:
        minute_.finish(now, periodOf(minute_));
        break;
    case Purpose::TenMinute:
        // The ten-minute reporter stays busy through both of its reports and finishes with the
        // online one. Once the pad has stopped, no second report follows, so it finishes here.
        if (stage_ == Stage::Reporting) {
            publish(now, Purpose::TenMinuteOnline, stats);
        } else {
            tenMinutes_.finish(now, periodOf(tenMinutes_));
        }
        break;
    case Purpose::TenMinuteOnline:
        tenMinutes_.finish(now, periodOf(tenMinutes_));
        break;
    case Purpose::Console:
        break;
    }
    // A tick that fell due while its reporter was busy goes out now instead of waiting for the
    // loop's next timer.
    runReporters(now, stats);
}

void Pad::acknowledged(mqtt::Time now, mqtt::RequestId id, PadStats& stats) {
    auto request = std::find_if(requests_.begin(), requests_.end(),
                                [&](const Request& r) { return r.id == id; });
    if (request == requests_.end()) return;
    stats.count(stats.acknowledged[static_cast<std::size_t>(kindOf(request->purpose))]);
    lastAcknowledged_ = now;
    // The pad's history and the latency figures are updated at once, even if the record has to
    // wait for the delivery.
    noteFate(*request, Outcome::Acked, now, stats);
    // The audit can receive a report before its PUBACK arrives; its receipt was set aside until
    // now.
    const Receipt receipt = takeReceipt(id);
    if (room_->settings.audited && !receipt.delivered) {
        // Its record waits for the report to reach the audit.
        auditBook().awaiting.emplace_back(std::move(*request), now);
        stats.move(stats.awaitingDelivery, 1);
    } else {
        recordReport(*request, Outcome::Acked, {}, now, receipt, stats);
    }
    // Comes last, as either branch above still reads the request or moves it away.
    requests_.erase(request);
}

void Pad::delivered(mqtt::Time now, bool onlineTopic, std::optional<std::string_view> shared,
                    std::string_view bytes, PadStats& stats) {
    AuditBook& book = auditBook();
    // The index into deliveredPayloads: 0 for sensor, 1 for online.
    const std::size_t topic = onlineTopic ? 1 : 0;
    // With no shared payload nothing matches, so such a message ends up as unmatched.
    auto sameReport = [&](const Request& request) {
        return isOnline(request.purpose) == onlineTopic && shared &&
               payloadOf(request).data() == shared->data();
    };
    auto receiptOf = [&](mqtt::RequestId id) {
        return std::find_if(book.received.begin(), book.received.end(),
                            [&](const auto& received) { return received.first == id; });
    };
    // The oldest report with this payload not received yet: acknowledged, or in flight.
    const auto waiting = std::find_if(book.awaiting.begin(), book.awaiting.end(),
                                      [&](const auto& w) { return sameReport(w.first); });
    // A report not yet written cannot have arrived, and one with a receipt already has its first
    // delivery.
    const auto inFlight = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) {
        return r.written && sameReport(r) && receiptOf(r.id) == book.received.end();
    });
    // Ids rise with each publish, so the lower one is older: with report 7 awaiting delivery and
    // report 9 in flight, the delivery goes to 7.
    const bool wasWaiting = waiting != book.awaiting.end() &&
                            (inFlight == requests_.end() || waiting->first.id < inFlight->id);
    if (wasWaiting || inFlight != requests_.end()) {
        const Request& report = wasWaiting ? waiting->first : *inFlight;
        auto& payloads = book.deliveredPayloads[topic];
        if (std::find(payloads.begin(), payloads.end(), shared->data()) == payloads.end()) {
            payloads.push_back(shared->data());
        }
        stats.count(stats.delivered);
        // Measured from the first write, so the time spent on resends is included.
        const auto micros = static_cast<std::uint64_t>((now - *report.written).count());
        stats.endToEnd.add(micros);
        stats.recentEndToEnd.add(micros);
        stats.endToEndBuckets.add(micros);
        if (wasWaiting) {
            // The PUBACK came first, so both halves are known and the record is complete. It is
            // written before the erase because report refers into that entry.
            recordReport(report, Outcome::Acked, {}, waiting->second, {now, 0}, stats);
            book.awaiting.erase(waiting);
            stats.move(stats.awaitingDelivery, -1);
        } else {
            // The PUBACK is still to come; takeReceipt hands this over when the report's fate is
            // known.
            book.received.emplace_back(report.id, Receipt{now, 0});
        }
        return;
    }
    // A copy of a report in flight received before, the latest such.
    const auto copied =
        std::find_if(book.received.rbegin(), book.received.rend(), [&](const auto& received) {
            const auto request =
                std::find_if(requests_.begin(), requests_.end(),
                             [&](const Request& r) { return r.id == received.first; });
            return request != requests_.end() && sameReport(*request);
        });
    if (copied != book.received.rend()) {
        ++copied->second.duplicates;
        stats.count(stats.duplicates);
    } else if (shared &&
               std::find(book.deliveredPayloads[topic].begin(), book.deliveredPayloads[topic].end(),
                         shared->data()) != book.deliveredPayloads[topic].end()) {
        // The report's record is already written and can no longer take the count, so the ledger
        // gets an entry for the copy itself.
        stats.count(stats.duplicates);
        if (stats.ledger) stats.ledger->duplicate(number_, names_.deviceId(), onlineTopic, now);
    } else {
        stats.count(stats.unmatched);
        if (stats.ledger) {
            stats.ledger->unmatched(number_, names_.deviceId(),
                                    onlineTopic ? names_.onlineTopic() : names_.sensorTopic(), now,
                                    bytes);
        }
    }
}

// Closes the records still waiting. noteFate already ran for them at the PUBACK, so only
// recordReport is called and no latency is counted twice.
void Pad::auditEnded(PadStats& stats) {
    if (!audit_) return;
    for (const auto& [request, acknowledged] : audit_->awaiting) {
        stats.move(stats.awaitingDelivery, -1);
        recordReport(request, Outcome::AckedNeverDelivered, {}, acknowledged, {}, stats);
    }
    audit_->awaiting.clear();
}

Pad::AuditBook& Pad::auditBook() {
    if (!audit_) audit_ = std::make_unique<AuditBook>();
    return *audit_;
}

// Removes what it returns, so a receipt goes into one record only. An empty receipt means the
// audit has not received the report.
Pad::Receipt Pad::takeReceipt(mqtt::RequestId id) {
    if (!audit_) return {};
    auto& received = audit_->received;
    const auto found = std::find_if(received.begin(), received.end(),
                                    [&](const auto& entry) { return entry.first == id; });
    if (found == received.end()) return {};
    const Receipt receipt = found->second;
    received.erase(found);
    return receipt;
}

void Pad::progressed(mqtt::Time now, const mqtt::action::Progress& progress, PadStats& stats) {
    if (const auto* written = std::get_if<mqtt::progress::Written>(&progress.event)) {
        auto request = std::find_if(requests_.begin(), requests_.end(),
                                    [&](const Request& r) { return r.id == written->id; });
        if (request == requests_.end()) return;
        request->packetId = written->packetId;
        // The first write sets the time and later ones are added to the resends: writes at 10 s
        // and 25 s leave written at 10 s and one resend at 25 s.
        if (request->written) {
            request->resent.push_back(now);
            stats.count(stats.resends);
        } else {
            request->written = now;
        }
        return;
    }
    if (const auto* ended = std::get_if<mqtt::progress::TryEnded>(&progress.event)) {
        trying_ = false;
        stats.count(stats.tries[static_cast<std::size_t>(tryCauseOf(ended->error))]);
        const std::string level = std::to_string(ended->level);
        if (ended->error) {
            remember(now, "try at level " + level + " failed: " + ended->error->text);
        } else {
            // Only a successful try changes the level, so it stays that of the last connection
            // through failed tries.
            protocolLevel_ = ended->level;
            remember(now, "connected at level " + level);
        }
    } else if (const auto* lost = std::get_if<mqtt::progress::Lost>(&progress.event)) {
        remember(now, "lost: " + lost->cause.text);
    }
    // Counters and history are kept without a ledger as well, which is why this comes after them.
    if (!stats.ledger) return;
    if (const auto* ended = std::get_if<mqtt::progress::TryEnded>(&progress.event)) {
        stats.ledger->connectionTry(number_, names_.deviceId(), tryStarted_, now, ended->level,
                                    ended->error);
    } else {
        // Written has returned above and TryEnded is handled, which leaves Lost. A further kind of
        // event would make std::get throw here and needs its own branch first.
        stats.ledger->lost(number_, names_.deviceId(), now,
                           std::get<mqtt::progress::Lost>(progress.event).cause);
    }
}

void Pad::settleReport(const Request& request, Outcome outcome, std::string_view error,
                       PadStats& stats) {
    noteFate(request, outcome, std::nullopt, stats);
    recordReport(request, outcome, error, std::nullopt, takeReceipt(request.id), stats);
}

void Pad::noteFate(const Request& request, Outcome outcome, std::optional<mqtt::Time> acknowledged,
                   PadStats& stats) {
    const auto latency = pubackLatency(request.written, request.resent, acknowledged);
    // Finds nothing once three newer reports have pushed this one out; the latency is still
    // counted below.
    auto kept = std::find_if(history_.reports.begin(), history_.reports.end(),
                             [&](const PadHistory::Report& r) { return r.id == request.id; });
    if (kept != history_.reports.end()) {
        kept->outcome = outcome;
        kept->latency = latency;
    }
    // Settling without a PUBACK passes no acknowledgement time; whatever has no latency stays out
    // of the figures.
    if (latency) {
        const auto micros = static_cast<std::uint64_t>(latency->count());
        stats.latency.add(micros);
        stats.recentLatency.add(micros);
        stats.latencyBuckets.add(micros);
    }
}

// Must run once for each report, since it raises the settled count on every call. Its callers drop
// the report from its list afterwards.
void Pad::recordReport(const Request& request, Outcome outcome, std::string_view error,
                       std::optional<mqtt::Time> acknowledged, const Receipt& receipt,
                       PadStats& stats) {
    stats.count(stats.settled[static_cast<std::size_t>(outcome)]);
    const ReportKind kind = kindOf(request.purpose);
    // Counted by kind in addition to the outcome, and before the ledger test, so the counts do not
    // depend on a ledger.
    if (outcome == Outcome::Failed) stats.count(stats.failed[static_cast<std::size_t>(kind)]);
    if (!stats.ledger) return;
    const bool online = kind == ReportKind::Online;
    stats.ledger->report({.pad = number_,
                          .deviceId = names_.deviceId(),
                          .online = online,
                          .dataType = online ? 0 : dataTypeOf(request.purpose),
                          .mode = request.mode,
                          .packetId = request.packetId,
                          .queued = request.queued,
                          .written = request.written,
                          .resent = request.resent,
                          .acknowledged = acknowledged,
                          .outcome = outcome,
                          .error = error,
                          .audited = room_->settings.audited,
                          .delivered = receipt.delivered,
                          .duplicates = receipt.duplicates});
}

void Pad::settleAll(Outcome outcome, PadStats& stats) {
    // An acknowledged report awaiting its delivery is the broker's: a power cut or the stop
    // changes nothing of it.
    for (const auto& request : requests_) settleReport(request, outcome, {}, stats);
    // Emptied after the loop because settleReport reads the requests but does not remove them.
    requests_.clear();
}

void Pad::startReporters(mqtt::Time now, PadStats& stats) {
    stage_ = Stage::Reporting;
    minute_.begin(now, periodOf(minute_));
    tenMinutes_.begin(now, periodOf(tenMinutes_));
    // The list is emptied before publishing. Each waiting mode becomes the pad's mode for its own
    // report, and the last one stays in force.
    for (const std::int64_t mode : std::exchange(waitingModes_, {})) {
        mode_ = mode;
        publish(now, Purpose::Console, stats);
    }
}

void Pad::runReporters(mqtt::Time now, PadStats& stats) {
    if (stage_ != Stage::Reporting) return;
    for (auto* reporter : {&minute_, &tenMinutes_}) {
        const auto due = reporter->due(periodOf(*reporter));
        // Both reporters can fire in one call: with periods of 60 s and 600 s, minute tick 10 and
        // ten-minute tick 1 fall due together.
        if (!due || *due > now) continue;
        // From here due gives no time until finish, so a tick is published once however often this
        // runs meanwhile.
        reporter->busy = true;
        publish(now, reporter == &minute_ ? Purpose::Minute : Purpose::TenMinute, stats);
    }
}

void Pad::trackState(PadStats& stats) {
    const std::size_t stored = session_.storedReports();
    // The gauge is shared by the fleet, so the pad adds only its change: from 3 stored to 1 moves
    // it by -2. The casts come first because an unsigned difference would wrap round.
    stats.move(stats.unacknowledged,
               static_cast<std::int64_t>(stored) - static_cast<std::int64_t>(lastStored_));
    lastStored_ = stored;
    const mqtt::State state = session_.state();
    if (state == lastState_) return;
    // States without a gauge give null, so entering or leaving them moves nothing on that side.
    auto gauge = [&stats](mqtt::State s) -> PadStats::Gauge* {
        switch (s) {
        case mqtt::State::Connecting:
            return &stats.connecting;
        case mqtt::State::Connected:
            return &stats.online;
        case mqtt::State::Reconnecting:
            return &stats.reconnecting;
        default:
            return nullptr;
        }
    };
    if (auto* was = gauge(lastState_)) stats.move(*was, -1);
    if (auto* is = gauge(state)) stats.move(*is, 1);
    // A first connection comes from another state and is not counted as a reconnection.
    if (lastState_ == mqtt::State::Reconnecting && state == mqtt::State::Connected) {
        stats.count(stats.reconnections);
        ++reconnections_;
    }
    lastState_ = state;
}

}  // namespace fleet
