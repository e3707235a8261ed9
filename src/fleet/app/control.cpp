/*
 * Steers the loops from other threads by posting work to their contexts. Commands go to all loops
 * at once and their counts are added up, while reads visit one loop after the other and build one
 * answer for a waiting caller. Stopping drains every loop, then ends the audit if there is one,
 * then stops all contexts from the first loop's thread. The waiting calls of FleetRuntime must not
 * be made on a loop's thread, which could not answer while it waits.
 */
#include "app/control.h"

#include <cstdio>
#include <future>
#include <mutex>

#include "app/audit.h"
#include "app/fleet_figures.h"
#include "app/report_file.h"
#include "fleet_support.h"

namespace fleet {
namespace {

// Far beyond what a loop takes to answer, short of leaving a client hanging.
constexpr auto kAnswerBound = std::chrono::seconds(10);

// What a command does to one loop's pads; how many it reached there.
struct CarryOut {
    Loop& loop;
    std::uint32_t operator()(const SwitchMode& c) const { return loop.switchMode(c.pads, c.mode); }
    std::uint32_t operator()(const CutNetwork& c) const { return loop.cut(c.pads, c.duration); }
    std::uint32_t operator()(const StallNetwork& c) const { return loop.stall(c.pads, c.duration); }
    std::uint32_t operator()(const PowerOff& c) const { return loop.powerOff(c.pads); }
    std::uint32_t operator()(const PowerOn& c) const { return loop.powerOn(c.pads); }
    // Blank and StopRun touch no pads, but std::visit needs an overload for every alternative.
    // execute deals with StopRun before it reaches the loops.
    std::uint32_t operator()(const Blank&) const { return 0; }
    std::uint32_t operator()(const StopRun&) const { return 0; }
};

// Held through a shared_ptr by caller and handlers alike, so that a loop answering after the
// caller has given up still writes to living memory.
template <typename Answer>
struct Gathering {
    Answer answer{};
    std::promise<void> done;
};

// One loop after the other, so that the answer is built in the loops' order without a lock.
template <typename Answer, typename Read>
void visitLoops(Fleet& fleet, std::shared_ptr<Gathering<Answer>> gathering, Read read,
                std::size_t next) {
    // `next` must be a valid index, so the fleet needs at least one loop.
    Loop& loop = *fleet.loops[next];
    asio::post(loop.context(), [&fleet, gathering, read, next, &loop] {
        read(loop, gathering->answer);
        // Setting the promise after the last read also publishes the answer to the waiting thread,
        // which can then read it without a lock.
        if (next + 1 == fleet.loops.size()) {
            gathering->done.set_value();
        } else {
            visitLoops(fleet, gathering, read, next + 1);
        }
    });
}

}  // namespace

namespace {

void endLoops(Fleet& fleet) {
    // The status and scenario timers belong to the first loop's thread, so they are cancelled
    // there.
    asio::post(fleet.loops.front()->context(), [&fleet] {
        fleet.status->cancel();
        fleet.scenarioTimer->cancel();
        for (auto& guard : fleet.keepRunning) guard.reset();
        // This stops the context the handler itself runs on as well; the handler still runs to its
        // end, so the auditors are stopped too.
        for (auto& each : fleet.loops) each->context().stop();
        fleet.auditRunning.clear();
        for (auto& auditor : fleet.auditors) auditor->context().stop();
    });
}

}  // namespace

void stopFleet(Fleet& fleet) {
    // exchange returns the old value, so one caller alone gets past even when two threads stop the
    // fleet together.
    if (fleet.stopping.exchange(true)) return;
    const auto inFlight = fleet.sum([](PadStats& s) { return s.unacknowledged.load(); });
    std::fprintf(stderr,
                 "%sstopping: %lld reports in flight have up to %lld s for their "
                 "acknowledgement; a second signal ends at once\n",
                 platform::standardErrorIsTerminal() ? "\n" : "", static_cast<long long>(inFlight),
                 static_cast<long long>(kDrain.count()));
    // Shared by the loops' completion callbacks, which come on different threads; the one that
    // finds 1 is the last.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(fleet.loops.size());
    for (auto& loop : fleet.loops) {
        asio::post(loop->context(), [&fleet, &loop, remaining] {
            loop->stop(kDrain, [&fleet, remaining] {
                if (remaining->fetch_sub(1) != 1) return;
                // The last loop to finish lets them all end, once the audit has.
                if (!fleet.auditors.empty()) {
                    endAudit(fleet, [&fleet] { endLoops(fleet); });
                } else {
                    endLoops(fleet);
                }
            });
        });
    }
}

void execute(Fleet& fleet, const Command& command, const std::string& text,
             std::function<void(const std::string&)> answered) {
    // Marked before the command is carried out, so the record shows when it was given and not when
    // the loops were done.
    fleet.recorder->mark(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fleet.start).count(),
        text);
    if (std::holds_alternative<StopRun>(command)) {
        // Answered ahead of the stop, with 0 pads reached, as no loop is asked.
        answered(answerLine(command, 0));
        stopFleet(fleet);
        return;
    }
    struct Tally {
        std::atomic<std::uint32_t> reached{0};
        std::atomic<std::size_t> remaining;
    };
    auto tally = std::make_shared<Tally>();
    // Set before the first post: a quick loop could otherwise count down from an unset number and
    // answer at the wrong time.
    tally->remaining = fleet.loops.size();
    for (auto& loop : fleet.loops) {
        // The command is copied into each handler, because the caller's reference may be gone by
        // the time it runs.
        asio::post(loop->context(), [&loop = *loop, command, tally, answered] {
            // Added before the countdown, so the last loop sees the full sum: loops reaching 3, 0
            // and 5 pads answer 8.
            tally->reached += std::visit(CarryOut{loop}, command);
            if (tally->remaining.fetch_sub(1) == 1) answered(answerLine(command, tally->reached));
        });
    }
}

template <typename Answer, typename Read>
std::optional<Answer> FleetRuntime::gather(Read read) {
    // A stopping fleet's contexts may end with handlers still queued, which would leave the caller
    // waiting for the full bound.
    if (fleet_.stopping) return std::nullopt;
    auto gathering = std::make_shared<Gathering<Answer>>();
    auto done = gathering->done.get_future();
    visitLoops(fleet_, gathering, read, 0);
    if (done.wait_for(kAnswerBound) != std::future_status::ready) return std::nullopt;
    // Moving is allowed here because the last loop has finished writing once the future is ready.
    return std::move(gathering->answer);
}

std::optional<FleetFigures> FleetRuntime::figures() {
    auto figures =
        gather<FleetFigures>([](const Loop& loop, FleetFigures& sum) { loop.addFigures(sum); });
    if (!figures) return std::nullopt;
    // These figures are for the whole process, so they are read once here; taken in each loop's
    // turn they would be added up several times.
    const platform::ProcessUsage usage = platform::processUsage();
    figures->cpuSeconds = usage.cpuSeconds;
    figures->residentBytes = usage.residentBytes;
    figures->virtualBytes = usage.virtualBytes;
    figures->openDescriptors = usage.openDescriptors;
    figures->maxDescriptors = usage.maxDescriptors;
    figures->startTimeSeconds = usage.startTimeSeconds;
    return figures;
}

std::optional<std::string> FleetRuntime::runReport() {
    // The histograms are the loops' own; the counters may be read from any thread.
    const auto latencies =
        gather<RunLatencies>([](const Loop& loop, RunLatencies& sum) { sum.add(loop); });
    if (!latencies) return std::nullopt;
    return runReportOf(fleet_, summaryLinesOf(summaryFiguresOf(fleet_, *latencies)));
}

std::optional<std::string> FleetRuntime::recentCharts(std::uint32_t seconds) {
    // Does not go through gather, so neither its stopping check nor its wait applies here.
    return recentChartsOf(fleet_, seconds);
}

std::optional<std::string> FleetRuntime::padStates() {
    return gather<std::string>(
        [](const Loop& loop, std::string& letters) { loop.addStates(letters); });
}

std::optional<std::vector<PadView>> FleetRuntime::pads(const PadQuery& query) {
    return gather<std::vector<PadView>>(
        [query](const Loop& loop, std::vector<PadView>& views) { loop.addPadViews(query, views); });
}

std::optional<PadDetail> FleetRuntime::pad(std::uint32_t number) {
    // Two layers of optional: the outer is empty when the loops did not answer, the inner when no
    // loop knows the pad. The caller gets nullopt for both.
    auto found = gather<std::optional<PadDetail>>(
        [number](const Loop& loop, std::optional<PadDetail>& detail) {
            // Later loops are still visited after a match, but no longer asked.
            if (!detail) detail = loop.padDetail(number);
        });
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::optional<std::vector<std::string>> FleetRuntime::execute(
    const std::vector<std::pair<Command, std::string>>& commands) {
    if (fleet_.stopping) return std::nullopt;
    struct Answers {
        std::mutex lock;
        std::vector<std::string> lines;
        std::size_t remaining = 0;
        std::promise<void> done;
    };
    auto answers = std::make_shared<Answers>();
    // Sized beforehand, so that each callback can write its line by index and the result keeps the
    // order of the commands.
    answers->lines.resize(commands.size());
    answers->remaining = commands.size();
    auto done = answers->done.get_future();
    // Without commands no callback would ever fulfil the promise.
    if (commands.empty()) return std::vector<std::string>{};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        fleet::execute(fleet_, commands[i].first, commands[i].second,
                       [answers, i](const std::string& line) {
                           // Callbacks may come from different loops' threads, and the line and
                           // the countdown must change together.
                           std::lock_guard hold(answers->lock);
                           answers->lines[i] = line;
                           if (--answers->remaining == 0) answers->done.set_value();
                       });
    }
    // Running out of time does not recall the commands: those already posted may still be carried
    // out.
    if (done.wait_for(kAnswerBound) != std::future_status::ready) return std::nullopt;
    std::lock_guard hold(answers->lock);
    return answers->lines;
}

}  // namespace fleet
