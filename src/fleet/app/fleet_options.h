// The command line of excute-fleet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/shards.h"

namespace fleet {

// Where the HTTP server listens: an address as written (an IP literal, IPv6 without its
// brackets, or a name) and a port, 0 for any free one.
struct HttpEndpoint {
    std::string host;
    std::uint16_t port = 0;
};

struct FleetOptions {
    std::string host;
    std::uint32_t pads = 1;  // the whole fleet, over every shard
    std::uint64_t firstId = 0x02B7'E461'0000;
    std::uint32_t shardIndex = 0;
    std::uint32_t shards = 1;
    std::uint16_t port = 1883;
    std::uint32_t ramp = 1000;  // connections opened per second; 0: as fast as the loop can
    double timeScale = 1;       // divides the report periods
    std::uint32_t threads = 1;  // event loops, each with a share of the pads
    std::chrono::seconds keepAlive{60};
    std::optional<std::string> scenario;  // files
    std::optional<std::string> ledger;
    std::optional<std::string> report;
    // Local addresses for the pads' connections, as written; empty: the system's choice.
    std::vector<std::string> sources;
    std::optional<std::string> userName;
    // Where the password is read from; never the password itself, which a command line would
    // show to every user of the machine.
    std::optional<std::string> passwordFile;
    // TLS to the broker, its certificate checked against caFile or the system's trust store.
    bool tls = false;
    std::optional<std::string> caFile;
    // No check of the broker's certificate or name: for test brokers only.
    bool insecure = false;
    // Each pad resumes its last TLS session where the broker lets it.
    bool tlsResume = false;
    // The pads' client certificate and key: one pair for all, or a directory holding
    // <device id>.crt and <device id>.key for each pad.
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    std::optional<std::string> certDir;
    std::optional<HttpEndpoint> http;
    // The HTTP server's bearer token as given on the command line, or where it is read from.
    std::optional<std::string> httpToken;
    std::optional<std::string> httpTokenFile;
    // A subscriber of the fleet's own follows every report through the broker; it signs in
    // as the pads do unless it has a user of its own, whose password is read as theirs is.
    bool audit = false;
    std::optional<std::string> auditUserName;
    std::optional<std::string> auditPasswordFile;
    // How long after the stop an acknowledged report may still reach the subscriber.
    std::chrono::milliseconds auditGrace{5000};
    // Subscriber connections sharing the pads; none: as many as the pads need.
    std::optional<std::uint32_t> auditConnections;
    bool help = false;
    bool version = false;

    // The pads this process runs.
    PadBlock block() const { return shardBlock(pads, shardIndex, shards); }
};

// What is wrong with the command line, naming the option.
struct CommandLineError {
    std::string text;
};

inline constexpr std::uint32_t kMostPads = 1'000'000;

// The arguments after the program name. `jobIndex` is JOB_COMPLETION_INDEX from the
// environment, which with --shards N picks this process's shard.
std::variant<FleetOptions, CommandLineError> parseCommandLine(
    std::span<const std::string> arguments, std::optional<std::string_view> jobIndex);

std::string usageText();
// "excute-fleet 1.0.0" and a line feed: what --version prints.
std::string versionText();

}  // namespace fleet
