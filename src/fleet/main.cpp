// excute-fleet: many pads in one process, each one on the wire as one excute.
#include <asio.hpp>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "control.h"
#include "dashboard_page.h"
#include "http_server.h"
#include "pad/console_line.h"
#include "run_recorder.h"
#include "run_report.h"
#include "scenario.h"
#include "device_ids.h"
#include "fleet_options.h"
#include "fleet_support.h"
#include "loop.h"
#include "proxy.h"
#include "system.h"
#include "tls.h"

namespace {

using namespace fleet;

// Descriptors beside one per pad and the HTTP server's: standard streams, the loops' own, name
// lookup, the ledger.
constexpr std::uint64_t kSpareDescriptors = 64;

// Said at the start and in the summary, so that no run against a broker whose certificate
// was never checked passes for one that was.
constexpr char kInsecureText[] =
    "--insecure: the broker's certificate and name are not checked (for test brokers only)";

std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void refuse(const std::string& text, int status) {
    std::fprintf(stderr, "excute-fleet: %s\n", text.c_str());
    std::exit(status);
}

[[noreturn]] void badCommandLine(const std::string& text) {
    std::fprintf(stderr, "excute-fleet: %s\n%s", text.c_str(), usageText().c_str());
    std::exit(2);
}

std::string wallClockNow() {
    return rfc3339(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

std::string milliseconds(std::uint64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000);
    return text;
}

// Connection tries of the whole fleet, by TryCause.
std::array<std::int64_t, kTryCauses> triesByCause(const Fleet& fleet) {
    std::array<std::int64_t, kTryCauses> tries{};
    for (std::size_t cause = 0; cause < tries.size(); ++cause) {
        tries[cause] = fleet.sum([&](PadStats& s) {
            return static_cast<std::int64_t>(s.tries[cause].load(std::memory_order_relaxed));
        });
    }
    return tries;
}

// "certificate not trusted<separator>12, timed out<separator>3": the causes of `tries` that are
// not connections, those without a try left out.
std::string failedTriesText(const std::array<std::int64_t, kTryCauses>& tries,
                            std::string_view separator) {
    std::string text;
    for (std::size_t cause = 0; cause < tries.size(); ++cause) {
        if (tries[cause] == 0 || static_cast<TryCause>(cause) == TryCause::Connected) continue;
        if (!text.empty()) text += ", ";
        text.append(tryCauseText(static_cast<TryCause>(cause)));
        text.append(separator).append(std::to_string(tries[cause]));
    }
    return text;
}

std::string statusLine(Fleet& fleet) {
    auto load = [](const auto& value) {
        return static_cast<std::int64_t>(value.load(std::memory_order_relaxed));
    };
    const auto online = fleet.sum([&](PadStats& s) { return load(s.online); });
    const auto reconnecting = fleet.sum([&](PadStats& s) { return load(s.reconnecting); });
    const auto acknowledged = fleet.sum([&](PadStats& s) {
        std::int64_t sum = 0;
        for (const auto& counter : s.acknowledged) sum += load(counter);
        return sum;
    });
    const auto inFlight = fleet.sum([&](PadStats& s) { return load(s.unacknowledged); });
    std::string line = "online " + std::to_string(online) + "/" +
                       std::to_string(fleet.block.count) + ", reconnecting " +
                       std::to_string(reconnecting) + ", acknowledged " +
                       std::to_string(acknowledged) + ", in flight " + std::to_string(inFlight) +
                       ", switched off " +
                       std::to_string(fleet.sum([&](PadStats& s) { return load(s.switchedOff); }));
    // Why tries fail, as long as they do: those that ended since the line before.
    const auto tries = triesByCause(fleet);
    std::array<std::int64_t, kTryCauses> latest{};
    for (std::size_t cause = 0; cause < tries.size(); ++cause) {
        latest[cause] = tries[cause] - fleet.triesAtLastStatus[cause];
    }
    fleet.triesAtLastStatus = tries;
    const std::string failing = failedTriesText(latest, " ");
    if (!failing.empty()) line += ", tries failing: " + failing;
    return line;
}

// Every second while pads have yet to connect, every ten seconds after; redrawn in place on
// a terminal.
void showStatus(Fleet& fleet, asio::steady_timer& timer, bool terminal) {
    const auto online =
        fleet.sum([](PadStats& s) { return s.online.load(std::memory_order_relaxed); });
    const auto reconnecting =
        fleet.sum([](PadStats& s) { return s.reconnecting.load(std::memory_order_relaxed); });
    const auto switchedOff =
        fleet.sum([](PadStats& s) { return s.switchedOff.load(std::memory_order_relaxed); });
    const bool connecting =
        online + reconnecting + switchedOff < static_cast<std::int64_t>(fleet.block.count);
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

// Counts over every loop, a counter of PadStats at a time.
template <typename Read>
std::int64_t total(const Fleet& fleet, Read read) {
    return fleet.sum([&](PadStats& s) { return static_cast<std::int64_t>(read(s).load()); });
}

std::int64_t settled(const Fleet& fleet, Outcome outcome) {
    return total(
        fleet, [outcome](PadStats & s) -> auto& {
            return s.settled[static_cast<std::size_t>(outcome)];
        });
}

// The summary of the run: a label and its figure a line.
std::vector<std::pair<std::string, std::string>> summaryOf(const Fleet& fleet) {
    LatencyHistogram latency;
    for (const auto& loop : fleet.loops) latency.merge(loop->stats().latency);
    auto byKind = [&](auto member) {
        std::int64_t all = 0;
        std::string kinds;
        static constexpr const char* kNames[] = {"data type 0", "data type 1", "data type 2",
                                                 "online"};
        for (int kind = 0; kind < kReportKinds; ++kind) {
            const auto count = total(
                fleet, [&](PadStats & s) -> auto& {
                    return (s.*member)[static_cast<std::size_t>(kind)];
                });
            all += count;
            kinds +=
                std::string(kind == 0 ? "" : ", ") + kNames[kind] + ": " + std::to_string(count);
        }
        return std::to_string(all) + " (" + kinds + ")";
    };
    std::vector<std::pair<std::string, std::string>> lines{
        {"pads", std::to_string(fleet.block.count)},
        {"reconnections", std::to_string(total(
                              fleet, [](PadStats & s) -> auto& { return s.reconnections; }))},
        {"reports published", byKind(&PadStats::published)},
        {"acknowledged", byKind(&PadStats::acknowledged)},
    };
    for (int outcome = 0; outcome < kOutcomes; ++outcome) {
        const auto which = static_cast<Outcome>(outcome);
        lines.emplace_back(outcomeText(which), std::to_string(settled(fleet, which)));
    }
    const auto tries = triesByCause(fleet);
    std::string triesText =
        std::to_string(std::accumulate(tries.begin(), tries.end(), std::int64_t{0})) +
        " (connected: " + std::to_string(tries[static_cast<std::size_t>(TryCause::Connected)]);
    const std::string failed = failedTriesText(tries, ": ");
    if (!failed.empty()) triesText += ", " + failed;
    lines.emplace_back("connection tries", triesText + ")");
    if (fleet.options.insecure) lines.emplace_back("tls", kInsecureText);
    lines.emplace_back("PUBACK latency", "median " + milliseconds(latency.percentile(0.5)) +
                                             ", 99th percentile " +
                                             milliseconds(latency.percentile(0.99)) + ", max " +
                                             milliseconds(latency.max()));
    return lines;
}

// Writes the run report; false when it cannot.
bool writeReport(const Fleet& fleet, const std::string& startedAt,
                 const std::vector<std::pair<std::string, std::string>>& summary) {
    RunReportData data;
    data.title = "excute-fleet: " + std::to_string(fleet.block.count) + " pads against " +
                 mqtt::joinHostPort(fleet.options.host, std::to_string(fleet.options.port));
    data.startedAt = startedAt;
    data.endedAt = wallClockNow();
    data.pads = fleet.block.count;
    data.summary = summary;
    data.seconds = fleet.recorder->seconds();
    data.marks = fleet.recorder->marks();
    std::ofstream file(*fleet.options.report, std::ios::binary | std::ios::trunc);
    file << renderRunReport(data);
    file.close();
    if (file) return true;
    std::fprintf(stderr, "excute-fleet: cannot write the report %s\n",
                 fleet.options.report->c_str());
    return false;
}

// Reads commands until standard input ends; the fleet goes on after that.
void steer(Fleet& fleet) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto parsed = parseCommand(line, fleet.options.pads);
        if (auto* error = std::get_if<CommandError>(&parsed)) {
            say(error->text);
            continue;
        }
        const Command& command = std::get<Command>(parsed);
        if (!std::holds_alternative<Blank>(command)) {
            execute(fleet, command, std::string(pad::trimWhiteSpace(line)), say);
        }
    }
}

Scenario loadScenario(const std::string& path, std::uint32_t fleetSize) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file) refuse("cannot read the scenario " + path, 2);
    auto parsed = parseScenario(path, contents.str(), fleetSize);
    if (auto* error = std::get_if<ScenarioError>(&parsed)) refuse(error->text, 2);
    return std::get<Scenario>(std::move(parsed));
}

// Carries out the scenario's steps from `next` on, each at its time after `start`.
void runScenario(Fleet& fleet, std::shared_ptr<const Scenario> scenario, std::size_t next,
                 std::chrono::steady_clock::time_point start) {
    if (next == scenario->steps.size()) return;
    fleet.scenarioTimer->expires_at(mqtt::steadyInstant(
        mqtt::laterBy(std::chrono::duration_cast<mqtt::Time>(start.time_since_epoch()),
                      scenario->steps[next].at)));
    fleet.scenarioTimer->async_wait([&fleet, scenario, next, start](const asio::error_code& code) {
        if (code) return;
        const ScenarioStep& step = scenario->steps[next];
        execute(fleet, step.command, step.text,
                [at = durationText(step.at)](const std::string& answer) {
                    say("[" + at + "] " + answer);
                });
        runScenario(fleet, scenario, next + 1, start);
    });
}

// The local addresses the connections are bound to, each checked by binding to it: an
// address of another family or of no local interface would fail every try of its pads.
std::vector<asio::ip::address> sourceAddresses(const std::vector<std::string>& texts,
                                               const asio::ip::tcp::endpoint& target) {
    std::vector<asio::ip::address> sources;
    asio::io_context probing;
    for (const auto& text : texts) {
        asio::error_code failed;
        const auto address = asio::ip::make_address(text, failed);
        if (failed) badCommandLine("--source \"" + text + "\": not an IP address");
        if (address.is_v4() != target.address().is_v4()) {
            refuse("--source " + text + ": not of the family of " + target.address().to_string(),
                   2);
        }
        asio::ip::tcp::socket probe(probing);
        probe.open(target.protocol(), failed);
        if (!failed) probe.bind(asio::ip::tcp::endpoint(address, 0), failed);
        if (failed) refuse("--source " + text + ": cannot bind to it: " + failed.message(), 2);
        sources.push_back(address);
    }
    return sources;
}

// A secret's file: its first line, without the line end. Secrets are short: a longer first
// line, or a file without end such as /dev/zero, is refused rather than read whole.
std::string firstLineOf(const std::string& path, const std::string& what) {
    constexpr std::size_t kLongestLine = 4096;
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("cannot read the " + what + " " + path, 2);
    std::string line;
    for (char c; line.size() <= kLongestLine && file.get(c) && c != '\n';) line += c;
    if (file.bad()) refuse("cannot read the " + what + " " + path, 2);
    if (line.size() > kLongestLine) {
        refuse("the " + what + " " + path + ": its first line is over " +
                   std::to_string(kLongestLine) + " bytes",
               2);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The pads' password: the first line of --password-file, or EXCUTE_FLEET_PASSWORD.
std::string passwordOf(const FleetOptions& options) {
    const std::optional<std::string> password =
        options.passwordFile ? firstLineOf(*options.passwordFile, "password file")
                             : platform::environmentVariable("EXCUTE_FLEET_PASSWORD");
    if (!password || password->empty()) return {};
    // MQTT allows no password without a user name.
    if (!options.userName) refuse("a password needs --username", 2);
    return *password;
}

// The client certificates: --cert's for every pad, or one of --cert-dir for each pad of this
// process, every file checked before anything connects.
std::vector<ClientIdentity> padIdentities(const FleetOptions& options, PadBlock block) {
    auto load = [](const std::string& certificateFile, const std::string& keyFile) {
        auto loaded = loadIdentity(certificateFile, keyFile);
        if (auto* error = std::get_if<std::string>(&loaded)) refuse(*error, 2);
        return std::get<ClientIdentity>(std::move(loaded));
    };
    std::vector<ClientIdentity> identities;
    if (options.certFile) identities.push_back(load(*options.certFile, *options.keyFile));
    if (!options.certDir) return identities;
    identities.reserve(block.count);
    const std::filesystem::path directory(*options.certDir);
    for (std::uint32_t pad = block.first; pad < block.first + block.count; ++pad) {
        const std::string id = deviceIdText(options.firstId + pad);
        identities.push_back(
            load((directory / (id + ".crt")).string(), (directory / (id + ".key")).string()));
    }
    return identities;
}

// The HTTP server's token: the first line of --http-token-file, --http-token, or
// EXCUTE_FLEET_TOKEN; none when none is given.
std::optional<std::string> httpTokenOf(const FleetOptions& options) {
    std::optional<std::string> token = options.httpToken;
    if (token) {
        std::fprintf(stderr,
                     "excute-fleet: --http-token: every user of this machine can read the token "
                     "(ps); give it with --http-token-file or EXCUTE_FLEET_TOKEN\n");
    } else if (options.httpTokenFile) {
        token = firstLineOf(*options.httpTokenFile, "token file");
        if (token->empty()) refuse("--http-token-file " + *options.httpTokenFile + ": empty", 2);
    } else {
        token = platform::environmentVariable("EXCUTE_FLEET_TOKEN");
        if (token && token->empty()) refuse("EXCUTE_FLEET_TOKEN: must not be empty", 2);
    }
    return token;
}

// Where the HTTP server listens, for the Host values it answers to.
ListenScope scopeOf(const HttpEndpoint& endpoint) {
    asio::error_code invalid;
    const auto address = asio::ip::make_address(endpoint.host, invalid);
    if (invalid)
        return endpoint.host == "localhost" ? ListenScope::Loopback : ListenScope::OneAddress;
    if (address.is_loopback()) return ListenScope::Loopback;
    return address.is_unspecified() ? ListenScope::EveryAddress : ListenScope::OneAddress;
}

// Serves the dashboard, the metrics and the API; refuses an address beyond loopback without a
// token, as the fleet would otherwise be steerable by anyone who reaches it.
std::unique_ptr<HttpServer> serveHttp(const FleetOptions& options, FleetControl& fleet) {
    const HttpEndpoint& endpoint = *options.http;
    const ListenScope scope = scopeOf(endpoint);
    if (scope != ListenScope::Loopback && !options.httpToken) {
        refuse("--http " + endpoint.host +
                   ": an address other than loopback needs --http-token or EXCUTE_FLEET_TOKEN",
               2);
    }
    HttpApiSettings settings;
    settings.token = options.httpToken;
    settings.page = dashboardPage();
    auto started = HttpServer::start(endpoint, scope, fleet, settings);
    if (auto* error = std::get_if<std::string>(&started)) refuse(*error, 1);
    auto server = std::move(std::get<std::unique_ptr<HttpServer>>(started));
    std::fprintf(stderr, "dashboard, metrics and API at http://%s/\n",
                 mqtt::joinHostPort(endpoint.host, std::to_string(server->port())).c_str());
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto jobIndex = platform::environmentVariable("JOB_COMPLETION_INDEX");
    auto parsed = parseCommandLine(
        arguments, jobIndex ? std::optional<std::string_view>(*jobIndex) : std::nullopt);
    if (auto* error = std::get_if<CommandLineError>(&parsed)) badCommandLine(error->text);
    Fleet fleet;
    fleet.options = std::get<FleetOptions>(parsed);
    if (fleet.options.help || fleet.options.version) {
        std::fputs((fleet.options.help ? usageText() : versionText()).c_str(), stdout);
        return 0;
    }
    fleet.block = fleet.options.block();
    fleet.options.httpToken = httpTokenOf(fleet.options);
    // Checked whole before anything connects.
    std::shared_ptr<const Scenario> scenario;
    if (fleet.options.scenario) {
        scenario =
            std::make_shared<Scenario>(loadScenario(*fleet.options.scenario, fleet.options.pads));
    }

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
    platform::ignoreBrokenPipe();
    if (fleet.options.ledger) {
        auto opened = LedgerFile::open(*fleet.options.ledger);
        if (auto* error = std::get_if<std::string>(&opened)) refuse(*error, 2);
        fleet.ledger = std::move(std::get<std::unique_ptr<LedgerFile>>(opened));
    }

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
    // One TLS context for every pad of every loop.
    std::unique_ptr<asio::ssl::context> tls;
    if (fleet.options.tls) {
        auto made =
            clientContext(fleet.options.host, {fleet.options.caFile, fleet.options.insecure});
        if (auto* error = std::get_if<std::string>(&made)) refuse(*error, 2);
        tls = std::move(std::get<std::unique_ptr<asio::ssl::context>>(made));
        settings.tls = tls.get();
        settings.serverName = serverNameOf(fleet.options.host);
        if (fleet.options.insecure) std::fprintf(stderr, "excute-fleet: %s\n", kInsecureText);
    }
    const std::vector<ClientIdentity> identities = padIdentities(fleet.options, fleet.block);
    if (fleet.options.certFile) {
        useIdentity(*tls, identities.front());
    } else if (fleet.options.certDir) {
        settings.identities = &identities;
        settings.identitiesFrom = fleet.block.first;
    }
    settings.sources = sourceAddresses(fleet.options.sources,
                                       settings.proxy ? settings.proxy->proxy : settings.broker);
    const std::uint32_t loopCount = std::min(fleet.options.threads, fleet.block.count);
    settings.rampPerSecond = static_cast<double>(fleet.options.ramp) / loopCount;
    settings.pad.minutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(60.0 / fleet.options.timeScale));
    settings.pad.tenMinutePeriod = std::chrono::duration_cast<mqtt::Duration>(
        std::chrono::duration<double>(600.0 / fleet.options.timeScale));
    settings.pad.keepAlive = fleet.options.keepAlive;
    if (fleet.options.userName) settings.pad.userName = *fleet.options.userName;
    settings.pad.password = passwordOf(fleet.options);
    settings.ledger = fleet.ledger.get();
    fleet.recorder = std::make_unique<RunRecorder>(loopCount);
    settings.recorder = fleet.recorder.get();
    settings.unixAtZero = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch() -
        std::chrono::steady_clock::now().time_since_epoch());
    for (std::uint32_t i = 0; i < loopCount; ++i) {
        // Contiguous shares of this process's block.
        const auto share = shardBlock(fleet.block.count, i, loopCount);
        fleet.loops.push_back(std::make_unique<Loop>(settings, fleet.block.first + share.first,
                                                     share.count, fleet.options.firstId));
        fleet.keepRunning.push_back(asio::make_work_guard(fleet.loops.back()->context()));
    }

    Loop& first = *fleet.loops.front();
    fleet.status.emplace(first.context());
    fleet.scenarioTimer.emplace(first.context());
    asio::signal_set signals(first.context(), SIGINT, SIGTERM);
    std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& code,
                                                                     int signal) {
        if (code) return;
        if (fleet.stopping) std::_Exit(128 + signal);  // a second signal: at once
        signals.async_wait(onSignal);
        stopFleet(fleet);
    };
    signals.async_wait(onSignal);

    const std::string startedAt = wallClockNow();
    fleet.start = std::chrono::steady_clock::now();
    for (auto& loop : fleet.loops) asio::post(loop->context(), [&loop] { loop->start(); });
    // Served only now: a command from the API reaches each loop after its start, in order.
    FleetRuntime runtime(fleet);
    std::unique_ptr<HttpServer> server;
    if (fleet.options.http) server = serveHttp(fleet.options, runtime);
    showStatus(fleet, *fleet.status, platform::standardErrorIsTerminal());
    if (scenario) runScenario(fleet, scenario, 0, fleet.start);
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
    const auto summary = summaryOf(fleet);
    for (const auto& [label, figure] : summary) say(label + ": " + figure);
    const bool reported = !fleet.options.report || writeReport(fleet, startedAt, summary);
    // A drill that lost a report fails, so that a pipeline can gate on it.
    const bool lostReports =
        settled(fleet, Outcome::Failed) + settled(fleet, Outcome::UnacknowledgedAtStop) > 0;
    // The steering reader may still be blocked in a read: end without waiting for it.
    std::_Exit(lostReports || !reported ? 1 : 0);
}
