// The pads' user name and password: sent in every CONNECT, taken from a file or the
// environment and never from the command line, and nowhere in what the fleet writes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/temporary_directory.h"

namespace {

using testsupport::contentsOf;
using testsupport::MosquittoBroker;
using testsupport::startFleet;
using testsupport::Subscriber;

constexpr auto kBound = testsupport::kFleetBound;
// The two tests that start a broker register this pair there. The password is searched for as one
// whole string in what the fleet writes, so it must be text that would not turn up there for
// another reason.
const std::string kUser = "ward-7-gateway";
const std::string kPassword = "Pa55-word/never-shown";

TEST(FleetCredentials, ThePasswordFileLetsThePadsInAndShowsNowhere) {
    testsupport::TemporaryDirectory directory("fleet-credentials");
    const auto passwordFile = directory.path() / "password";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the fleet starts. The broker knows the password without the line break, so the
    // pads get in only if the fleet drops it.
    std::ofstream(passwordFile) << kPassword << "\n";
    const auto ledger = directory.path() / "ledger.jsonl";
    MosquittoBroker broker(false, {{kUser, kPassword}});
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "5", "--username", kUser,
                                               "--password-file", passwordFile.string(), "--ledger",
                                               ledger.string(), "--http", "127.0.0.1:0"});
    // Five online messages, one for each pad. The wait must come before the requests below, as pad
    // 0 is expected to be online in its answer.
    ASSERT_TRUE(online.waitForLines(5, kBound)) << fleet->stderrText() << broker.log();
    // Everything the dashboard and a scraper can read while the pads are online.
    const auto port = testsupport::waitForHttpPort(*fleet);
    ASSERT_NE(port, 0) << fleet->stderrText();
    httplib::Client client("127.0.0.1", port);
    std::vector<std::string> served;
    for (const char* path : {"/", "/metrics", "/api/fleet", "/api/pads", "/api/pads/0"}) {
        const auto answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 200) << path;
        served.push_back(answer->body);
    }
    // The fifth path above is the one of pad 0, so this index follows the order of that list.
    EXPECT_NE(served[4].find("\"state\":\"online\""), std::string::npos) << served[4];
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    // mosquitto names the user each client logged in as.
    EXPECT_NE(broker.log().find("u'" + kUser + "'"), std::string::npos) << broker.log();
    // Added only after the run was stopped, so that the error output and the ledger hold what was
    // written while stopping too.
    served.insert(served.end(), {summary, fleet->stderrText(), contentsOf(ledger)});
    for (const std::string& text : served)
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST(FleetCredentials, AWrongPasswordKeepsThePadsOutWithTheCauseAndTheyTryOnTheirSeries) {
    testsupport::TemporaryDirectory directory("fleet-credentials");
    const auto ledger = directory.path() / "ledger.jsonl";
    MosquittoBroker broker(false, {{kUser, kPassword}});
    // The right password with one letter more: the broker refuses it, and the search for kPassword
    // at the end finds this longer text as well.
    auto fleet = startFleet(broker.address(),
                            {"--pads", "3", "--username", kUser, "--ledger", ledger.string()},
                            {"EXCUTE_FLEET_PASSWORD=" + kPassword + "x"});
    // Each try fails at level 4 and at level 3; the pads try again on their series, quietly.
    testsupport::expectQuietRetries(*fleet, ledger);
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    const auto refusals = testsupport::readLedger(ledger, "try");
    // Three pads, each failing at two protocol levels, make at least 3 x 2 = 6 records.
    ASSERT_GE(refusals.size(), 6u);
    for (const auto& refusal : refusals) {
        EXPECT_EQ(refusal["result"], "failed");
        // mosquitto answers a wrong password with "not authorized" (return code 5).
        EXPECT_EQ(refusal["error"], "not Authorized") << refusal;
    }
    // The summary must agree with the ledger. With 6 records the line reads "connection tries: 6
    // (connected: 0, not authorized: 6)".
    const std::string count = std::to_string(refusals.size());
    EXPECT_NE(summary.find("\nconnection tries: " + count +
                           " (connected: 0, not authorized: " + count + ")\n"),
              std::string::npos)
        << summary;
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
        // The whole error output is compared, so a second message or the password in it fails the
        // test.
        EXPECT_EQ(fleet->stderrText(), c.error);
    }
}

}  // namespace
