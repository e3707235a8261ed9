// --audit against a real mosquitto: every acknowledged report reaches the fleet's subscriber
// once; a topic the broker keeps from it, a restart without persistence and one with it show
// in the summary, the ledger and the exit status as they happened.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "model/device_ids.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/temporary_directory.h"

namespace fleet {
namespace {

using testsupport::kFleetBound;
using testsupport::MosquittoBroker;
using testsupport::readLedger;
using testsupport::startFleet;
using testsupport::stopAndSummarize;
using testsupport::summaryCount;
using testsupport::waitUntil;

// Reports the ledger records as acknowledged, of every pad or of one.
std::size_t ackedRecords(const std::filesystem::path& ledger,
                         std::optional<std::uint32_t> pad = std::nullopt) {
    std::size_t count = 0;
    for (const auto& record : readLedger(ledger, "report")) {
        if (record["outcome"] == "acked" && (!pad || record["pad"] == *pad)) ++count;
    }
    return count;
}

std::vector<std::string> auditedFleet(const std::filesystem::path& ledger, int pads) {
    return {"--pads",  std::to_string(pads), "--time-scale", "600", "--ramp", "0",
            "--audit", "--ledger",           ledger.string()};
}

// What the ledger's report records tell of the audit.
struct Audited {
    std::size_t acked = 0;           // acknowledged and delivered
    std::size_t neverDelivered = 0;  // acknowledged, never delivered
    std::size_t duplicates = 0;
    std::size_t unmatched = 0;  // records of messages that matched no report
};

Audited auditedOf(const std::filesystem::path& ledger) {
    Audited audited;
    for (const auto& record : readLedger(ledger)) {
        if (record["record"] == "unmatched") ++audited.unmatched;
        if (record["record"] == "duplicate") ++audited.duplicates;
        if (record["record"] != "report") continue;
        if (record["outcome"] == "acked") {
            ++audited.acked;
            EXPECT_FALSE(record["delivered"].is_null()) << record;
            EXPECT_GE(record["e2e_ms"].get<double>(), 0) << record;
            audited.duplicates += record["duplicates"].get<std::size_t>();
        } else if (record["outcome"] == "acked, never delivered") {
            ++audited.neverDelivered;
            EXPECT_TRUE(record["delivered"].is_null()) << record;
        }
    }
    return audited;
}

TEST(FleetAudit, EveryAcknowledgedReportReachesTheSubscribersOnce) {
    // One subscriber, and three sharing the pads.
    for (const char* connections : {"1", "3"}) {
        MosquittoBroker broker;
        testsupport::TemporaryDirectory directory("fleet-audit");
        const auto ledger = directory.path() / "ledger.jsonl";
        const auto report = directory.path() / "report.html";
        auto options = auditedFleet(ledger, 5);
        options.insert(options.end(),
                       {"--audit-connections", connections, "--report", report.string()});
        auto fleet = startFleet(broker.address(), options);
        ASSERT_TRUE(waitUntil([&] { return ackedRecords(ledger) >= 40; })) << fleet->stderrText();
        const std::string summary = stopAndSummarize(*fleet);
        const Audited audited = auditedOf(ledger);
        EXPECT_EQ(audited.neverDelivered, 0u) << connections;
        EXPECT_EQ(audited.duplicates, 0u) << connections;
        EXPECT_EQ(audited.unmatched, 0u) << connections;
        EXPECT_EQ(summaryCount(summary, "acked"), audited.acked) << summary;
        EXPECT_EQ(summaryCount(summary, "acknowledged"), audited.acked) << summary;
        EXPECT_EQ(summaryCount(summary, "delivered"), audited.acked) << summary;
        EXPECT_NE(summary.find("acked, never delivered: 0\n"), std::string::npos) << summary;
        EXPECT_NE(summary.find("(duplicates: 0, unmatched: 0)"), std::string::npos) << summary;
        EXPECT_NE(summary.find("\nend-to-end latency: median "), std::string::npos) << summary;
        // The run report draws the deliveries beside the acknowledgements (as a line, or as a
        // dot in a run of a second).
        const std::string page = testsupport::contentsOf(report);
        for (const char* drawn :
             {"id=\"chart-delivered\"", "id=\"chart-end-to-end\"", "data-series=\"delivered\""}) {
            EXPECT_NE(page.find(drawn), std::string::npos) << drawn;
        }
        // Each subscriber signs in under its own client id.
        const std::string log = broker.log();
        EXPECT_NE(log.find("excute-fleet-audit-0 "), std::string::npos) << log;
        EXPECT_EQ(log.find("excute-fleet-audit-0-2") != std::string::npos,
                  std::string(connections) == "3")
            << log;
    }
}

TEST(FleetAudit, ATopicTheBrokerKeepsFromTheSubscriberIsNeverDelivered) {
    // The pads may write their topics; the receiving side may read every pad's but pad 3's.
    constexpr std::uint32_t kPads = 6;
    constexpr std::uint64_t kFirstId = 0x02B7E4610000;
    std::string acl = "user pads\ntopic write Pelmar/#\nuser receiver\n";
    for (std::uint32_t pad = 0; pad < kPads; ++pad) {
        if (pad != 3) {
            acl += "topic read Pelmar/Kimbral/Kimbral_RC-" + deviceIdText(kFirstId + pad) + "/#\n";
        }
    }
    MosquittoBroker broker(false, {{"pads", "pad-secret"}, {"receiver", "receiver-secret"}}, acl);
    testsupport::TemporaryDirectory directory("fleet-audit");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto options = auditedFleet(ledger, kPads);
    options.insert(options.end(), {"--username", "pads", "--audit-username", "receiver"});
    auto fleet = startFleet(
        broker.address(), options,
        {"EXCUTE_FLEET_PASSWORD=pad-secret", "EXCUTE_FLEET_AUDIT_PASSWORD=receiver-secret"});
    ASSERT_TRUE(waitUntil([&] { return ackedRecords(ledger) >= 40; })) << fleet->stderrText();
    const std::string summary = stopAndSummarize(*fleet, 1);
    std::size_t pad3Acknowledged = 0;
    for (const auto& record : readLedger(ledger, "report")) {
        const bool pad3 = record["pad"] == 3;
        if (pad3) ++pad3Acknowledged;
        EXPECT_EQ(record["outcome"], pad3 ? "acked, never delivered" : "acked") << record;
    }
    EXPECT_GE(pad3Acknowledged, 5u);
    EXPECT_EQ(summaryCount(summary, "acked, never delivered"), pad3Acknowledged) << summary;
    EXPECT_EQ(ackedRecords(ledger, 3), 0u);
}

TEST(FleetAudit, AcrossARestartWithPersistenceEveryAcknowledgedReportArrives) {
    MosquittoBroker broker(true);
    testsupport::TemporaryDirectory directory("fleet-audit");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(broker.address(), auditedFleet(ledger, 5));
    ASSERT_TRUE(waitUntil([&] { return ackedRecords(ledger) >= 20; })) << fleet->stderrText();
    const std::size_t connected = testsupport::connectedTries(ledger);
    broker.restart();
    // Every pad has connected again and reported since.
    ASSERT_TRUE(waitUntil([&] { return testsupport::connectedTries(ledger) >= connected + 5; }))
        << fleet->stderrText();
    const std::size_t before = ackedRecords(ledger);
    ASSERT_TRUE(waitUntil([&] { return ackedRecords(ledger) >= before + 20; }))
        << fleet->stderrText();
    const std::string summary = stopAndSummarize(*fleet);
    const Audited audited = auditedOf(ledger);
    EXPECT_EQ(audited.neverDelivered, 0u);
    EXPECT_EQ(audited.unmatched, 0u);
    EXPECT_EQ(summaryCount(summary, "acked, never delivered"), 0u) << summary;
    EXPECT_EQ(summaryCount(summary, "acknowledged"), audited.acked) << summary;
}

TEST(FleetAudit, ARestartWithoutPersistenceLosesWhatTheBrokerHeldAndTheCountsAgree) {
    MosquittoBroker broker;
    testsupport::TemporaryDirectory directory("fleet-audit");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(broker.address(), auditedFleet(ledger, 20));
    ASSERT_TRUE(waitUntil([&] { return ackedRecords(ledger) >= 100; })) << fleet->stderrText();
    const std::size_t connected = testsupport::connectedTries(ledger);
    broker.restart();
    ASSERT_TRUE(waitUntil([&] { return testsupport::connectedTries(ledger) >= connected + 20; }))
        << fleet->stderrText();
    fleet->signal(SIGINT);
    const auto exit = fleet->waitForExit(kFleetBound);
    const std::string summary = fleet->stdoutText();
    const Audited audited = auditedOf(ledger);
    // What the broker lost with its restart never reached the subscriber: the summary, the
    // ledger and the exit status tell the same.
    EXPECT_EQ(summaryCount(summary, "acked, never delivered"), audited.neverDelivered) << summary;
    EXPECT_EQ(summaryCount(summary, "acked"), audited.acked) << summary;
    EXPECT_EQ(summaryCount(summary, "acknowledged"), audited.acked + audited.neverDelivered)
        << summary;
    EXPECT_EQ(exit.code, audited.neverDelivered > 0 ? 1 : 0) << fleet->stderrText();
    EXPECT_EQ(audited.unmatched, 0u);
}

TEST(FleetAudit, PadsWaitForTheSubscriberWhichTellsWhyItCannotConnect) {
    MosquittoBroker broker(false, {{"receiver", "receiver-secret"}});
    testsupport::TemporaryDirectory directory("fleet-audit");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto options = auditedFleet(ledger, 3);
    options.insert(options.end(), {"--audit-username", "receiver"});
    auto fleet = startFleet(broker.address(), options, {"EXCUTE_FLEET_AUDIT_PASSWORD=wrong"});
    // mosquitto answers a wrong password with "not authorized" (return code 5).
    const std::string refused = "audit: connection try at level 4 failed: not Authorized";
    ASSERT_TRUE(fleet->waitForOutput(
        [&](const std::string&, const std::string& errors) {
            return errors.find(refused) != std::string::npos;
        },
        kFleetBound))
        << fleet->stderrText();
    // No pad has tried to connect; the run ends with nothing lost.
    const std::string summary = stopAndSummarize(*fleet);
    EXPECT_TRUE(readLedger(ledger, "try").empty());
    EXPECT_EQ(summaryCount(summary, "reports published"), 0u) << summary;
}

}  // namespace
}  // namespace fleet
