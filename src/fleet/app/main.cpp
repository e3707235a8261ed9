// excute-fleet: many pads in one process, each one on the wire as one excute.
#include <asio.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audit.h"
#include "app/broker_route.h"
#include "app/control.h"
#include "app/fleet_figures.h"
#include "app/fleet_options.h"
#include "app/http_service.h"
#include "app/output.h"
#include "app/report_file.h"
#include "app/secrets.h"
#include "app/status.h"
#include "app/steering.h"
#include "fleet_support.h"
#include "model/shards.h"
#include "net/loop.h"
#include "app/transport_choice.h"
#include "system.h"

namespace {

using namespace fleet;

// Descriptors beside one per pad and the HTTP server's: standard streams, the loops' own, name
// lookup, the ledger.
constexpr std::uint64_t kSpareDescriptors = 64;

// The options of the command line, JOB_COMPLETION_INDEX picking the shard of an indexed job.
FleetOptions optionsOf(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto jobIndex = platform::environmentVariable("JOB_COMPLETION_INDEX");
    auto parsed = parseCommandLine(
        arguments, jobIndex ? std::optional<std::string_view>(*jobIndex) : std::nullopt);
    if (auto* error = std::get_if<CommandLineError>(&parsed)) badCommandLine(error->text);
    return std::get<FleetOptions>(parsed);
}

// Raises the open files' limit to what the fleet needs, or refuses to start below it.
void checkDescriptorLimit(const Fleet& fleet) {
    // The HTTP server's connections and its listening socket have descriptors of their own,
    // so that no number of HTTP clients can keep a pad from reconnecting.
    const std::uint64_t forHttp = fleet.options.http ? HttpServer::kMostConnections + 1 : 0;
    const std::uint64_t needed = fleet.block.count + forHttp + kSpareDescriptors;
    const auto limit = platform::raiseDescriptorLimit(needed);
    if (limit.soft < needed) {
        std::string parts = std::to_string(fleet.block.count) + " for the pads, ";
        if (forHttp != 0) parts += std::to_string(forHttp) + " for the HTTP server, ";
        refuse("the fleet needs " + std::to_string(needed) + " open files (" + parts +
                   std::to_string(kSpareDescriptors) +
                   " for the rest); this process may have at most " + std::to_string(limit.hard),
               2);
    }
}

void openLedger(Fleet& fleet) {
    if (!fleet.options.ledger) return;
    auto opened = LedgerFile::open(*fleet.options.ledger);
    if (auto* error = std::get_if<std::string>(&opened)) refuse(*error, 2);
    fleet.ledger = std::move(std::get<std::unique_ptr<LedgerFile>>(opened));
}

// The loops' settings beside the route and TLS: the source addresses, the ramp shared among
// `loopCount` loops, the pads' periods and credentials, the ledger and the run's recorder.
void completeLoopSettings(Fleet& fleet, LoopSettings& settings, std::uint32_t loopCount) {
    Route& route = settings.route;
    route.sources =
        sourceAddresses(fleet.options.sources, route.proxy ? route.proxy->proxy : route.broker);
    settings.rampPerSecond = static_cast<double>(fleet.options.ramp) / loopCount;
    settings.pad.minutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(60.0 / fleet.options.timeScale));
    settings.pad.tenMinutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(600.0 / fleet.options.timeScale));
    settings.pad.keepAlive = fleet.options.keepAlive;
    settings.pad.audited = fleet.options.audit;
    if (fleet.options.userName) settings.pad.userName = *fleet.options.userName;
    settings.pad.password = passwordOf(fleet.options);
    settings.ledger = fleet.ledger.get();
    fleet.recorder = std::make_unique<RunRecorder>(loopCount);
    settings.recorder = fleet.recorder.get();
    settings.unixAtZero = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch() -
        std::chrono::steady_clock::now().time_since_epoch());
}

// The loops, each with a contiguous share of this process's block, and the status line's and
// the scenario's timers on the first.
void makeLoops(Fleet& fleet, LoopSettings settings, const TransportChoice& transports,
               std::uint32_t loopCount) {
    for (std::uint32_t i = 0; i < loopCount; ++i) {
        const auto share = shardBlock(fleet.block.count, i, loopCount);
        const std::uint32_t firstPad = fleet.block.first + share.first;
        fleet.transports.push_back(transports.forPads(firstPad, share.count));
        settings.transports = fleet.transports.back().get();
        fleet.loops.push_back(
            std::make_unique<Loop>(settings, firstPad, share.count, fleet.options.firstId));
        fleet.keepRunning.push_back(asio::make_work_guard(fleet.loops.back()->context()));
    }
    Loop& first = *fleet.loops.front();
    fleet.status.emplace(first.context());
    fleet.scenarioTimer.emplace(first.context());
}

// The first SIGINT or SIGTERM stops the fleet; a second ends the process at once.
void stopOnSignals(Fleet& fleet, asio::signal_set& signals) {
    signals.async_wait([&fleet, &signals](const asio::error_code& code, int signal) {
        if (code) return;
        if (fleet.stopping) std::_Exit(128 + signal);
        stopOnSignals(fleet, signals);
        stopFleet(fleet);
    });
}

// Sets the loops going, then what goes beside them: the HTTP server, if asked for, which
// serves until the process ends, the status line and the scenario.
std::unique_ptr<HttpServer> startRun(Fleet& fleet, FleetRuntime& runtime,
                                     const std::shared_ptr<const Scenario>& scenario) {
    fleet.start = std::chrono::steady_clock::now();
    for (auto& loop : fleet.loops) asio::post(loop->context(), [&loop] { loop->start(); });
    // Served only now: a command from the API reaches each loop after its start, in order.
    std::unique_ptr<HttpServer> server;
    if (fleet.options.http) server = serveHttp(fleet.options, runtime);
    showStatus(fleet, *fleet.status, platform::standardErrorIsTerminal());
    if (scenario) runScenario(fleet, scenario, 0, fleet.start);
    return server;
}

// Runs each loop on a thread of its own, the first on this one, until all have ended, with
// the steering from standard input beside.
void runToEnd(Fleet& fleet) {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < fleet.loops.size(); ++i) {
        threads.emplace_back([&fleet, i] {
            platform::nameThisThread(("excute-loop-" + std::to_string(i)).c_str());
            fleet.loops[i]->context().run();
        });
    }
    for (std::size_t k = 0; k < fleet.auditors.size(); ++k) {
        threads.emplace_back([&fleet, k] {
            platform::nameThisThread(
                (k == 0 ? std::string("excute-audit") : "excute-audit-" + std::to_string(k))
                    .c_str());
            fleet.auditors[k]->context().run();
        });
    }
    // Standard input may never end and no read of it can be called off, so its reader is left
    // behind at the end.
    std::thread(steer, std::ref(fleet)).detach();
    fleet.loops.front()->context().run();
    for (auto& thread : threads) thread.join();
}

// Tells the summary and writes the report, if asked for; the exit status.
int finishRun(const Fleet& fleet) {
    if (platform::standardErrorIsTerminal()) std::fputc('\n', stderr);
    RunLatencies latencies;
    for (const auto& loop : fleet.loops) latencies.add(*loop);
    const SummaryFigures figures = summaryFiguresOf(fleet, latencies);
    const SummaryLines summary = summaryLinesOf(figures);
    for (const auto& [label, figure] : summary) say(label + ": " + figure);
    const bool reported = !fleet.options.report || writeReport(fleet, summary);
    // A drill that lost a report fails, so that a pipeline can gate on it.
    auto settled = [&](Outcome outcome) {
        return figures.settled[static_cast<std::size_t>(outcome)];
    };
    const bool lostReports = settled(Outcome::Failed) + settled(Outcome::UnacknowledgedAtStop) +
                                 settled(Outcome::AckedNeverDelivered) >
                             0;
    return lostReports || !reported ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Fleet fleet;
    fleet.options = optionsOf(argc, argv);
    if (fleet.options.help || fleet.options.version) {
        std::fputs((fleet.options.help ? usageText() : versionText()).c_str(), stdout);
        return 0;
    }
    fleet.block = fleet.options.block();
    fleet.options.httpToken = httpTokenOf(fleet.options);
    const std::shared_ptr<const Scenario> scenario = loadScenario(fleet.options);
    checkDescriptorLimit(fleet);
    platform::ignoreBrokenPipe();
    openLedger(fleet);

    LoopSettings settings;
    routeToBroker(fleet.options, settings);
    const TransportChoice transports = transportsOf(fleet);
    const std::uint32_t loopCount = std::min(fleet.options.threads, fleet.block.count);
    completeLoopSettings(fleet, settings, loopCount);
    makeLoops(fleet, settings, transports, loopCount);
    if (fleet.options.audit) makeAuditors(fleet, settings.route, transports);

    // What runs beside the loops lives until the process ends.
    asio::signal_set signals(fleet.loops.front()->context(), SIGINT, SIGTERM);
    stopOnSignals(fleet, signals);
    fleet.startedAt = wallClockNow();
    FleetRuntime runtime(fleet);
    std::unique_ptr<HttpServer> server;
    if (!fleet.auditors.empty()) {
        // The pads connect only once the audit would receive their first report.
        startAudit(fleet, [&] {
            asio::post(fleet.loops.front()->context(), [&] {
                if (!fleet.stopping) server = startRun(fleet, runtime, scenario);
            });
        });
    } else {
        server = startRun(fleet, runtime, scenario);
    }
    runToEnd(fleet);
    // The loops have handed over their last lines; they are written before the process ends.
    if (fleet.ledger) fleet.ledger->close();
    // The steering reader may still be blocked in a read: end without waiting for it.
    std::_Exit(finishRun(fleet));
}
