/*
 * Turns the options into the credentials that connections and the HTTP server use, from files, the
 * command line or the environment. Text secrets share one bounded line reader, and certificates go
 * through one loader. Failures to read or load end the process through refuse, so callers get no
 * error value to check.
 */
#include "app/secrets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/output.h"
#include "model/device_ids.h"
#include "system.h"

namespace fleet {
namespace {

// A secret's file: its first line, without the line end. Secrets are short: a longer first
// line, or a file without end such as /dev/zero, is refused rather than read whole.
std::string firstLineOf(const std::string& path, const std::string& what) {
    constexpr std::size_t kLongestLine = 4096;
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("cannot read the " + what + " " + path, 2);
    std::string line;
    // The size is tested before each read, so at most 4097 bytes are kept. A line of exactly 4096
    // bytes still has its line end read and passes; one more byte makes the size 4097 and is
    // refused below.
    for (char c; line.size() <= kLongestLine && file.get(c) && c != '\n';) line += c;
    // Only a real read error sets bad(). Reaching the end of the file does not, so a last line
    // without a line end is accepted and an empty file gives an empty string.
    if (file.bad()) refuse("cannot read the " + what + " " + path, 2);
    if (line.size() > kLongestLine) {
        refuse("the " + what + " " + path + ": its first line is over " +
                   std::to_string(kLongestLine) + " bytes",
               2);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string passwordOf(const FleetOptions& options) {
    const std::optional<std::string> password =
        options.passwordFile ? firstLineOf(*options.passwordFile, "password file")
                             : platform::environmentVariable("EXCUTE_FLEET_PASSWORD");
    // An empty password counts as none, and this comes before the user name check, so an empty
    // file or variable is accepted without --username.
    if (!password || password->empty()) return {};
    // MQTT allows no password without a user name.
    if (!options.userName) refuse("a password needs --username", 2);
    return *password;
}

std::pair<std::string, std::string> auditCredentialsOf(const FleetOptions& options) {
    // Without a user name of its own the audit takes both values from the pads, and the audit
    // password sources are not consulted.
    if (!options.auditUserName) return {options.userName.value_or(""), passwordOf(options)};
    const std::optional<std::string> password =
        options.auditPasswordFile ? firstLineOf(*options.auditPasswordFile, "audit password file")
                                  : platform::environmentVariable("EXCUTE_FLEET_AUDIT_PASSWORD");
    return {*options.auditUserName, password.value_or("")};
}

std::optional<std::string> httpTokenOf(const FleetOptions& options) {
    std::optional<std::string> token = options.httpToken;
    // The first source given wins: the option, then the file, then the environment variable. An
    // empty token from either of the last two ends the run instead of passing for no token.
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

std::vector<ClientIdentity> padIdentities(const FleetOptions& options, PadBlock block) {
    auto load = [](const std::string& certificateFile, const std::string& keyFile) {
        auto loaded = loadIdentity(certificateFile, keyFile);
        if (auto* error = std::get_if<std::string>(&loaded)) refuse(*error, 2);
        return std::get<ClientIdentity>(std::move(loaded));
    };
    std::vector<ClientIdentity> identities;
    // keyFile is dereferenced unchecked, so it must be set whenever certFile is.
    if (options.certFile) identities.push_back(load(*options.certFile, *options.keyFile));
    if (!options.certDir) return identities;
    identities.reserve(block.count);
    const std::filesystem::path directory(*options.certDir);
    // Entry 0 belongs to pad block.first, not to pad 0. With first 100 and count 50, the files are
    // those of device ids firstId + 100 to firstId + 149, in that order.
    for (std::uint32_t pad = block.first; pad < block.first + block.count; ++pad) {
        const std::string id = deviceIdText(options.firstId + pad);
        identities.push_back(
            load((directory / (id + ".crt")).string(), (directory / (id + ".key")).string()));
    }
    return identities;
}

}  // namespace fleet
