// The ramp against a real mosquitto: a pad whose connection waits for the ramp is waiting, not
// trying, and its try's deadline runs from the moment the loop dials it. At ten connections a
// second 400 pads take some 40 s to come in, longer than the 30 s connect timeout, and still
// each connects at its first try.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temporary_directory.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::connectedTries;
using testsupport::MosquittoBroker;
using testsupport::readLedger;
using testsupport::secondsOf;
using testsupport::startFleet;
using testsupport::stopAndSummarize;
using testsupport::waitUntil;

constexpr int kPads = 400;
constexpr int kRamp = 10;
// The ramp alone takes kPads / kRamp = 40 s; the bound leaves as much again.
constexpr auto kRampBound = 90s;

// The pads of each state, from the metrics text: excute_fleet_pads{state="..."} N.
std::map<std::string, double> padsByState(const std::string& metrics) {
    std::map<std::string, double> states;
    const std::string prefix = "excute_fleet_pads{state=\"";
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const auto quote = line.find('"', prefix.size());
        states[line.substr(prefix.size(), quote - prefix.size())] =
            std::stod(line.substr(line.rfind(' ') + 1));
    }
    return states;
}

TEST(FleetRamp, PadsWaitingForTheRampAreNotTryingAndDoNotTimeOut) {
    MosquittoBroker broker;
    testsupport::TemporaryDirectory directory("fleet-ramp");
    const auto ledgerPath = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(broker.address(),
                            {"--pads", std::to_string(kPads), "--ramp", std::to_string(kRamp),
                             "--ledger", ledgerPath.string(), "--http", "127.0.0.1:0"});
    const std::uint16_t port = testsupport::waitForHttpPort(*fleet);
    ASSERT_NE(port, 0) << fleet->stderrText();

    // A few seconds into the ramp, most pads wait for it; only those being dialled try.
    ASSERT_TRUE(waitUntil([&] { return connectedTries(ledgerPath) >= 40; }, kRampBound))
        << fleet->stderrText();
    httplib::Client client("127.0.0.1", port);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    const auto states = padsByState(metrics->body);
    EXPECT_LE(states.at("trying"), 40) << metrics->body;
    EXPECT_GE(states.at("waiting"), kPads / 4) << metrics->body;

    ASSERT_TRUE(waitUntil([&] { return connectedTries(ledgerPath) >= kPads; }, kRampBound))
        << connectedTries(ledgerPath) << " connected tries\n"
        << fleet->stderrText();
    const std::string summary = stopAndSummarize(*fleet);
    EXPECT_NE(summary.find("\nconnection tries: 400 (connected: 400)\n"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("timed out"), std::string::npos) << summary;

    // Every try the ledger tells of connected, one a pad. Each starts at its dial, so the
    // starts follow the ramp: the one loop dials its k-th pad no sooner than k / 10 s after
    // the first (a try counted from the pad's asking would start with the run).
    const auto tries = readLedger(ledgerPath, "try");
    ASSERT_EQ(tries.size(), static_cast<std::size_t>(kPads));
    std::vector<int> triesOfPad(kPads, 0);
    std::vector<double> starts;
    for (const auto& each : tries) {
        EXPECT_EQ(each["result"], "connected") << each.dump();
        ++triesOfPad.at(each["pad"].get<std::size_t>());
        starts.push_back(secondsOf(each["started"]));
    }
    EXPECT_EQ(std::count(triesOfPad.begin(), triesOfPad.end(), 1), kPads);
    std::sort(starts.begin(), starts.end());
    for (std::size_t k = 1; k < starts.size(); ++k) {
        // A millisecond's slack for the ledger's microseconds and the budget's rounding.
        ASSERT_GE(starts[k] - starts.front(), static_cast<double>(k) / kRamp - 0.001) << k;
    }
}

}  // namespace
