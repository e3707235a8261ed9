// The pads' user name and password: sent in every CONNECT, taken from a file or the
// environment and never from the command line, and nowhere in what the fleet writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/temporary_directory.h"

namespace {

using nlohmann::json;
using testsupport::contentsOf;
using testsupport::MosquittoBroker;
using testsupport::startFleet;
using testsupport::Subscriber;

constexpr auto kBound = testsupport::kFleetBound;
const std::string kUser = "ward-7-gateway";
const std::string kPassword = "Pa55-word/never-shown";

TEST(FleetCredentials, ThePasswordFileLetsThePadsInAndShowsNowhere) {
    testsupport::TemporaryDirectory directory("fleet-credentials");
    const auto passwordFile = directory.path() / "password";
    std::ofstream(passwordFile) << kPassword << "\n";
    const auto ledger = directory.path() / "ledger.jsonl";
    MosquittoBroker broker(false, {{kUser, kPassword}});
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet =
        startFleet(broker.address(), {"--pads", "5", "--username", kUser, "--password-file",
                                      passwordFile.string(), "--ledger", ledger.string()});
    ASSERT_TRUE(online.waitForLines(5, kBound)) << fleet->stderrText() << broker.log();
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    // mosquitto names the user each client logged in as.
    EXPECT_NE(broker.log().find("u'" + kUser + "'"), std::string::npos) << broker.log();
    for (const std::string& text : {summary, fleet->stderrText(), contentsOf(ledger)}) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
}

TEST(FleetCredentials, AWrongPasswordKeepsThePadsOutWithTheCauseAndTheyTryOnTheirSeries) {
    testsupport::TemporaryDirectory directory("fleet-credentials");
    const auto ledger = directory.path() / "ledger.jsonl";
    MosquittoBroker broker(false, {{kUser, kPassword}});
    auto fleet = startFleet(broker.address(),
                            {"--pads", "3", "--username", kUser, "--ledger", ledger.string()},
                            {"EXCUTE_FLEET_PASSWORD=" + kPassword + "x"});
    // Each pad's first try and the one a second later fail at level 4 and at level 3.
    std::vector<json> refusals;
    ASSERT_TRUE(fleet->waitForOutput(
        [&](const std::string&, const std::string&) {
            refusals.clear();
            std::istringstream lines(contentsOf(ledger));
            for (std::string line; std::getline(lines, line);) {
                const json record = json::parse(line);
                if (record["record"] == "try") refusals.push_back(record);
            }
            return refusals.size() >= 6;
        },
        kBound));
    for (const auto& refusal : refusals) {
        EXPECT_EQ(refusal["result"], "failed");
        EXPECT_EQ(refusal["error"], "not Authorized") << refusal;
    }
    testsupport::stopAndSummarize(*fleet);
    EXPECT_EQ(contentsOf(ledger).find(kPassword), std::string::npos);
}

TEST(FleetCredentials, APasswordWithoutAUserNameOrAnUnreadableFileEndsTheRunAtOnce) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> environment;
        std::string error;
    };
    for (const auto& c :
         {Case{{}, {"EXCUTE_FLEET_PASSWORD=secret"}, "excute-fleet: a password needs --username\n"},
          Case{{"--username", "u", "--password-file", "/nonexistent/password"},
               {},
               "excute-fleet: cannot read the password file /nonexistent/password\n"}}) {
        auto fleet = startFleet("127.0.0.1", c.options, c.environment);
        const auto exit = fleet->waitForExit(kBound);
        EXPECT_EQ(exit.code, 2) << c.error;
        EXPECT_EQ(fleet->stderrText(), c.error);
    }
}

}  // namespace
