// The simulator as shipped against a real broker with persistence that is stopped and started
// again many times while the console switches modes: every report it logged as published
// reaches a subscriber that keeps its session, and no descriptor or thread is left behind.
// Runs only when asked (tests/CMakeLists.txt, bench/soak.sh); SOAK_RESTARTS sets the count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::Subscriber;

const std::string kExcute = EXCUTE_PATH;
constexpr auto kBound = 60s;

// excute's failed reconnection tries wait 1 s, doubling while they come within 1 s plus twice
// its 30 s process time of each other. Outages closer together would make the waits grow to
// ten minutes, so each restart comes at a random moment at least that long after the last
// reconnection.
constexpr auto kQuietBeforeRestart = 62s;
constexpr auto kRestartSpread = 4000;  // ms of randomness on top

int restartCount() {
    const char* text = std::getenv("SOAK_RESTARTS");
    return text ? std::atoi(text) : 100;
}

std::size_t countEntries(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// True once the broker's current run logs the client as connected.
bool waitForClient(const MosquittoBroker& broker, const std::string& clientId,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string line = " as " + clientId + " (";
    while (broker.log().find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t countOccurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Reports are identical bytes per mode, so they are told apart by topic and the fields the
// log line shows: "topic online" or "topic dataType/event/sensors".
using Tally = std::map<std::string, std::size_t>;

Tally loggedReports(const std::string& err) {
    static const std::regex bed(
        R"(Published message to topic '([^']*)': DataType=(-?\d+), Event=(-?\d+), Sensors='(\d*)')");
    static const std::regex online(R"(Published online message to topic '([^']*)')");
    Tally tally;
    std::istringstream lines(err);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, bed)) {
            ++tally[match[1].str() + " " + match[2].str() + "/" + match[3].str() + "/" +
                    match[4].str()];
        } else if (std::regex_search(line, match, online)) {
            ++tally[match[1].str() + " online"];
        }
    }
    return tally;
}

Tally receivedReports(const std::vector<std::string>& lines) {
    static const std::regex bed(R"re(^\{"dataType":(-?\d+),"event":(-?\d+),"sensors":"(\d*)")re");
    Tally tally;
    std::smatch match;
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        const std::string topic = line.substr(0, space);
        const std::string payload = line.substr(space + 1);
        if (payload.starts_with(R"({"online":)")) {
            ++tally[topic + " online"];
        } else if (std::regex_search(payload, match, bed)) {
            ++tally[topic + " " + match[1].str() + "/" + match[2].str() + "/" + match[3].str()];
        }
    }
    return tally;
}

std::size_t total(const Tally& tally) {
    std::size_t sum = 0;
    for (const auto& [key, count] : tally) sum += count;
    return sum;
}

// Kinds that arrived fewer times than they were logged, "" when none.
std::string shortfalls(const Tally& logged, const Tally& received) {
    std::string text;
    for (const auto& [key, count] : logged) {
        const auto it = received.find(key);
        const std::size_t got = it == received.end() ? 0 : it->second;
        if (got < count) {
            text += key + ": logged " + std::to_string(count) + ", received " +
                    std::to_string(got) + "\n";
        }
    }
    return text;
}

TEST(Soak, BrokerRestartedAtRandomMomentsWhileTheConsoleSwitchesModes) {
    const int restarts = restartCount();
    const auto started = std::chrono::steady_clock::now();
    MosquittoBroker broker(true);
    Subscriber subscriber(broker.address(), "Pelmar/Kimbral/#", "soak-subscriber");
    testsupport::ProcessOptions options;
    options.stdinPipe = true;
    Process excute({kExcute, broker.address(), "SOAK00000001"}, options);
    const std::string clientId = "go_mqtt_bed_simulator_" + std::to_string(excute.pid());

    // The prompt comes once the reporters' threads are running.
    ASSERT_TRUE(excute.waitForStdout("> ", kBound)) << excute.stderrText();
    const std::string fdDirectory = "/proc/" + std::to_string(excute.pid()) + "/fd";
    const std::string taskDirectory = "/proc/" + std::to_string(excute.pid()) + "/task";
    const std::size_t fdsAtStart = countEntries(fdDirectory);
    const std::size_t threadsAtStart = countEntries(taskDirectory);

    std::mt19937 random(20250117);
    std::size_t linesWritten = 0;
    {
        // The console is fed at moments of its own choosing, modes 0..45 in turn.
        std::jthread console([&excute, &linesWritten](std::stop_token stop) {
            std::mt19937 pace(1883);
            std::uniform_int_distribution<int> pause(50, 400);
            while (!stop.stop_requested()) {
                excute.writeStdin(std::to_string(linesWritten % 46) + "\n");
                ++linesWritten;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(pace)));
            }
        });
        std::uniform_int_distribution<int> spread(0, kRestartSpread);
        for (int round = 0; round < restarts; ++round) {
            std::this_thread::sleep_for(kQuietBeforeRestart +
                                        std::chrono::milliseconds(spread(random)));
            broker.stop();
            broker.restart();
            ASSERT_TRUE(waitForClient(broker, clientId, kBound))
                << "round " << round << ": excute did not reconnect\n"
                << broker.log();
        }
    }

    // Every line is taken by the console and ends in a published report or an error line.
    const auto consoleDone = [&](const std::string&, const std::string& err) {
        return countOccurrences(err, "DataType=0, ") +
                   countOccurrences(err, "Error publishing message") >=
               linesWritten;
    };
    ASSERT_TRUE(excute.waitForOutput(consoleDone, kBound)) << "lines written: " << linesWritten;
    EXPECT_EQ(countEntries(fdDirectory), fdsAtStart);
    EXPECT_EQ(countEntries(taskDirectory), threadsAtStart);

    const std::string err = excute.stderrText();
    const Tally logged = loggedReports(err);
    Tally received;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        const auto lines = subscriber.lines();
        received = receivedReports(lines);
        if (shortfalls(logged, received).empty() || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        subscriber.waitForLines(lines.size() + 1, 1s);
    }
    EXPECT_EQ(shortfalls(logged, received), "");

    const auto minutes =
        std::chrono::duration<double, std::ratio<60>>(std::chrono::steady_clock::now() - started);
    std::printf(
        "soak: %d broker restarts in %.1f min; %zu console lines; %zu reports logged as "
        "published (%zu kinds), %zu received; %zu publish errors logged; "
        "excute fds %zu -> %zu, threads %zu -> %zu\n",
        restarts, minutes.count(), linesWritten, total(logged), logged.size(), total(received),
        countOccurrences(err, "Error publishing message"), fdsAtStart, countEntries(fdDirectory),
        threadsAtStart, countEntries(taskDirectory));
}

}  // namespace
