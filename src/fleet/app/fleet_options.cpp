/*
 * Reads the command line into FleetOptions, or into the first error found, and holds the usage and
 * version texts. parseCommandLine works in two stages. It first walks the arguments, checking each
 * value by itself and storing it. Once all are known it checks the options against each other,
 * settles the default port, and lets applyShards work out the shard and the size of the fleet.
 * What depends on several options waits in Parsed until then, so options may come in any order.
 * Nothing here opens a file or looks up a name; values naming either are only stored.
 */
#include "app/fleet_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "model/commands.h"
#include "model/device_ids.h"

namespace fleet {
namespace {

// A whole number in [lowest, highest], all of the text.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t lowest,
                                         std::uint64_t highest) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so the check on `at` is what refuses
    // "12x". It takes no leading space or plus sign, and no minus sign for an unsigned type; a
    // number too large for 64 bits comes back as an error, not wrapped round.
    if (text.empty() || error != std::errc{} || at != end || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// A number above 0 and at most `highest`, all of the text; fractions and exponents such as "0.5"
// or "1e3" are taken. from_chars also reads "inf" and "nan", and nan would pass both range
// comparisons, as each is false for it: isfinite is what refuses it.
std::optional<double> positiveNumber(std::string_view text, double highest) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || at != end || !std::isfinite(value) || value <= 0 ||
        value > highest) {
        return std::nullopt;
    }
    return value;
}

// Builds the common form of message for a refused value, for example: --port "0": must be a whole
// number from 1 to 65535.
CommandLineError badValue(std::string_view option, std::string_view value, std::string_view want) {
    return {std::string(option) + " \"" + std::string(value) + "\": " + std::string(want)};
}

// "ADDRESS:PORT", an IPv6 address in brackets.
std::optional<HttpEndpoint> httpEndpoint(std::string_view text) {
    // The last colon parts host and port, as an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // The brackets are dropped, so that "[::1]" is stored as "::1". Without them a host that still
    // has a colon is refused, since in "::1:8080" the port could as well be the address's last
    // group.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    // Port 0 is allowed here, unlike for the broker, and asks for any free port. The host is
    // tested after the brackets are gone, so "[]:80" fails as ":80" does.
    const auto port = wholeNumber(text.substr(colon + 1), 0, 65535);
    if (host.empty() || !port) return std::nullopt;
    return HttpEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

// The options as far as they are read, with what can be judged only after the last argument.
struct Parsed {
    FleetOptions options;
    std::optional<std::string> shard;   // --shard I/N as written
    std::optional<std::string> shards;  // --shards N as written
    std::optional<std::string> padsPerShard;
    // Whether the option was on the command line at all: its default is a valid value too, so the
    // value in `options` cannot tell a given 1 from none.
    bool padsGiven = false;
    bool portGiven = false;
};

// Sets shardIndex, shards and, from --pads-per-shard, pads; returns an error, or nothing if all is
// well. The shard count has to be settled first, because the limit on pads per shard and the
// fleet's size both follow from it. With neither --shard nor --shards the defaults stand, shard 0
// of 1. If both are given, --shard decides and --shards is not looked at.
std::optional<CommandLineError> applyShards(Parsed& parsed,
                                            std::optional<std::string_view> jobIndex) {
    auto& options = parsed.options;
    if (parsed.shard) {
        const std::string_view text = *parsed.shard;
        const auto slash = text.find('/');
        // Without a slash, substr takes the whole text as the index and count stays empty, so "3"
        // is refused below. "2/8" gives index 2 and count 8; "1/2/3" fails because "2/3" is not a
        // whole number.
        const auto index = wholeNumber(text.substr(0, slash), 0, kMostPads - 1);
        std::optional<std::uint64_t> count;
        if (slash != std::string_view::npos)
            count = wholeNumber(text.substr(slash + 1), 1, kMostPads);
        if (!index || !count) return badValue("--shard", text, "must be I/N, whole numbers");
        // Indexes start at 0, so "7/8" is the last shard of eight and "8/8" is refused.
        if (*index >= *count) return badValue("--shard", text, "I must be less than N");
        options.shardIndex = static_cast<std::uint32_t>(*index);
        options.shards = static_cast<std::uint32_t>(*count);
    } else if (parsed.shards) {
        const auto count = wholeNumber(*parsed.shards, 1, kMostPads);
        if (!count) return badValue("--shards", *parsed.shards, "must be a whole number from 1");
        if (!jobIndex) {
            return CommandLineError{"--shards needs JOB_COMPLETION_INDEX in the environment"};
        }
        // count is at least 1 here, so count - 1 cannot wrap below zero. With --shards 4 the
        // environment may say 0 to 3.
        const auto index = wholeNumber(*jobIndex, 0, *count - 1);
        if (!index) {
            return badValue("JOB_COMPLETION_INDEX", *jobIndex,
                            "must be a whole number below --shards " + *parsed.shards);
        }
        options.shardIndex = static_cast<std::uint32_t>(*index);
        options.shards = static_cast<std::uint32_t>(*count);
    }
    if (parsed.padsPerShard) {
        if (parsed.padsGiven) return CommandLineError{"--pads and --pads-per-shard: give one"};
        // shards is from 1 to kMostPads at this point, so the division is defined and its result
        // at least 1. Bounding the share instead of the product keeps the multiplication below
        // within 32 bits: with 3 shards the most is 333333 each, 999999 pads in all.
        const auto perShard = wholeNumber(*parsed.padsPerShard, 1, kMostPads / options.shards);
        if (!perShard) {
            return badValue("--pads-per-shard", *parsed.padsPerShard,
                            "must be a whole number from 1, the fleet at most 1000000 pads");
        }
        // From here on pads means the whole fleet, as with --pads: 500 pads per shard in 4 shards
        // make 2000.
        options.pads = static_cast<std::uint32_t>(*perShard) * options.shards;
    }
    // Ensures that there is at least one pad for each shard. --pads-per-shard always meets this;
    // --pads, or its default of 1, may not: --shard 0/2 alone is refused.
    if (options.shards > options.pads) {
        return CommandLineError{"--shard: more shards (" + std::to_string(options.shards) +
                                ") than pads (" + std::to_string(options.pads) + ")"};
    }
    return std::nullopt;
}

}  // namespace

// Stops at the first error. Faults of single arguments come first, in the order written, and
// conflicts between options after them, in the order of the checks below. A repeated option that
// takes a value replaces the earlier value.
std::variant<FleetOptions, CommandLineError> parseCommandLine(
    std::span<const std::string> arguments, std::optional<std::string_view> jobIndex) {
    Parsed parsed;
    auto& options = parsed.options;
    std::optional<std::string> host;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Returns at once, without asking for a host or running the checks between options, so
        // that "--help" works alone. An error in an argument before it is still reported first.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return options;
        }
        if (argument == "--version") {
            options.version = true;
            return options;
        }
        // An argument without leading "--" is the broker host. After a bare "--" the next argument
        // is the host even if it begins with dashes; a bare "--" at the very end adds nothing, and
        // the check after the loop sees whether a host was given.
        if (!argument.starts_with("--") || argument == "--") {
            if (argument == "--") {
                if (++i == arguments.size()) break;
                argument = arguments[i];
            }
            if (host)
                return CommandLineError{"unexpected argument \"" + std::string(argument) + "\""};
            host = std::string(argument);
            continue;
        }
        // The switches are compared whole, before any "=" is looked for. "--tls=1" is therefore no
        // switch: it goes on as the name "--tls" with a value and is refused as an unknown option.
        if (argument == "--tls" || argument == "--insecure" || argument == "--tls-resume" ||
            argument == "--audit") {
            (argument == "--tls"          ? options.tls
             : argument == "--insecure"   ? options.insecure
             : argument == "--tls-resume" ? options.tlsResume
                                          : options.audit) = true;
            continue;
        }
        // --name value, or --name=value.
        std::string_view name = argument;
        // Kept apart from an empty text: "--ledger=" has a value, an empty one, which is refused
        // below, while "--ledger" has none yet and takes the next argument.
        std::optional<std::string_view> value;
        // Only the first "=" divides, so a value may hold more of them: "--username=a=b" gives
        // "a=b".
        if (const auto equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        // The options that take a value. Each needs a branch in the chain below as well: a name
        // listed here without one would be accepted and its value dropped, and a branch whose name
        // is not listed is never reached.
        static constexpr std::string_view kValued[] = {"--pads",
                                                       "--first-id",
                                                       "--shard",
                                                       "--shards",
                                                       "--port",
                                                       "--ramp",
                                                       "--time-scale",
                                                       "--threads",
                                                       "--keep-alive",
                                                       "--scenario",
                                                       "--ledger",
                                                       "--report",
                                                       "--http",
                                                       "--http-token",
                                                       "--source",
                                                       "--pads-per-shard",
                                                       "--username",
                                                       "--password-file",
                                                       "--cafile",
                                                       "--cert",
                                                       "--key",
                                                       "--cert-dir",
                                                       "--http-token-file",
                                                       "--audit-username",
                                                       "--audit-password-file",
                                                       "--audit-grace",
                                                       "--audit-connections"};
        // Looked up before a value is fetched, so that a misspelt last option is reported as
        // unknown and not as lacking its value.
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
            return CommandLineError{"unknown option " + std::string(name)};
        }
        if (!value) {
            // The next argument is the value whatever it looks like, and moving `i` on keeps the
            // loop from reading it again as an option or the host.
            if (++i == arguments.size()) {
                return CommandLineError{std::string(name) + ": missing value"};
            }
            value = arguments[i];
        }
        if (name == "--pads") {
            const auto pads = wholeNumber(*value, 1, kMostPads);
            if (!pads) return badValue(name, *value, "must be a whole number from 1 to 1000000");
            options.pads = static_cast<std::uint32_t>(*pads);
            parsed.padsGiven = true;
        } else if (name == "--first-id") {
            const auto id = parseDeviceId(*value);
            if (!id) return badValue(name, *value, "must be 12 hexadecimal digits");
            options.firstId = *id;
        } else if (name == "--shard") {
            // Only stored as written; applyShards reads the shard options after the loop, when all
            // of them are known.
            parsed.shard = std::string(*value);
        } else if (name == "--shards") {
            parsed.shards = std::string(*value);
        } else if (name == "--port") {
            const auto port = wholeNumber(*value, 1, 65535);
            if (!port) return badValue(name, *value, "must be a whole number from 1 to 65535");
            options.port = static_cast<std::uint16_t>(*port);
            // Noted so that --tls does not replace a port that was asked for, even if that port is
            // the default 1883.
            parsed.portGiven = true;
        } else if (name == "--ramp") {
            const auto ramp = wholeNumber(*value, 0, kMostPads);
            if (!ramp) return badValue(name, *value, "must be a whole number from 0 to 1000000");
            options.ramp = static_cast<std::uint32_t>(*ramp);
        } else if (name == "--time-scale") {
            // The pads' report periods are divided by this, so 0 must not pass. At the limit of
            // 3600 a period of one minute shrinks to about 17 ms.
            const auto scale = positiveNumber(*value, 3600);
            if (!scale) return badValue(name, *value, "must be a number above 0, at most 3600");
            options.timeScale = *scale;
        } else if (name == "--threads") {
            // An upper bound on the loops rather than their exact number: main starts no more
            // loops than the process has pads, so 8 threads for 3 pads make 3 loops.
            const auto threads = wholeNumber(*value, 1, 256);
            if (!threads) return badValue(name, *value, "must be a whole number from 1 to 256");
            options.threads = static_cast<std::uint32_t>(*threads);
        } else if (name == "--keep-alive") {
            // 65535 is the most that the two-byte keep-alive field of an MQTT CONNECT can hold. 0,
            // which in MQTT turns the keep-alive off, is not accepted.
            const auto seconds = wholeNumber(*value, 1, 65535);
            if (!seconds) return badValue(name, *value, "must be a whole number from 1 to 65535");
            options.keepAlive = std::chrono::seconds(*seconds);
        } else if (name == "--scenario" || name == "--ledger" || name == "--report") {
            if (value->empty()) return badValue(name, *value, "must name a file");
            auto& file = name == "--scenario" ? options.scenario
                         : name == "--ledger" ? options.ledger
                                              : options.report;
            file = std::string(*value);
        } else if (name == "--http") {
            const auto endpoint = httpEndpoint(*value);
            if (!endpoint) return badValue(name, *value, "must be ADDRESS:PORT, PORT 0 to 65535");
            options.http = *endpoint;
        } else if (name == "--source") {
            // A second --source replaces the first list instead of adding to it.
            options.sources.clear();
            // The condition is <= so that an empty last piece is seen too. For "a,b" the pieces
            // start at 0 and 2, and start then becomes 4, past the size of 3. For "a," the second
            // piece starts at 2, the size, and is refused as empty; so is an empty value at start
            // 0.
            for (std::size_t start = 0; start <= value->size();) {
                // find gives npos when no comma is left; min turns that into the end of the text,
                // so the last piece needs no case of its own.
                const auto comma = std::min(value->find(',', start), value->size());
                if (comma == start)
                    return badValue(name, *value, "must be addresses separated by commas");
                options.sources.emplace_back(value->substr(start, comma - start));
                start = comma + 1;
            }
        } else if (name == "--username" || name == "--audit-username") {
            if (value->empty()) return badValue(name, *value, "must not be empty");
            (name == "--username" ? options.userName : options.auditUserName) = std::string(*value);
        } else if (name == "--password-file" || name == "--http-token-file" ||
                   name == "--audit-password-file") {
            if (value->empty()) return badValue(name, *value, "must name a file");
            (name == "--password-file"     ? options.passwordFile
             : name == "--http-token-file" ? options.httpTokenFile
                                           : options.auditPasswordFile) = std::string(*value);
        } else if (name == "--audit-connections") {
            const auto connections = wholeNumber(*value, 1, 256);
            if (!connections) return badValue(name, *value, "must be a whole number from 1 to 256");
            options.auditConnections = static_cast<std::uint32_t>(*connections);
        } else if (name == "--audit-grace") {
            // parseDuration returns a variant; whatever is not a duration is answered with the
            // message here.
            const auto grace = parseDuration(*value);
            if (!std::holds_alternative<mqtt::Duration>(grace)) {
                return badValue(name, *value, "must be a duration as 5s or 1m30s, at most 1000h");
            }
            options.auditGrace = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::get<mqtt::Duration>(grace));
        } else if (name == "--cafile" || name == "--cert" || name == "--key" ||
                   name == "--cert-dir") {
            if (value->empty()) {
                return badValue(
                    name, *value,
                    name == "--cert-dir" ? "must name a directory" : "must name a file");
            }
            auto& file = name == "--cafile" ? options.caFile
                         : name == "--cert" ? options.certFile
                         : name == "--key"  ? options.keyFile
                                            : options.certDir;
            file = std::string(*value);
        } else if (name == "--pads-per-shard") {
            parsed.padsPerShard = std::string(*value);
        } else if (name == "--http-token") {
            if (value->empty()) return badValue(name, *value, "must not be empty");
            options.httpToken = std::string(*value);
        }
    }
    // From here on all arguments are known, and the checks are about how they go together.
    if (!host) return CommandLineError{"missing broker host"};
    options.host = *host;
    if (options.certFile.has_value() != options.keyFile.has_value())
        return CommandLineError{"--cert and --key: give both"};
    // The check above has made sure that --cert and --key come as a pair, so asking for certFile
    // alone covers both. The list of options that need --tls can leave out --key for the same
    // reason.
    if (options.certDir && options.certFile)
        return CommandLineError{"--cert-dir and --cert: give one"};
    if (options.insecure && options.caFile)
        return CommandLineError{"--cafile and --insecure: give one"};
    if (options.httpToken && options.httpTokenFile)
        return CommandLineError{"--http-token and --http-token-file: give one"};
    // These options mean something only over TLS. Refusing them without --tls keeps a run from
    // going out unencrypted while its command line suggests otherwise; the first one in this list
    // is named.
    for (const auto& [given, name] :
         {std::pair{options.caFile.has_value(), "--cafile"},
          std::pair{options.insecure, "--insecure"}, std::pair{options.tlsResume, "--tls-resume"},
          std::pair{options.certFile.has_value(), "--cert"},
          std::pair{options.certDir.has_value(), "--cert-dir"}}) {
        if (given && !options.tls) return CommandLineError{std::string(name) + " needs --tls"};
    }
    for (const auto& [given, name] :
         {std::pair{options.auditUserName.has_value(), "--audit-username"},
          std::pair{options.auditPasswordFile.has_value(), "--audit-password-file"},
          std::pair{options.auditConnections.has_value(), "--audit-connections"}}) {
        if (given && !options.audit) return CommandLineError{std::string(name) + " needs --audit"};
    }
    // Tested after the need for --audit, so a lone --audit-password-file is first told that it
    // needs --audit.
    if (options.auditPasswordFile && !options.auditUserName) {
        return CommandLineError{"--audit-password-file needs --audit-username"};
    }
    // 8883 is the usual port for MQTT over TLS. It is set after the loop because --tls may come
    // before or after --port.
    if (options.tls && !parsed.portGiven) options.port = 8883;
    // Has to run before idsFit, since --pads-per-shard gives pads its final value only here.
    if (auto error = applyShards(parsed, jobIndex)) return *error;
    // Tested for the whole fleet and not for this shard's block, so that every shard of a fleet
    // refuses the same command line instead of only the last ones.
    if (!idsFit(options.firstId, options.pads)) {
        return CommandLineError{"--pads " + std::to_string(options.pads) + " from --first-id " +
                                deviceIdText(options.firstId) + " runs past FFFFFFFFFFFF"};
    }
    return options;
}

// The literals are joined at compile time, so EXCUTE_VERSION must be defined as a quoted string.
std::string versionText() { return "excute-fleet " EXCUTE_VERSION "\n"; }

// The defaults and limits are written out by hand: a change to FleetOptions' initial values or to
// a range in parseCommandLine has to be made here too. The text is a raw string, so its line
// breaks and spaces are printed as they stand.
std::string usageText() {
    return R"(Usage: excute-fleet [options] <broker_host>
Runs many bed sensor pads in one process, each publishing as one excute does.
  --pads N          pads in the whole fleet, 1 to 1000000 (default 1)
  --first-id HEX    device id of pad 0, 12 hex digits (default 02B7E4610000)
  --shard I/N       run only the I-th of N blocks of pads (0 <= I < N)
  --shards N        the same, with I from JOB_COMPLETION_INDEX
  --pads-per-shard N instead of --pads: N pads in each shard
  --port P          broker port (default 1883, 8883 with --tls)
  --tls             connect over TLS 1.2 or 1.3, checking the broker's certificate and name
  --cafile FILE     trust the CA certificates of FILE (PEM) instead of the system's
  --insecure        do not check the broker's certificate at all (test brokers only)
  --tls-resume      each pad offers its last TLS session on its next connection, so that
                    the broker may resume it (default: a full handshake every time)
  --cert FILE       with --key FILE: the client certificate and key of every pad (PEM)
  --cert-dir DIR    each pad's own: DIR/<device id>.crt and DIR/<device id>.key
  --ramp R          new connections per second, 0 for no limit (default 1000)
  --time-scale F    divide the report periods by F (default 1)
  --threads T       event loops, each with a share of the pads (default 1)
  --keep-alive S    the pads' keep-alive interval in seconds (default 60)
  --source A[,A...] bind the pads' connections to these local addresses, in turn
  --scenario FILE   carry out the timed commands of FILE ("30s 0-99 41", "2m stop")
  --ledger FILE     write every report's fate and every connection event (JSON Lines)
  --report FILE     write a page with the run's summary and charts at the end (HTML)
  --audit           follow every report through the broker: a subscriber of the fleet's own
                    (client id excute-fleet-audit-<shard>) receives the pads' reports, and a
                    report acknowledged but not received is counted and fails the run
  --audit-grace D   how long after the stop a report may still arrive (default 5s)
  --audit-connections N subscriber connections sharing the pads, each with its own client
                    id (default: one for every 2000 pads of this process)
  --audit-username U the subscriber's own user name, where it has other rights than the pads
                    (default: the pads' user name and password)
  --audit-password-file F its password, the first line of F (or
                    EXCUTE_FLEET_AUDIT_PASSWORD)
  --username U      the user name every pad sends in its CONNECT
  --password-file F the password that goes with it, the first line of F (or
                    EXCUTE_FLEET_PASSWORD); never on the command line
  --http ADDR:PORT  serve the live dashboard, metrics and the HTTP API there (port 0: any);
                    an address other than loopback needs a token
  --http-token-file F the bearer token every HTTP request must carry, the first line of F
                    (or EXCUTE_FLEET_TOKEN)
  --http-token T    the same token on the command line, where every user of the machine
                    can read it: kept for old scripts
  --help            this text
  --version         the program's name and version
Standard input takes the same commands as a scenario, without the time: "<pads> <mode>",
"cut <pads> <duration>", "stall <pads> <duration>", "off <pads>", "on <pads>" and "stop";
<pads> is all, K or K-L, a duration as 45s, 2m or 1h30m, at most 1000h.
)";
}

}  // namespace fleet
