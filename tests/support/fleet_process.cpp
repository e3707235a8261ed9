/*
 * Runs the fleet as a child process and judges it from outside, by its output, its JSON ledger,
 * its processor time and the kernel's table of TCP connections. A test starts it with startFleet,
 * watches it through the bounded waits and ends it with stopAndSummarize, whose text summaryCount
 * then searches. The checks on a running fleet read the ledger afresh through readLedger, so they
 * see only what has been written so far.
 */
#include "support/fleet_process.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace testsupport {

std::unique_ptr<Process> startFleet(const std::string& broker, std::vector<std::string> options,
                                    std::vector<std::string> environment) {
    std::vector<std::string> argv{EXCUTE_FLEET_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(broker);
    ProcessOptions processOptions;
    processOptions.stdinPipe = true;
    processOptions.environment = std::move(environment);
    return std::make_unique<Process>(argv, processOptions);
}

std::string stopAndSummarize(Process& fleet, int expectedExit) {
    fleet.signal(SIGINT);
    const auto exit = fleet.waitForExit(kFleetBound);
    // An unexpected status fails the test without leaving the function, so the caller still gets
    // the summary.
    EXPECT_EQ(exit.code, expectedExit) << describe(exit) << "\n" << fleet.stderrText();
    return fleet.stdoutText();
}

std::uint16_t waitForHttpPort(Process& fleet) {
    // Must match the fleet's line word for word; otherwise the wait runs to its bound and the port
    // comes back as 0.
    static const std::string kLine = "dashboard, metrics and API at http://";
    // Gives the place of the closing slash, or npos until it has arrived with its newline. A line
    // cut off in the middle of the port would otherwise pass for a shorter number.
    auto lineEnd = [](const std::string& errors) {
        const auto start = errors.find(kLine);
        return start == std::string::npos ? start : errors.find("/\n", start);
    };
    const bool printed = fleet.waitForOutput(
        [&](const std::string&, const std::string& errors) {
            return lineEnd(errors) != std::string::npos;
        },
        kFleetBound);
    if (!printed) return 0;
    const std::string errors = fleet.stderrText();
    const auto end = lineEnd(errors);
    // Searched backwards from the slash, because the scheme has a colon too. For an address ending
    // in :8080/ the text between the two is 8080.
    const auto colon = errors.rfind(':', end);
    return static_cast<std::uint16_t>(std::stoul(errors.substr(colon + 1, end - colon - 1)));
}

std::uint64_t summaryCount(const std::string& summary, const std::string& name) {
    // The newline in front and the colon behind keep a name from matching inside a longer one, and
    // mean that the first line of the text is never matched.
    const auto at = summary.find("\n" + name + ": ");
    if (at == std::string::npos) return 0;
    // Skips the newline, the colon and the space besides the name: for a name of 5 letters the
    // number starts 8 after the match. stoull stops at the first character that is no digit.
    return std::stoull(summary.substr(at + name.size() + 3));
}

std::vector<nlohmann::json> readLedger(const std::filesystem::path& path,
                                       std::optional<std::string_view> kind) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::vector<nlohmann::json> records;
    // A record counts once its newline is there. A file that cannot be opened gives no records,
    // while a finished line that is not JSON throws.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        auto record = nlohmann::json::parse(text.substr(start, end - start));
        if (!kind || record["record"] == *kind) records.push_back(std::move(record));
    }
    return records;
}

std::size_t connectedTries(const std::filesystem::path& path) {
    const auto tries = readLedger(path, "try");
    return static_cast<std::size_t>(
        std::count_if(tries.begin(), tries.end(),
                      [](const nlohmann::json& each) { return each["result"] == "connected"; }));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look, so that what came true during the final sleep still counts and `done` runs at
    // least once even with a bound of zero.
    return done();
}

std::size_t establishedConnectionsTo(const std::string& address, std::uint16_t port) {
    in_addr binary{};
    if (::inet_pton(AF_INET, address.c_str(), &binary) != 1) {
        ADD_FAILURE() << "not an IPv4 address: " << address;
        return 0;
    }
    // The kernel writes the address as the hexadecimal of its 32 bits in memory order, the port
    // as four hexadecimal digits.
    char remote[16];
    // Port 1883 becomes 075B. On a little-endian machine the last byte of the address comes first,
    // so the string has to be built from s_addr as it lies in memory.
    std::snprintf(remote, sizeof remote, "%08X:%04X", binary.s_addr, port);
    constexpr char kEstablished[] = "01";
    std::ifstream table("/proc/net/tcp");
    std::size_t count = 0;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        // A loopback connection has a row for each end. Comparing only the remote column leaves
        // out the accepting end, which has this address as its local one.
        if (peer == remote && state == kEstablished) ++count;
    }
    return count;
}

double secondsOf(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    // The seconds are read as a double to keep their fraction.
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lfZ", &year, &month, &day, &hour, &minute,
                          &second),
              6)
        << text;
    const std::chrono::sys_days date = std::chrono::year_month_day(
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day)));
    // Dividing by one second turns the days into a plain number. One day after the epoch at
    // 01:00:30.5 gives 86400 + 3600 + 30.5 = 90030.5.
    return static_cast<double>(date.time_since_epoch() / std::chrono::seconds(1)) + hour * 3600 +
           minute * 60 + second;
}

void expectQuietRetries(Process& fleet, const std::filesystem::path& ledger) {
    // The back-off series makes its third try 3 s after the first. The ledger's own times
    // measure the window, whatever its once-a-second writing hands over at a time.
    double firstStarted = 0;
    double lastStarted = 0;
    const bool retried = fleet.waitForOutput(
        [&](const std::string&, const std::string&) {
            const auto tries = readLedger(ledger, "try");
            // The pads are not told apart: the window runs from the first try written to the last,
            // whichever pad made them.
            if (tries.empty()) return false;
            firstStarted = secondsOf(tries.front()["started"]);
            lastStarted = secondsOf(tries.back()["started"]);
            return lastStarted >= firstStarted + 3;
        },
        kFleetBound);
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_TRUE(retried) << fleet.stderrText();
    // All the processor time of the run so far, its start-up too, against the time since the
    // first try.
    const auto used = fleet.cpuTime();
    // The ledger's times count from the Unix epoch, so they can be compared with the system clock
    // but not with a steady one.
    const std::chrono::duration<double> now = std::chrono::system_clock::now().time_since_epoch();
    const double passed = now.count() - firstStarted;
    // A pad that spins keeps a core busy; failing tries on a back-off series cost little.
    EXPECT_LT(used.count(), 0.25 * passed)
        << used.count() << " s of processor time in " << passed << " s, tries from " << firstStarted
        << " to " << lastStarted;
}

}  // namespace testsupport
