// The fleet over TLS against a real mosquitto: the broker's certificate checked against the
// given CA and for the broker's address, a failed check keeping the pads out with its cause,
// and a broker that never answers the handshake bounded by the try's deadline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_ids.h"
#include "mqtt/types.h"
#include "pad/reports.h"
#include "support/certificates.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/scripted_server.h"
#include "support/temporary_directory.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CertificateAuthority;
using testsupport::contentsOf;
using testsupport::IssuedCertificate;
using testsupport::MosquittoBroker;
using testsupport::startFleet;
using testsupport::Subscriber;
using testsupport::TemporaryDirectory;
using testsupport::TlsListener;

constexpr auto kBound = testsupport::kFleetBound;
constexpr std::uint64_t kFirstId = 0x02B7E4610000;

// The try records of the ledger, in order.
std::vector<json> tryRecords(const std::filesystem::path& ledger) {
    std::ifstream file(ledger, std::ios::binary);
    std::vector<json> tries;
    for (std::string line; std::getline(file, line);) {
        const json record = json::parse(line);
        if (record["record"] == "try") tries.push_back(record);
    }
    return tries;
}

// A broker whose TLS listener shows a certificate of `authority` for its own address.
MosquittoBroker brokerCertifiedBy(CertificateAuthority& authority) {
    return MosquittoBroker(TlsListener{authority.certificate(), [&](const std::string& address) {
                                           return authority.issueForAddress(address);
                                       }});
}

TEST(FleetTls, EveryPadAnnouncesItselfByteExactOverTls) {
    CertificateAuthority authority("fleet test CA");
    MosquittoBroker broker = brokerCertifiedBy(authority);
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "20", "--tls", "--cafile",
                                               authority.certificate().string(), "--port", "8883"});
    ASSERT_TRUE(online.waitForLines(20, kBound)) << fleet->stderrText() << broker.log();
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 0; pad < 20; ++pad) {
        const std::string id = fleet::deviceIdText(kFirstId + pad);
        expected.insert(pad::onlineTopic(id) + " " + pad::onlineReportJson());
    }
    const auto lines = online.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    EXPECT_EQ(testsupport::summaryCount(summary, "acknowledged"), 20u) << summary;
    // The pads came in on the TLS listener, not the plain one.
    EXPECT_NE(broker.log().find(" on port 8883."), std::string::npos) << broker.log();
}

TEST(FleetTls, ACertificateThatFailsItsCheckKeepsThePadsOutWithTheCause) {
    struct Case {
        const char* name;
        // The broker's certificate, by the broker's authority; the CA file the fleet trusts.
        bool forAnotherAddress;
        bool trustAnotherCa;
        const char* error;
    };
    for (const auto& c :
         // mosquitto sends its CA along with its certificate: a self-signed one, not trusted.
         {Case{"another CA", false, true,
               "network Error : tls: certificate not trusted: self-signed certificate in "
               "certificate chain"},
          Case{"another address", true, false,
               "network Error : tls: name mismatch: IP address mismatch"}}) {
        SCOPED_TRACE(c.name);
        CertificateAuthority authority("broker CA");
        CertificateAuthority other("another CA");
        MosquittoBroker broker(TlsListener{
            authority.certificate(), [&](const std::string& address) {
                return authority.issueForAddress(c.forAnotherAddress ? "127.255.255.254" : address);
            }});
        TemporaryDirectory directory("fleet-tls");
        const auto ledger = directory.path() / "ledger.jsonl";
        const auto scenario = directory.path() / "stop.scenario";
        std::ofstream(scenario) << "4s stop\n";
        const auto& trusted = c.trustAnotherCa ? other : authority;
        auto fleet = startFleet(broker.address(),
                                {"--pads", "3", "--tls", "--cafile", trusted.certificate().string(),
                                 "--ledger", ledger.string(), "--scenario", scenario.string()});
        const auto exit = fleet->waitForExit(kBound);
        ASSERT_EQ(exit.signal, 0) << testsupport::describe(exit) << fleet->stderrText();
        ASSERT_FALSE(exit.timedOut);
        const auto tries = tryRecords(ledger);
        std::map<std::uint32_t, int> triesByPad;
        for (const auto& record : tries) {
            EXPECT_EQ(record["result"], "failed") << record;
            EXPECT_EQ(record["error"], c.error) << record;
            ++triesByPad[record["pad"].get<std::uint32_t>()];
        }
        // Over four seconds the back-off allows tries at 0, 1 and 3 seconds: no spinning.
        ASSERT_EQ(triesByPad.size(), 3u) << fleet->stderrText();
        for (const auto& [pad, count] : triesByPad) {
            EXPECT_GE(count, 1) << pad;
            EXPECT_LE(count, 4) << pad;
        }
        EXPECT_NE(fleet->stdoutText().find("\nacknowledged: 0 ("), std::string::npos)
            << fleet->stdoutText();
    }
}

TEST(FleetTls, ABrokerThatNeverAnswersTheHandshakeFailsTheTryAtItsDeadline) {
    // The kernel completes the connections to a listening socket that never accepts; nothing
    // ever answers the client's hello.
    testsupport::ScriptedListener silent(testsupport::kMqttTlsPort);
    CertificateAuthority authority("unused CA");
    TemporaryDirectory directory("fleet-tls");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(
        silent.address(),
        {"--tls", "--cafile", authority.certificate().string(), "--ledger", ledger.string()});
    std::vector<json> tries;
    // The session's connect timeout, 30 s, and then the ledger's second.
    ASSERT_TRUE(fleet->waitForOutput(
        [&](const std::string&, const std::string&) {
            tries = tryRecords(ledger);
            return !tries.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(mqtt::defaults::kConnectTimeout +
                                                              kBound)))
        << fleet->stderrText();
    EXPECT_EQ(tries.front()["result"], "failed");
    EXPECT_EQ(tries.front()["error"], "network Error : dial tcp: i/o timeout") << tries.front();
    testsupport::stopAndSummarize(*fleet);
}

// A broker on the TLS port that asks for client certificates of its own authority.
MosquittoBroker brokerAskingForCertificates(CertificateAuthority& authority) {
    return MosquittoBroker(TlsListener{
        authority.certificate(),
        [&](const std::string& address) { return authority.issueForAddress(address); }, true});
}

TEST(FleetMutualTls, PadsWithACertificateOfTheBrokersAuthorityComeIn) {
    CertificateAuthority authority("broker CA");
    MosquittoBroker broker = brokerAskingForCertificates(authority);
    TemporaryDirectory directory("fleet-tls");
    const IssuedCertificate shared = authority.issueForClient("ward 7");
    for (std::uint32_t pad = 0; pad < 3; ++pad) {
        const std::string id = fleet::deviceIdText(kFirstId + pad);
        const IssuedCertificate own = authority.issueForClient(id);
        std::filesystem::copy_file(own.certificate, directory.path() / (id + ".crt"));
        std::filesystem::copy_file(own.key, directory.path() / (id + ".key"));
    }
    for (const auto& certificates :
         {std::vector<std::string>{"--cert", shared.certificate.string(), "--key",
                                   shared.key.string()},
          std::vector<std::string>{"--cert-dir", directory.path().string()}}) {
        SCOPED_TRACE(certificates.front());
        Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
        std::vector<std::string> options{"--pads", "3", "--tls", "--cafile",
                                         authority.certificate().string()};
        options.insert(options.end(), certificates.begin(), certificates.end());
        auto fleet = startFleet(broker.address(), options);
        ASSERT_TRUE(online.waitForLines(3, kBound)) << fleet->stderrText() << broker.log();
        const std::string summary = testsupport::stopAndSummarize(*fleet);
        EXPECT_EQ(testsupport::summaryCount(summary, "acknowledged"), 3u) << summary;
    }
}

TEST(FleetMutualTls, AnExpiredCertificateOrOneOfAnotherAuthorityIsKeptOut) {
    CertificateAuthority authority("broker CA");
    CertificateAuthority other("another CA");
    MosquittoBroker broker = brokerAskingForCertificates(authority);
    for (const auto& [name, client] :
         {std::pair{"expired", authority.issueForClient("ward 7", true)},
          std::pair{"another CA", other.issueForClient("ward 7")}}) {
        SCOPED_TRACE(name);
        const std::size_t logBefore = broker.log().size();
        TemporaryDirectory directory("fleet-tls");
        const auto ledger = directory.path() / "ledger.jsonl";
        const auto scenario = directory.path() / "stop.scenario";
        std::ofstream(scenario) << "4s stop\n";
        auto fleet = startFleet(
            broker.address(), {"--pads", "2", "--tls", "--cafile", authority.certificate().string(),
                               "--cert", client.certificate.string(), "--key", client.key.string(),
                               "--ledger", ledger.string(), "--scenario", scenario.string()});
        const auto exit = fleet->waitForExit(kBound);
        ASSERT_EQ(exit.signal, 0) << testsupport::describe(exit) << fleet->stderrText();
        ASSERT_FALSE(exit.timedOut);
        const auto tries = tryRecords(ledger);
        ASSERT_FALSE(tries.empty());
        // With TLS 1.3 the broker checks the client's certificate after the client's side of the
        // handshake is done: the pad learns of it as an alert or a reset at its first read or
        // write, and the broker's log says why.
        for (const auto& record : tries) EXPECT_EQ(record["result"], "failed") << record;
        EXPECT_NE(broker.log().find("certificate verify failed", logBefore), std::string::npos)
            << broker.log().substr(logBefore);
        EXPECT_NE(fleet->stdoutText().find("\nacknowledged: 0 ("), std::string::npos)
            << fleet->stdoutText();
    }
}

TEST(FleetMutualTls, ACertificateFileThatCannotBeUsedEndsTheRunBeforeAnyConnection) {
    CertificateAuthority authority("client CA");
    TemporaryDirectory directory("fleet-tls");
    const IssuedCertificate first = authority.issueForClient("first");
    const IssuedCertificate second = authority.issueForClient("second");
    const std::string pad0 = fleet::deviceIdText(kFirstId);
    std::filesystem::copy_file(first.certificate, directory.path() / (pad0 + ".crt"));
    std::filesystem::copy_file(first.key, directory.path() / (pad0 + ".key"));
    const std::string missing =
        (directory.path() / (fleet::deviceIdText(kFirstId + 1) + ".crt")).string();
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    for (const auto& c :
         {Case{{"--pads", "2", "--cert-dir", directory.path().string()},
               missing + ": cannot be read: No such file or directory"},
          Case{{"--cert", first.certificate.string(), "--key", second.key.string()},
               second.key.string() + ": not the key of " + first.certificate.string()},
          Case{{"--cert", first.key.string(), "--key", first.key.string()},
               first.key.string() + ": not a PEM certificate"}}) {
        std::vector<std::string> options{"--tls", "--cafile", authority.certificate().string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto fleet = startFleet("127.0.0.1", options);
        const auto exit = fleet->waitForExit(kBound);
        EXPECT_EQ(exit.code, 2) << c.error;
        EXPECT_EQ(fleet->stderrText(), "excute-fleet: " + c.error + "\n");
        for (const auto& key : {first.key, second.key}) {
            EXPECT_EQ(fleet->stderrText().find(contentsOf(key).substr(40, 40)), std::string::npos);
        }
    }
}

}  // namespace
