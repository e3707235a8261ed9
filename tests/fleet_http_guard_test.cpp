// The fleet's HTTP side under hostile use, against a real fleet and a real mosquitto: pages of
// other sites and names rebound to loopback cannot steer it, idle HTTP connections cannot take
// the descriptors its pads reconnect with, and a command sent the moment it serves holds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temporary_directory.h"
#include "support/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::connectedTries;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::readLedger;
using testsupport::startFleet;
using testsupport::Subscriber;
using testsupport::waitUntil;

constexpr auto kBound = testsupport::kFleetBound;

// The report records of a ledger with the given data type ("0": a mode switch's).
std::vector<json> reportsOfDataType(const std::filesystem::path& ledger, int dataType) {
    std::vector<json> found;
    for (auto& record : readLedger(ledger, "report")) {
        if (record["data_type"] == dataType) found.push_back(std::move(record));
    }
    return found;
}

TEST(FleetHttpGuard, PagesOfOtherSitesAndReboundNamesCannotSteerTheFleet) {
    MosquittoBroker broker;
    Subscriber sensor(broker.address(), "Pelmar/Kimbral/+/sensor");
    testsupport::TemporaryDirectory directory("fleet-http-foreign");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(broker.address(),
                            {"--pads", "3", "--http", "127.0.0.1:0", "--ledger", ledger.string()});
    const auto port = testsupport::waitForHttpPort(*fleet);
    ASSERT_NE(port, 0) << fleet->stderrText();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    httplib::Client client("127.0.0.1", port);

    // What a form on another site sends: text/plain needs no preflight.
    const auto crossOrigin =
        client.Post("/api/commands", {{"Origin", "https://evil.example"}}, "all 41", "text/plain");
    ASSERT_TRUE(crossOrigin);
    EXPECT_EQ(crossOrigin->status, 403) << crossOrigin->body;
    // A name of another site rebound to 127.0.0.1, from that site's own page and from a script.
    const std::string rebound = "evil.example:" + std::to_string(port);
    for (const httplib::Headers& headers :
         {httplib::Headers{{"Host", rebound}, {"Origin", "http://" + rebound}},
          httplib::Headers{{"Host", rebound}}}) {
        const auto post = client.Post("/api/commands", headers, "all 41", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403) << post->body;
        const auto read = client.Get("/api/fleet", headers);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 403) << read->body;
        EXPECT_EQ(read->body.find("\"states\""), std::string::npos) << read->body;
    }

    // curl and the page itself are served as before.
    const auto fromScript = client.Post("/api/commands", "all 42", "text/plain");
    ASSERT_TRUE(fromScript);
    EXPECT_EQ(fromScript->status, 200) << fromScript->body;
    const auto fromThePage =
        client.Post("/api/commands", {{"Origin", "http://" + own}}, "all 43", "text/plain");
    ASSERT_TRUE(fromThePage);
    EXPECT_EQ(fromThePage->status, 200) << fromThePage->body;

    // The minute reports are a minute away: the subscriber gets the two switches' reports and
    // nothing of the refused ones.
    ASSERT_TRUE(sensor.waitForLines(6, kBound)) << fleet->stderrText();
    ASSERT_TRUE(waitUntil([&] { return reportsOfDataType(ledger, 0).size() == 6; }));
    for (const auto& report : reportsOfDataType(ledger, 0)) {
        EXPECT_TRUE(report["mode"] == 42 || report["mode"] == 43) << report;
    }
    testsupport::stopAndSummarize(*fleet);
    EXPECT_EQ(sensor.lines().size(), 6u);
}

TEST(FleetHttpGuard, IdleHttpConnectionsLeaveThePadsTheirDescriptors) {
    constexpr int kPads = 100;
    constexpr int kIdleConnections = 300;
    MosquittoBroker broker;
    testsupport::TemporaryDirectory directory("fleet-http-idle");
    const auto ledger = directory.path() / "ledger.jsonl";
    // Room for the pads, the HTTP server and the rest, not for 300 more connections.
    std::vector<std::string> argv{"prlimit",         "--nofile=260:260", "--",
                                  EXCUTE_FLEET_PATH, "--pads",           std::to_string(kPads),
                                  "--http",          "127.0.0.1:0",      "--ledger",
                                  ledger.string(),   broker.address()};
    testsupport::ProcessOptions options;
    options.stdinPipe = true;
    Process fleet(argv, options);
    const auto port = testsupport::waitForHttpPort(fleet);
    ASSERT_NE(port, 0) << fleet.stderrText();
    ASSERT_TRUE(waitUntil([&] { return connectedTries(ledger) == kPads; })) << fleet.stderrText();

    // While the pads' connections are cut, and their descriptors free, connections come that
    // say nothing. The connects are not waited for: those the server does not take wait in the
    // kernel.
    fleet.writeStdin("cut all 2s\n");
    ASSERT_TRUE(fleet.waitForStdout("Cut the network of 100 pads for 2s", kBound));
    std::vector<testsupport::UniqueSocket> idle;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    for (int i = 0; i < kIdleConnections; ++i) {
        testsupport::UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(socket.valid());
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
        idle.push_back(std::move(socket));
        // Paced as clients come, not in one burst whose connects the kernel's listen queue
        // would mostly drop and send again seconds later, after the cut.
        std::this_thread::sleep_for(3ms);
    }

    ASSERT_TRUE(waitUntil([&] { return connectedTries(ledger) == 2 * kPads; }))
        << "connected tries: " << connectedTries(ledger) << "\n"
        << fleet.stderrText();
    // The HTTP server holds no more than its share, whatever waits.
    std::size_t descriptors = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(fleet.pid()) + "/fd")) {
        ++descriptors;
    }
    EXPECT_LE(descriptors, kPads + 65u + 64u);
    idle.clear();
    testsupport::stopAndSummarize(fleet);
}

TEST(FleetHttpGuard, AnOffSentTheMomentTheServerAnswersHolds) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "20", "--http", "127.0.0.1:0"});
    const auto port = testsupport::waitForHttpPort(*fleet);
    ASSERT_NE(port, 0) << fleet->stderrText();
    httplib::Client client("127.0.0.1", port);
    const auto off = client.Post("/api/commands", "off all", "text/plain");
    ASSERT_TRUE(off);
    ASSERT_EQ(off->status, 200) << off->body;
    EXPECT_EQ(json::parse(off->body)["answers"][0], "Switched off 20 pads");

    // Pad 0 switched on again comes online: the others, had they been started after the off,
    // would come online beside it.
    const auto on = client.Post("/api/commands", "on 0", "text/plain");
    ASSERT_TRUE(on);
    ASSERT_EQ(on->status, 200) << on->body;
    ASSERT_TRUE(online.waitForLines(1, kBound)) << fleet->stderrText();
    ASSERT_TRUE(waitUntil([&] {
        const auto figures = client.Get("/api/fleet");
        return figures && figures->status == 200 &&
               json::parse(figures->body)["states"]["online"] == 1;
    }));
    const auto figures = client.Get("/api/fleet");
    ASSERT_TRUE(figures);
    const json states = json::parse(figures->body)["states"];
    EXPECT_EQ(states["off"], 19) << states;
    EXPECT_EQ(states["online"], 1) << states;
    testsupport::stopAndSummarize(*fleet);
}

}  // namespace
