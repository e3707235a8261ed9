// Drills against a real mosquitto with a session-keeping subscriber: the example scenarios
// end to end, on a shortened clock, read back from the ledger, the subscriber and the run
// report; the console's drill commands; a ledger on a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/device_ids.h"
#include "pad/reports.h"
#include "support/chromium.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::MosquittoBroker;
using testsupport::readLedger;
using testsupport::secondsOf;
using testsupport::startFleet;
using testsupport::Subscriber;
using testsupport::summaryCount;

constexpr auto kBound = testsupport::kFleetBound;
constexpr std::uint64_t kFirstId = 0x02B7E4610000;
// The pads' keep-alive in the drills, so that a stall is found within seconds.
constexpr int kKeepAlive = 4;

std::string deviceId(std::uint32_t pad) { return fleet::deviceIdText(kFirstId + pad); }

// A pad's records of one kind, in the order written.
std::vector<json> recordsOf(const std::vector<json>& ledger, const std::string& record,
                            std::uint32_t pad) {
    std::vector<json> found;
    for (const auto& each : ledger) {
        if (each["record"] == record && each["pad"] == pad) found.push_back(each);
    }
    return found;
}

struct Tally {
    std::map<std::string, std::size_t> outcomes;
    std::size_t resends = 0;
    std::size_t written = 0;  // reports written at least once
};

Tally tallyReports(const std::vector<json>& ledger) {
    Tally tally;
    for (const auto& each : ledger) {
        if (each["record"] != "report") continue;
        ++tally.outcomes[each["outcome"].get<std::string>()];
        tally.resends += each["resent"].size();
        if (!each["written"].is_null()) ++tally.written;
    }
    return tally;
}

// A scenario of examples/ run to its own stop by 200 pads on a minute of one second, with a
// subscriber that keeps its session, a ledger and a run report.
struct ScenarioRun {
    explicit ScenarioRun(const std::string& scenario)
        : directory(testing::TempDir() + "drill-" + scenario + "-" + std::to_string(::getpid())),
          all(broker.address(), "Pelmar/Kimbral/#", "drill-watcher-" + scenario) {
        std::filesystem::create_directories(directory);
        auto fleet =
            startFleet(broker.address(), {"--pads", "200", "--time-scale", "60", "--keep-alive",
                                          std::to_string(kKeepAlive), "--scenario",
                                          std::string(EXAMPLES_DIR) + "/" + scenario + ".scenario",
                                          "--ledger", (directory / "ledger.jsonl").string(),
                                          "--report", (directory / "report.html").string()});
        exit = fleet->waitForExit(300s);
        summary = fleet->stdoutText();
        errors = fleet->stderrText();
        ledger = readLedger(directory / "ledger.jsonl");
        tally = tallyReports(ledger);
    }
    ~ScenarioRun() { std::filesystem::remove_all(directory); }

    // The subscriber has every acknowledged report, and no more than re-sends and reports
    // that went out before the power did can add.
    void expectSubscriberMatchesTheLedger() {
        const std::size_t acked = tally.outcomes["acked"];
        ASSERT_TRUE(all.waitForLines(acked, kBound)) << all.lines().size() << " of " << acked;
        EXPECT_LE(all.lines().size(), acked + tally.resends + tally.outcomes["lost at power-off"]);
        EXPECT_EQ(summaryCount(summary, "acked"), acked) << summary;
    }

    std::filesystem::path directory;
    MosquittoBroker broker;
    Subscriber all;
    testsupport::ProcessExit exit;
    std::string summary;
    std::string errors;
    std::vector<json> ledger;
    Tally tally;
};

// The time of a pad's drill record of `action`.
double drillAt(const std::vector<json>& ledger, std::uint32_t pad, const std::string& action) {
    for (const auto& drill : recordsOf(ledger, "drill", pad)) {
        if (drill["action"] == action) return secondsOf(drill["at"]);
    }
    ADD_FAILURE() << "no " << action << " for pad " << pad;
    return 0;
}

TEST(FleetDrill, AGatewayOutageLosesNoReport) {
    ScenarioRun run("gateway-outage");
    ASSERT_EQ(run.exit.code, 0) << testsupport::describe(run.exit) << run.errors;
    EXPECT_EQ(run.tally.outcomes,
              (std::map<std::string, std::size_t>{{"acked", run.tally.outcomes["acked"]}}));
    run.expectSubscriberMatchesTheLedger();

    // Pads 0-49 are cut for 20 s: reset at once, then tries on the attempt series, failing as
    // unreachable until the cut is over.
    for (std::uint32_t pad = 0; pad < 50; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        const double cutAt = drillAt(run.ledger, pad, "cut");
        const auto lost = recordsOf(run.ledger, "lost", pad);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_NE(lost[0]["cause"].get<std::string>().find("network is unreachable"),
                  std::string::npos)
            << lost[0];
        std::vector<json> tries;
        for (const auto& each : recordsOf(run.ledger, "try", pad)) {
            if (secondsOf(each["started"]) >= cutAt) tries.push_back(each);
        }
        ASSERT_GE(tries.size(), 6u);
        const double waits[] = {1, 2, 4, 8, 16};
        for (std::size_t i = 0; i + 1 < tries.size(); ++i) {
            EXPECT_EQ(tries[i]["result"], "failed") << tries[i];
            const double gap = secondsOf(tries[i + 1]["started"]) - secondsOf(tries[i]["started"]);
            EXPECT_GE(gap, waits[i] - 0.01) << tries[i + 1];
            EXPECT_LE(gap, waits[i] + 2) << tries[i + 1];
        }
        EXPECT_EQ(tries.back()["result"], "connected");
        EXPECT_GE(secondsOf(tries.back()["started"]), cutAt + 20);
    }
    // Pads 50-99 stall for 15 s: each finds it by its ping rule, a keep-alive interval after
    // the last packet read and a check or two later, and re-sends what it wrote meanwhile.
    const double checkInterval = kKeepAlive / 4.0;
    for (std::uint32_t pad = 50; pad < 100; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        const double stallAt = drillAt(run.ledger, pad, "stall");
        const auto lost = recordsOf(run.ledger, "lost", pad);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0]["cause"], "pingresp not received, disconnecting");
        const double foundAfter = secondsOf(lost[0]["at"]) - stallAt;
        EXPECT_GE(foundAfter, kKeepAlive - 1.0);
        EXPECT_LE(foundAfter, kKeepAlive + 2 * checkInterval + 1);
        const auto reports = recordsOf(run.ledger, "report", pad);
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                [](const json& r) { return !r["resent"].empty(); }));
    }
    // The others saw nothing of it.
    for (std::uint32_t pad = 100; pad < 200; ++pad) {
        EXPECT_TRUE(recordsOf(run.ledger, "lost", pad).empty()) << pad;
    }

    const auto screenshot = run.directory / "report.png";
    const auto page = testsupport::openInChromium(run.directory / "report.html", screenshot,
                                                  {.width = 1100, .height = 2000});
    EXPECT_TRUE(std::filesystem::file_size(screenshot) > 10'000);
    for (const char* chart : {"chart-pads", "chart-acknowledged", "chart-latency",
                              "chart-reconnections", "chart-tries"}) {
        const auto at = page.dom.find(std::string("id=\"") + chart + "\"");
        ASSERT_NE(at, std::string::npos) << chart;
        const auto end = page.dom.find("</svg>", at);
        const std::string svg = page.dom.substr(at, end - at);
        EXPECT_NE(svg.find("<polyline class=\"series\""), std::string::npos) << chart;
    }
    EXPECT_NE(page.dom.find("cut 0-49 20s"), std::string::npos);
    EXPECT_EQ(page.requests, std::vector<std::string>{});
}

TEST(FleetDrill, APowerCutLosesWhatThePadsHeldAndTheyStartAfresh) {
    ScenarioRun run("power-cut");
    // Reports lost with the power are no failure of the run.
    ASSERT_EQ(run.exit.code, 0) << testsupport::describe(run.exit) << run.errors;
    EXPECT_GT(run.tally.outcomes["lost at power-off"], 0u);
    EXPECT_EQ(run.tally.outcomes["acked"] + run.tally.outcomes["lost at power-off"],
              summaryCount(run.summary, "reports published"))
        << run.summary;
    run.expectSubscriberMatchesTheLedger();
    for (std::uint32_t pad = 0; pad < 100; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        const double offAt = drillAt(run.ledger, pad, "off");
        const double onAt = drillAt(run.ledger, pad, "on");
        std::vector<json> after;
        for (const auto& report : recordsOf(run.ledger, "report", pad)) {
            const double queued = secondsOf(report["queued"]);
            // Nothing at all while switched off.
            EXPECT_FALSE(queued > offAt && queued < onAt) << report;
            if (queued >= onAt) after.push_back(report);
            if (report["outcome"] == "lost at power-off") {
                EXPECT_LT(queued, offAt) << report;
            }
        }
        // Started afresh: the online report comes first.
        ASSERT_FALSE(after.empty());
        std::sort(after.begin(), after.end(), [](const json& a, const json& b) {
            return secondsOf(a["queued"]) < secondsOf(b["queued"]);
        });
        EXPECT_EQ(after.front()["topic"], "online");
        EXPECT_EQ(after.front()["outcome"], "acked");
    }
}

// The data-type-0 reports each pad's subscriber saw, in order, as the modes of the night
// they show.
std::map<std::string, std::vector<int>> switchedModes(const std::vector<std::string>& lines) {
    std::map<std::string, int> modeOf;
    for (const int mode : {0, 1, 3, 4, 42, 44}) modeOf[pad::bedReportJson(0, mode)] = mode;
    EXPECT_EQ(modeOf.size(), 6u);  // every mode its own picture
    std::map<std::string, std::vector<int>> byPad;
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        const auto mode = modeOf.find(line.substr(space + 1));
        if (line.find("/sensor ") == std::string::npos || mode == modeOf.end()) continue;
        const auto start = line.find("Kimbral_RC-") + 11;
        byPad[line.substr(start, 12)].push_back(mode->second);
    }
    return byPad;
}

TEST(FleetDrill, AWardsNightArrivesInTheOrderItWasPlayed) {
    ScenarioRun run("ward-night");
    ASSERT_EQ(run.exit.code, 0) << testsupport::describe(run.exit) << run.errors;
    EXPECT_EQ(run.tally.outcomes,
              (std::map<std::string, std::size_t>{{"acked", run.tally.outcomes["acked"]}}));
    run.expectSubscriberMatchesTheLedger();
    const auto modes = switchedModes(run.all.lines());
    EXPECT_EQ(modes.at(deviceId(123)), (std::vector<int>{0, 3, 4, 1, 0, 3, 4, 0}));
    EXPECT_EQ(modes.at(deviceId(25)), (std::vector<int>{0, 1, 3, 4, 42, 4, 44, 3, 0}));
    EXPECT_EQ(modes.at(deviceId(199)), (std::vector<int>{0, 3, 4, 0}));
}

TEST(FleetDrill, TheConsoleTakesDrillsAndStopAndALostReportFailsTheRun) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "20", "--time-scale", "60"});
    ASSERT_TRUE(online.waitForLines(20, kBound)) << fleet->stderrText();
    fleet->writeStdin("off 0-4\noff 0-9\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched off 5 pads\nSwitched off 5 pads\n", kBound));
    fleet->writeStdin("on 0-9\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched on 10 pads\n", kBound));
    ASSERT_TRUE(online.waitForLines(30, kBound));
    // A bad command changes nothing.
    fleet->writeStdin("cut 0-9\n");
    ASSERT_TRUE(fleet->waitForStdout("cut needs \"cut <pads> <duration>\"\n", kBound))
        << fleet->stdoutText();
    // Reports written into a stall are still unacknowledged when the run stops.
    fleet->writeStdin("stall all 10m\n");
    ASSERT_TRUE(fleet->waitForStdout("Stalled the network of 20 pads for 10m\n", kBound));
    ASSERT_TRUE(fleet->waitForOutput(
        [](const std::string&, const std::string& err) {
            const auto at = err.rfind("in flight ");
            return at != std::string::npos && std::atoi(err.c_str() + at + 10) >= 20;
        },
        kBound))
        << fleet->stderrText();
    fleet->writeStdin("stop\n");
    const auto exit = fleet->waitForExit(kBound);
    EXPECT_EQ(exit.code, 1) << testsupport::describe(exit);
    const std::string out = fleet->stdoutText();
    EXPECT_NE(out.find("Stopping\n"), std::string::npos) << out;
    EXPECT_GE(summaryCount(out, "unacknowledged at stop"), 20u) << out;
}

TEST(FleetDrill, ALedgerOnAFullDiskIsGivenUpAndTheRunGoesOn) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "5", "--ledger", "/dev/full"});
    ASSERT_TRUE(online.waitForLines(5, kBound)) << fleet->stderrText();
    ASSERT_TRUE(fleet->waitForStderr("excute-fleet: writing the ledger /dev/full failed (", kBound))
        << fleet->stderrText();
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    EXPECT_EQ(summaryCount(summary, "acked"), 5u) << summary;
    const std::string errors = fleet->stderrText();
    EXPECT_EQ(errors.find("writing the ledger"), errors.rfind("writing the ledger")) << errors;
}

TEST(FleetDrill, AFaultyScenarioEndsTheRunBeforeAnythingConnects) {
    const auto file = std::filesystem::path(testing::TempDir()) /
                      ("faulty-" + std::to_string(::getpid()) + ".scenario");
    std::ofstream(file) << "0s all 1\n# fine so far\n10s cut 0-9 soon\n";
    const auto result = testsupport::runProcess(
        {EXCUTE_FLEET_PATH, "--pads", "10", "--scenario", file.string(), "127.0.0.1"}, {}, kBound);
    EXPECT_EQ(result.exit.code, 2) << result.err;
    EXPECT_TRUE(result.err.starts_with("excute-fleet: " + file.string() + ":3: ")) << result.err;
    std::filesystem::remove(file);
}

}  // namespace
