// excute-fleet: many pads in one process, each one on the wire as one excute.
#include <asio.hpp>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "device_ids.h"
#include "fleet_options.h"
#include "fleet_support.h"
#include "loop.h"
#include "proxy.h"
#include "system.h"

namespace {

using namespace fleet;

// Descriptors beside one per pad: standard streams, the loops' own, name lookup.
constexpr std::uint64_t kSpareDescriptors = 64;
constexpr auto kDrain = std::chrono::seconds(5);

std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void refuse(const std::string& text, int status) {
    std::fprintf(stderr, "excute-fleet: %s\n", text.c_str());
    if (status == 2) std::fputs(usageText().c_str(), stderr);
    std::exit(status);
}

std::string milliseconds(std::uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000);
    return text;
}

struct Fleet {
    FleetOptions options;
    PadBlock block;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

    template <typename Read>
    std::int64_t sum(Read read) const {
        std::int64_t total = 0;
        for (const auto& loop : loops) total += read(loop->stats());
        return total;
    }
};

std::string statusLine(const Fleet& fleet) {
    auto load = [](const auto& value) {
        return static_cast<std::int64_t>(value.load(std::memory_order_relaxed));
    };
    const auto online = fleet.sum([&](PadStats& s) { return load(s.online); });
    const auto reconnecting = fleet.sum([&](PadStats& s) { return load(s.reconnecting); });
    const auto acknowledged = fleet.sum([&](PadStats& s) { return load(s.acknowledged); });
    const auto inFlight = fleet.sum([&](PadStats& s) { return load(s.unacknowledged); });
    return "online " + std::to_string(online) + "/" + std::to_string(fleet.block.count) +
           ", reconnecting " + std::to_string(reconnecting) + ", acknowledged " +
           std::to_string(acknowledged) + ", in flight " + std::to_string(inFlight);
}

// Every second while pads have yet to connect, every ten seconds after; redrawn in place on
// a terminal.
void showStatus(Fleet& fleet, asio::steady_timer& timer, bool terminal) {
    const auto online =
        fleet.sum([](PadStats& s) { return s.online.load(std::memory_order_relaxed); });
    const auto reconnecting =
        fleet.sum([](PadStats& s) { return s.reconnecting.load(std::memory_order_relaxed); });
    const bool connecting = online + reconnecting < static_cast<std::int64_t>(fleet.block.count);
    timer.expires_after(connecting ? std::chrono::seconds(1) : std::chrono::seconds(10));
    timer.async_wait([&fleet, &timer, terminal](const asio::error_code& code) {
        if (code) return;
        const std::string line = statusLine(fleet);
        if (terminal) {
            std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        showStatus(fleet, timer, terminal);
    });
}

void printSummary(const Fleet& fleet, std::uint64_t unacknowledged) {
    auto total = [&fleet](auto read) {
        return std::to_string(
            fleet.sum([&](PadStats& s) { return static_cast<std::int64_t>(read(s).load()); }));
    };
    LatencyHistogram latency;
    for (const auto& loop : fleet.loops) latency.merge(loop->stats().latency);
    auto published = [&](ReportKind kind) {
        return total([kind](PadStats & s) -> auto& {
            return s.published[static_cast<std::size_t>(kind)];
        });
    };
    const auto all = fleet.sum([](PadStats& s) {
        std::int64_t sum = 0;
        for (auto& counter : s.published) sum += static_cast<std::int64_t>(counter.load());
        return sum;
    });
    say("pads: " + std::to_string(fleet.block.count));
    say("reconnections: " + total([](PadStats & s) -> auto& { return s.reconnections; }));
    say("reports published: " + std::to_string(all) + " (data type 0: " +
        published(ReportKind::Console) + ", data type 1: " + published(ReportKind::Minute) +
        ", data type 2: " + published(ReportKind::TenMinute) +
        ", online: " + published(ReportKind::Online) + ")");
    say("acknowledged: " + total([](PadStats & s) -> auto& { return s.acknowledged; }));
    say("failed: " + total([](PadStats & s) -> auto& { return s.failed; }));
    say("unacknowledged at stop: " + std::to_string(unacknowledged));
    say("PUBACK latency: median " + milliseconds(latency.percentile(0.5)) + ", 99th percentile " +
        milliseconds(latency.percentile(0.99)) + ", max " + milliseconds(latency.max()));
}

// Reads steering lines until standard input ends; the fleet goes on after that.
void steer(Fleet& fleet) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto parsed = parseCommand(line, fleet.options.pads);
        if (auto* error = std::get_if<CommandError>(&parsed)) {
            say(error->text);
            continue;
        }
        const auto* command = std::get_if<SwitchMode>(&std::get<Command>(parsed));
        if (!command) continue;
        std::uint32_t switched = 0;
        for (auto& loop : fleet.loops) {
            std::promise<std::uint32_t> answer;
            auto result = answer.get_future();
            asio::post(loop->context(), [&loop, &answer, command] {
                answer.set_value(loop->switchMode(command->pads, command->mode));
            });
            switched += result.get();
        }
        say("Switched " + std::to_string(switched) +
            " pads to Mode: " + std::to_string(command->mode));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto jobIndex = platform::environmentVariable("JOB_COMPLETION_INDEX");
    auto parsed = parseCommandLine(
        arguments, jobIndex ? std::optional<std::string_view>(*jobIndex) : std::nullopt);
    if (auto* error = std::get_if<CommandLineError>(&parsed)) refuse(error->text, 2);
    Fleet fleet;
    fleet.options = std::get<FleetOptions>(parsed);
    if (fleet.options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    fleet.block = fleet.options.block();

    const std::uint64_t needed = fleet.block.count + kSpareDescriptors;
    const auto limit = platform::raiseDescriptorLimit(needed);
    if (limit.soft < needed) {
        refuse(std::to_string(fleet.block.count) + " pads need " + std::to_string(needed) +
                   " open files; this process may have at most " + std::to_string(limit.hard),
               2);
    }
    platform::ignoreBrokenPipe();

    // The route is the one excute takes: all_proxy (and the bypass list) decide. Names are
    // looked up once for the whole fleet: the proxy's, or the broker's on the direct route;
    // through the proxy the broker's name goes to the proxy, as excute sends it.
    mqtt::ProxyRoute route(mqtt::readEnvironment);
    const auto choice = route.choose(fleet.options.host);
    const auto* socks5 = std::get_if<mqtt::ProxyRoute::Socks5>(&choice);
    const std::string lookupHost = socks5 ? socks5->host : fleet.options.host;
    const std::string lookupPort = socks5 ? socks5->port : std::to_string(fleet.options.port);
    asio::io_context lookup;
    asio::ip::tcp::resolver resolver(lookup);
    std::optional<asio::ip::tcp::endpoint> found;
    asio::error_code lookupError;
    resolver.async_resolve(
        lookupHost, lookupPort,
        [&](const asio::error_code& code, asio::ip::tcp::resolver::results_type results) {
            lookupError = code;
            if (!code && !results.empty()) found = results.begin()->endpoint();
        });
    lookup.run();
    if (!found) refuse("cannot look up " + lookupHost + ": " + lookupError.message(), 1);

    LoopSettings settings;
    if (socks5) {
        settings.proxy =
            ProxyHop{*found, mqtt::joinHostPort(socks5->host, socks5->port), socks5->credentials,
                     fleet.options.host, std::to_string(fleet.options.port)};
    } else {
        settings.broker = *found;
    }
    const std::uint32_t loopCount = std::min(fleet.options.threads, fleet.block.count);
    settings.rampPerSecond = static_cast<double>(fleet.options.ramp) / loopCount;
    settings.pad.minutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(60.0 / fleet.options.timeScale));
    settings.pad.tenMinutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(600.0 / fleet.options.timeScale));
    for (std::uint32_t i = 0; i < loopCount; ++i) {
        // Contiguous shares of this process's block.
        const auto share = shardBlock(fleet.block.count, i, loopCount);
        fleet.loops.push_back(std::make_unique<Loop>(settings, fleet.block.first + share.first,
                                                     share.count, fleet.options.firstId));
        fleet.keepRunning.push_back(asio::make_work_guard(fleet.loops.back()->context()));
    }

    Loop& first = *fleet.loops.front();
    asio::signal_set signals(first.context(), SIGINT, SIGTERM);
    asio::steady_timer status(first.context());
    std::atomic<std::uint32_t> stopping{0};
    std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& code,
                                                                     int signal) {
        if (code) return;
        if (stopping.exchange(1) != 0) std::_Exit(128 + signal);  // a second signal: at once
        signals.async_wait(onSignal);
        const auto inFlight = fleet.sum([](PadStats& s) { return s.unacknowledged.load(); });
        std::fprintf(stderr,
                     "%sstopping: %lld reports in flight have up to %lld s for their "
                     "acknowledgement; a second signal ends at once\n",
                     platform::standardErrorIsTerminal() ? "\n" : "",
                     static_cast<long long>(inFlight), static_cast<long long>(kDrain.count()));
        auto remaining = std::make_shared<std::atomic<std::size_t>>(fleet.loops.size());
        for (auto& loop : fleet.loops) {
            asio::post(loop->context(), [&fleet, &loop, remaining, &status] {
                loop->stop(kDrain, [&fleet, remaining, &status] {
                    if (remaining->fetch_sub(1) != 1) return;
                    // The last loop to finish lets them all end.
                    asio::post(fleet.loops.front()->context(), [&fleet, &status] {
                        status.cancel();
                        for (auto& guard : fleet.keepRunning) guard.reset();
                        for (auto& each : fleet.loops) each->context().stop();
                    });
                });
            });
        }
    };
    signals.async_wait(onSignal);

    for (auto& loop : fleet.loops) asio::post(loop->context(), [&loop] { loop->start(); });
    showStatus(fleet, status, platform::standardErrorIsTerminal());
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < fleet.loops.size(); ++i) {
        threads.emplace_back([&fleet, i] { fleet.loops[i]->context().run(); });
    }
    // Standard input may never end and no read of it can be called off, so its reader is left
    // behind at the end.
    std::thread(steer, std::ref(fleet)).detach();
    first.context().run();
    for (auto& thread : threads) thread.join();

    if (platform::standardErrorIsTerminal()) std::fputc('\n', stderr);
    std::uint64_t unacknowledged = 0;
    for (const auto& loop : fleet.loops) unacknowledged += loop->unacknowledgedAtStop();
    printSummary(fleet, unacknowledged);
    std::fflush(stdout);
    // The steering reader may still be blocked in a read: end without waiting for it.
    std::_Exit(0);
}
