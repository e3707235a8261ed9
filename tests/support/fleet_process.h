// excute-fleet run as a child process by the tests, and what they read from its summary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testsupport {

// Generous bound for anything that should happen promptly.
inline constexpr std::chrono::seconds kFleetBound{60};

// excute-fleet with `options` against `broker`, its standard input a pipe.
std::unique_ptr<Process> startFleet(const std::string& broker, std::vector<std::string> options,
                                    std::vector<std::string> environment = {});

// SIGINT, then the summary; the exit status must be `expectedExit`.
std::string stopAndSummarize(Process& fleet, int expectedExit = 0);

// The port of the fleet's HTTP server, from the line it prints once it listens; 0 when no
// such line comes within the bound.
std::uint16_t waitForHttpPort(Process& fleet);

// Reads "name: N" from the summary; 0 when it is not there.
std::uint64_t summaryCount(const std::string& summary, const std::string& name);

// The records of the ledger at `path` in the order written, only those of `kind` ("try",
// "lost", "report") when given. A line still being written is left out, so that a running
// fleet's ledger can be read.
std::vector<nlohmann::json> readLedger(const std::filesystem::path& path,
                                       std::optional<std::string_view> kind = std::nullopt);

// The tries of the ledger at `path` that connected.
std::size_t connectedTries(const std::filesystem::path& path);

// Checks `done` until it holds or `bound` has passed: true when it held. For what gives no event
// to wait on but its next reading, as a ledger written once a second or /proc.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kFleetBound);

// The connections of this machine to address:port (IPv4) that are established, counted at
// their connecting end; from /proc/net/tcp.
std::size_t establishedConnectionsTo(const std::string& address, std::uint16_t port);

// Seconds since the Unix epoch of a ledger's time (RFC 3339, UTC, with microseconds).
double secondsOf(const std::string& text);

// While the fleet's pads keep failing their tries: waits until the ledger shows a try begun 3 s
// after the first and expects the processor time the fleet has used to be a small share of the
// time since that first try. Pads that retry on their back-off series do not spin.
void expectQuietRetries(Process& fleet, const std::filesystem::path& ledger);

}  // namespace testsupport
