/*
 * Turns the counters that each loop keeps in its PadStats into plain numbers for the whole fleet.
 * statusFiguresOf takes the running view for the status line, summaryFiguresOf the fuller one for
 * the end of the run; both go through fleet.sum, which visits the loops' stats, and share
 * triesByCause. Latency histograms take another path: RunLatencies gathers them loop by loop, and
 * the caller hands the result to summaryFiguresOf.
 */
#include "app/fleet_figures.h"

namespace fleet {
namespace {

// Connection tries of the whole fleet, by TryCause.
TriesByCause triesByCause(const Fleet& fleet) {
    TriesByCause tries{};
    for (std::size_t cause = 0; cause < tries.size(); ++cause) {
        tries[cause] = fleet.sum([&](PadStats& s) {
            return static_cast<std::int64_t>(s.tries[cause].load(std::memory_order_relaxed));
        });
    }
    return tries;
}

// Counts over every loop, a counter of PadStats at a time.
template <typename Read>
std::int64_t total(const Fleet& fleet, Read read) {
    // read must return a reference to the counter, hence the "-> auto&" of the callers' lambdas:
    // load() is then called on the loop's own counter.
    return fleet.sum([&](PadStats& s) { return static_cast<std::int64_t>(read(s).load()); });
}

// What the status line says of the subscriber: nothing once it is subscribed.
std::string auditStateText(AuditState state) {
    // With no default case, a compiler can warn when a state is added to AuditState and not given
    // a text here.
    switch (state) {
    case AuditState::Connecting:
        return "connecting";
    case AuditState::Subscribing:
        return "subscribing";
    case AuditState::Reconnecting:
        return "reconnecting";
    case AuditState::Ended:
        return "ended";
    case AuditState::Subscribed:
        break;
    }
    return {};
}

}  // namespace

// The counters are read one after another while the loops may still be counting, so the figures
// are no snapshot of one moment: a report acknowledged between two reads can shift one figure and
// not the other.
StatusFigures statusFiguresOf(const Fleet& fleet) {
    auto load = [](const auto& value) {
        return static_cast<std::int64_t>(value.load(std::memory_order_relaxed));
    };
    StatusFigures figures;
    figures.pads = fleet.block.count;
    figures.online = fleet.sum([&](PadStats& s) { return load(s.online); });
    figures.reconnecting = fleet.sum([&](PadStats& s) { return load(s.reconnecting); });
    figures.acknowledged = fleet.sum([&](PadStats& s) {
        std::int64_t sum = 0;
        // The counter is split by kind; the status line wants one number, so the kinds are added
        // up within each loop before the loops are.
        for (const auto& counter : s.acknowledged) sum += load(counter);
        return sum;
    });
    figures.inFlight = fleet.sum([&](PadStats& s) { return load(s.unacknowledged); });
    figures.switchedOff = fleet.sum([&](PadStats& s) { return load(s.switchedOff); });
    figures.tries = triesByCause(fleet);
    if (!fleet.auditors.empty()) {
        // audit stays empty in a run without subscribers, which tells "no audit" from an audit
        // that has counted nothing yet.
        AuditStatus& audit = figures.audit.emplace();
        audit.delivered = fleet.sum([&](PadStats& s) { return load(s.delivered); });
        audit.awaited = fleet.sum([&](PadStats& s) { return load(s.awaitingDelivery); });
        // The first subscriber that is not subscribed, if any, speaks for them all.
        for (const auto& auditor : fleet.auditors) {
            // Each pass overwrites the text, and an empty text means subscribed. With states
            // Subscribed, Connecting, Ended the loop stops at "connecting"; with all subscribed it
            // leaves the text empty.
            audit.subscriber = auditStateText(auditor->state());
            if (!audit.subscriber.empty()) break;
        }
    }
    return figures;
}

// Call it once for each loop, starting from empty histograms, as finishRun does after the loops
// have ended.
void RunLatencies::add(const Loop& loop) {
    puback.merge(loop.stats().latency);
    endToEnd.merge(loop.stats().endToEnd);
}

SummaryFigures summaryFiguresOf(const Fleet& fleet, const RunLatencies& latencies) {
    SummaryFigures figures;
    figures.pads = fleet.block.count;
    figures.reconnections = total(
        fleet, [](PadStats & s) -> auto& { return s.reconnections; });
    // One index serves both arrays, so published and acknowledged must have the same number of
    // kinds.
    for (std::size_t kind = 0; kind < figures.published.size(); ++kind) {
        figures.published[kind] = total(
            fleet, [&](PadStats & s) -> auto& { return s.published[kind]; });
        figures.acknowledged[kind] = total(
            fleet, [&](PadStats & s) -> auto& { return s.acknowledged[kind]; });
    }
    for (std::size_t outcome = 0; outcome < figures.settled.size(); ++outcome) {
        figures.settled[outcome] = total(
            fleet, [&](PadStats & s) -> auto& { return s.settled[outcome]; });
    }
    figures.tries = triesByCause(fleet);
    figures.insecure = fleet.options.insecure;
    figures.latency = latencies.puback;
    if (!fleet.auditors.empty()) {
        AuditSummary& audit = figures.audit.emplace();
        audit.delivered = total(
            fleet, [](PadStats & s) -> auto& { return s.delivered; });
        audit.duplicates = total(
            fleet, [](PadStats & s) -> auto& { return s.duplicates; });
        audit.unmatched = total(
            fleet, [](PadStats & s) -> auto& { return s.unmatched; });
        audit.endToEnd = latencies.endToEnd;
    }
    return figures;
}

}  // namespace fleet
