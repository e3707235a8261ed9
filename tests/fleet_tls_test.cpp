// The fleet over TLS against a real mosquitto: the broker's certificate checked against the
// given CA and for the broker's address, a failed check keeping the pads out with its cause,
// and a broker that never answers the handshake bounded by the try's deadline.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "model/device_ids.h"
#include "mqtt/types.h"
#include "pad/reports.h"
#include "support/certificates.h"
#include "support/fleet_process.h"
#include "support/microsocks.h"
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

// The same limit as for the fleet without TLS. Handshakes get no extra time, except in the test
// that has to sit through the connect time-out.
constexpr auto kBound = testsupport::kFleetBound;
// The first pad's id; later pads count up from it. The tests use it both for expected topics and
// for the names of certificate files.
constexpr std::uint64_t kFirstId = 0x02B7E4610000;

// A broker whose TLS listener shows a certificate of `authority` for its own address.
MosquittoBroker brokerCertifiedBy(CertificateAuthority& authority) {
    // The certificate is issued in a callback because it has to name the address the broker will
    // listen on. The lambda refers to the caller's authority, so tests declare the authority
    // before the broker and it outlives the broker.
    return MosquittoBroker(TlsListener{authority.certificate(), [&](const std::string& address) {
                                           return authority.issueForAddress(address);
                                       }});
}

// Every one of the first `pads` pads' online report, byte for byte, and nothing else.
void expectEveryOnlineReport(const Subscriber& online, std::uint32_t pads) {
    // A multiset makes a missing, an extra and a doubled report all fail the comparison, whatever
    // order the pads came in.
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 0; pad < pads; ++pad) {
        const std::string id = fleet::deviceIdText(kFirstId + pad);
        expected.insert(pad::onlineTopic(id) + " " + pad::onlineReportJson());
    }
    // The lines are taken once into a local, so that begin and end belong to the same vector.
    const auto lines = online.lines();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
}

TEST(FleetTls, EveryPadAnnouncesItselfByteExactOverTls) {
    CertificateAuthority authority("fleet test CA");
    MosquittoBroker broker = brokerCertifiedBy(authority);
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    // The port is given outright here. The proxy test leaves it out and still expects 8883, so
    // between them they cover the option and the default that --tls brings.
    auto fleet = startFleet(broker.address(), {"--pads", "20", "--tls", "--cafile",
                                               authority.certificate().string(), "--port", "8883"});
    ASSERT_TRUE(online.waitForLines(20, kBound)) << fleet->stderrText() << broker.log();
    expectEveryOnlineReport(online, 20);
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    EXPECT_EQ(testsupport::summaryCount(summary, "acknowledged"), 20u) << summary;
    // The pads came in on the TLS listener, not the plain one.
    EXPECT_NE(broker.log().find(" on port 8883."), std::string::npos) << broker.log();
    // A run that does check the certificate must not print the warning about unchecked ones.
    EXPECT_EQ(fleet->stderrText().find("--insecure"), std::string::npos);
}

TEST(FleetTls, TheProxyRouteCarriesTls) {
    testsupport::Microsocks proxy;
    CertificateAuthority authority("fleet test CA");
    MosquittoBroker broker = brokerCertifiedBy(authority);
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    // The fleet knows the broker only by its address and reaches it through the proxy, so the
    // handshake runs end to end with the broker inside the proxied connection.
    auto fleet = startFleet(broker.address(),
                            {"--pads", "10", "--tls", "--cafile", authority.certificate().string()},
                            {"all_proxy=socks5://" + proxy.address() + ":1080"});
    ASSERT_TRUE(online.waitForLines(10, kBound)) << fleet->stderrText() << broker.log();
    expectEveryOnlineReport(online, 10);
    testsupport::stopAndSummarize(*fleet);
    // Every pad's connection came to the TLS listener from the proxy's outgoing address, and its
    // certificate was checked for the broker's address, not the proxy's.
    EXPECT_EQ(broker.connectionsFrom(proxy.bindAddress()), 10u) << broker.log();
    // Without a --port option this also shows that --tls alone picks port 8883.
    EXPECT_NE(broker.log().find(" on port 8883."), std::string::npos) << broker.log();
}

TEST(FleetTls, InsecureTakesACertificateThatWouldFailItsCheckAndSaysSo) {
    CertificateAuthority authority("broker CA");
    // For another address, and of an authority the fleet is not told of.
    MosquittoBroker broker(TlsListener{authority.certificate(), [&](const std::string&) {
                                           // The address the broker really has is ignored, so the
                                           // certificate's name is wrong as well as its issuer.
                                           // Either would be enough to keep a checking fleet out.
                                           return authority.issueForAddress("127.255.255.254");
                                       }});
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    // There is no --cafile: with --insecure the fleet starts without being told of an authority.
    auto fleet = startFleet(broker.address(), {"--pads", "3", "--tls", "--insecure"});
    ASSERT_TRUE(online.waitForLines(3, kBound)) << fleet->stderrText() << broker.log();
    expectEveryOnlineReport(online, 3);
    const std::string warning =
        "--insecure: the broker's certificate and name are not checked (for test brokers only)";
    // Calling rfind with position 0 only tries a match at the very start, so the warning must be
    // the first thing on stderr, before any status line.
    EXPECT_EQ(fleet->stderrText().rfind("excute-fleet: " + warning + "\n", 0), 0u)
        << fleet->stderrText();
    const std::string summary = testsupport::stopAndSummarize(*fleet);
    // The summary repeats the warning on a line of its own, so a saved summary also shows that
    // nothing was checked.
    EXPECT_NE(summary.find("\ntls: " + warning + "\n"), std::string::npos) << summary;
}

// The network stalls while a pad's handshake is under way: the handshake's outcome reaches the
// pad only when the stall is over, and the pad comes in then, not a connect time-out later.
TEST(FleetTls, AStallHoldsBackTheHandshakeUnderWay) {
    CertificateAuthority authority("fleet test CA");
    MosquittoBroker broker = brokerCertifiedBy(authority);
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    TemporaryDirectory directory("fleet-tls");
    const auto ledger = directory.path() / "ledger.jsonl";
    // A stopped broker: the kernel completes the pads' connections, nobody answers their hellos.
    ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
    auto fleet = startFleet(broker.address(),
                            {"--pads", "2", "--tls", "--cafile", authority.certificate().string(),
                             "--ledger", ledger.string()});
    // The result is kept and not asserted yet. A failed ASSERT leaves the test at once, and the
    // broker would stay stopped; a stopped process does not act on a normal termination signal
    // until it is continued.
    const bool connected = fleet->waitForOutput(
        [&](const std::string&, const std::string&) {
            // Two established connections mean both pads are past connecting and waiting inside
            // the handshake, which is where the stall has to catch them.
            return testsupport::establishedConnectionsTo(broker.address(),
                                                         testsupport::kMqttTlsPort) >= 2;
        },
        kBound);
    // The stall must be in force before the broker is continued. Otherwise the handshakes could
    // finish first and there would be nothing left to hold back.
    fleet->writeStdin("stall all 4s\n");
    const bool stalled = fleet->waitForStdout("Stalled the network of 2 pads for 4s\n", kBound);
    ::kill(broker.pid(), SIGCONT);
    // With the broker running again it is fine to leave the test early, so the two kept results
    // are asserted here.
    ASSERT_TRUE(connected);
    ASSERT_TRUE(stalled) << fleet->stdoutText();
    ASSERT_TRUE(online.waitForLines(2, kBound)) << fleet->stderrText() << broker.log();
    testsupport::stopAndSummarize(*fleet);
    const auto records = testsupport::readLedger(ledger);
    for (std::uint32_t pad = 0; pad < 2; ++pad) {
        SCOPED_TRACE(pad);
        // The times are looked up for each pad separately, since each has its own stall record and
        // its own successful try. Optional values tell a missing record from a time of zero.
        std::optional<double> stallAt, connectedAt;
        for (const auto& record : records) {
            if (record["pad"] != pad) continue;
            if (record["record"] == "drill") stallAt = testsupport::secondsOf(record["at"]);
            // Only a try that ended connected counts. Its end is taken, not its start, because the
            // try began before the stall and the end is what the stall delays.
            if (record["record"] == "try" && record["result"] == "connected")
                connectedAt = testsupport::secondsOf(record["ended"]);
        }
        // Both records must exist before the values are read; dereferencing an empty optional is
        // undefined.
        ASSERT_TRUE(stallAt && connectedAt);
        // The ledger's times are the pads' own clock's, to the microsecond.
        EXPECT_GE(*connectedAt, *stallAt + 4);
        // Ledger times are compared as seconds, so kBound is turned into seconds as a double. The
        // pad may come in up to a quarter of kBound after the four seconds are over.
        EXPECT_LT(*connectedAt, *stallAt + 4 + std::chrono::duration<double>(kBound).count() / 4)
            << *connectedAt - *stallAt << " s after the stall began";
    }
}

// The summary's line of a run whose every try failed for `cause`.
std::string everyTryFailedLine(std::size_t tries, const std::string& cause) {
    // For 12 tries and the cause "name mismatch" the line is "connection tries: 12 (connected: 0,
    // name mismatch: 12)". The line breaks at both ends force a match of the whole line, so a
    // second cause in the brackets would fail the test.
    const std::string count = std::to_string(tries);
    return "\nconnection tries: " + count + " (connected: 0, " + cause + ": " + count + ")\n";
}

// Each case breaks one check and leaves the other intact: first the right address under an
// authority the fleet does not trust, then a trusted authority with a certificate for another
// address. The error can then only come from the check that is meant.
TEST(FleetTls, ACertificateThatFailsItsCheckKeepsThePadsOutWithTheCause) {
    struct Case {
        const char* name;
        // The broker's certificate, by the broker's authority; the CA file the fleet trusts.
        bool forAnotherAddress;
        bool trustAnotherCa;
        // The full error as the ledger records it for each try, and below it the short cause under
        // which the summary and the status line group the tries.
        const char* error;
        const char* cause;
    };
    for (const auto& c :
         // mosquitto sends its CA along with its certificate: a self-signed one, not trusted.
         {Case{"another CA", false, true,
               "network Error : tls: certificate not trusted: self-signed certificate in "
               "certificate chain",
               "certificate not trusted"},
          Case{"another address", true, false,
               "network Error : tls: name mismatch: IP address mismatch", "name mismatch"}}) {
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
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written and closed before the fleet reads it. The scenario makes the fleet stop by
        // itself after eight seconds.
        std::ofstream(scenario) << "8s stop\n";
        // Only the fleet's trust changes between the cases; the broker's certificate is always
        // issued by the first authority.
        const auto& trusted = c.trustAnotherCa ? other : authority;
        auto fleet = startFleet(broker.address(),
                                {"--pads", "3", "--tls", "--cafile", trusted.certificate().string(),
                                 "--ledger", ledger.string(), "--scenario", scenario.string()});
        testsupport::expectQuietRetries(*fleet, ledger);
        const auto exit = fleet->waitForExit(kBound);
        // The run has to end through its own scenario: no signal may have killed it, and the wait
        // may not have run out.
        ASSERT_EQ(exit.signal, 0) << testsupport::describe(exit) << fleet->stderrText();
        ASSERT_FALSE(exit.timedOut);
        const auto tries = testsupport::readLedger(ledger, "try");
        std::map<std::uint32_t, int> triesByPad;
        for (const auto& record : tries) {
            EXPECT_EQ(record["result"], "failed") << record;
            EXPECT_EQ(record["error"], c.error) << record;
            // The map creates a pad's count at 0 on its first try, so the map's size is also the
            // number of pads that tried at all.
            ++triesByPad[record["pad"].get<std::uint32_t>()];
        }
        // Over eight seconds the back-off allows tries at 0, 1, 3 and 7 seconds.
        ASSERT_EQ(triesByPad.size(), 3u) << fleet->stderrText();
        // Waits of 1, 2 and 4 seconds between tries give four in eight seconds. One fewer or one
        // more is accepted, because a try near the end may or may not fit in.
        for (const auto& [pad, count] : triesByPad) {
            EXPECT_GE(count, 3) << pad;
            EXPECT_LE(count, 5) << pad;
        }
        const std::string summary = fleet->stdoutText();
        EXPECT_NE(summary.find("\nacknowledged: 0 ("), std::string::npos) << summary;
        // The number of tries comes from the ledger, so this also checks that ledger and summary
        // agree on how many there were.
        EXPECT_NE(summary.find(everyTryFailedLine(tries.size(), c.cause)), std::string::npos)
            << summary;
        // While they failed, the status line told why.
        EXPECT_NE(fleet->stderrText().find(std::string(", tries failing: ") + c.cause + " "),
                  std::string::npos)
            << fleet->stderrText();
    }
}

// The TCP connection succeeds and the handshake never moves, so only the time limit of the try can
// end it. That limit therefore has to cover the handshake and not just the connecting.
TEST(FleetTls, ABrokerThatNeverAnswersTheHandshakeFailsTheTryAtItsDeadline) {
    // The kernel completes the connections to a listening socket that never accepts; nothing
    // ever answers the client's hello.
    testsupport::ScriptedListener silent(testsupport::kMqttTlsPort);
    // The fleet needs a CA file it can load, but no certificate ever arrives to be checked against
    // it.
    CertificateAuthority authority("unused CA");
    TemporaryDirectory directory("fleet-tls");
    const auto ledger = directory.path() / "ledger.jsonl";
    auto fleet = startFleet(
        silent.address(),
        {"--tls", "--cafile", authority.certificate().string(), "--ledger", ledger.string()});
    // Declared outside the wait, so that the records found by the last call of the lambda are
    // still there for the checks below.
    std::vector<json> tries;
    // The session's connect timeout, 30 s, and then the ledger's second.
    ASSERT_TRUE(fleet->waitForOutput(
        [&](const std::string&, const std::string&) {
            // The ledger is read anew on each call, as the fleet adds to it while running. The
            // wait ends at the first finished try, whatever its result; the result is checked
            // afterwards.
            tries = testsupport::readLedger(ledger, "try");
            return !tries.empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(mqtt::defaults::kConnectTimeout +
                                                              kBound)))
        << fleet->stderrText();
    EXPECT_EQ(tries.front()["result"], "failed");
    // A time-out during the handshake is reported in the same words as a connection that could not
    // be made in time.
    EXPECT_EQ(tries.front()["error"], "network Error : dial tcp: i/o timeout") << tries.front();
    testsupport::stopAndSummarize(*fleet);
}

// A broker on the TLS port that asks for client certificates of its own authority.
MosquittoBroker brokerAskingForCertificates(CertificateAuthority& authority) {
    // The last value, true, is the difference from brokerCertifiedBy: it makes the listener ask
    // the client for a certificate. The same authority then signs both sides, so the fleet's
    // --cafile is that one too.
    return MosquittoBroker(TlsListener{
        authority.certificate(),
        [&](const std::string& address) { return authority.issueForAddress(address); }, true});
}

TEST(FleetMutualTls, PadsWithACertificateOfTheBrokersAuthorityComeIn) {
    CertificateAuthority authority("broker CA");
    MosquittoBroker broker = brokerAskingForCertificates(authority);
    TemporaryDirectory directory("fleet-tls");
    // One certificate for all pads, used with --cert and --key. Its name is no pad's id, and the
    // broker is expected to let all three in with it.
    const IssuedCertificate shared = authority.issueForClient("ward 7");
    for (std::uint32_t pad = 0; pad < 3; ++pad) {
        const std::string id = fleet::deviceIdText(kFirstId + pad);
        // For --cert-dir each pad has its own pair, found by file name: the pad's id with .crt for
        // the certificate and .key for the key.
        const IssuedCertificate own = authority.issueForClient(id);
        std::filesystem::copy_file(own.certificate, directory.path() / (id + ".crt"));
        std::filesystem::copy_file(own.key, directory.path() / (id + ".key"));
    }
    // Both ways run against the same broker, one after the other. The subscriber is made anew for
    // each, so the second run's three lines are not mixed with the first's.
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
        expectEveryOnlineReport(online, 3);
        const std::string summary = testsupport::stopAndSummarize(*fleet);
        EXPECT_EQ(testsupport::summaryCount(summary, "acknowledged"), 3u) << summary;
        // Nothing of the key files in what the fleet wrote.
        for (const auto& key :
             {shared.key, directory.path() / (fleet::deviceIdText(kFirstId) + ".key")}) {
            // Forty characters from offset 40 lie beyond the opening line of a PEM key, which is
            // 28 characters with its line end for BEGIN PRIVATE KEY, and before the first full
            // line of 64 ends at 92. The piece is thus key text with no line break in it, and
            // would be found if the fleet had printed the key.
            const std::string secret = contentsOf(key).substr(40, 40);
            EXPECT_EQ((summary + fleet->stderrText()).find(secret), std::string::npos);
        }
    }
}

TEST(FleetMutualTls, AnExpiredCertificateOrOneOfAnotherAuthorityIsKeptOut) {
    CertificateAuthority authority("broker CA");
    CertificateAuthority other("another CA");
    MosquittoBroker broker = brokerAskingForCertificates(authority);
    // Each case is a name, the client's certificate and the alert expected from the broker. The
    // extra true asks for an expired certificate from the right authority; the other one is in
    // date but signed by an authority the broker does not know.
    for (const auto& [name, client, alert] :
         {std::tuple{"expired", authority.issueForClient("ward 7", true),
                     "tls: sslv3 alert certificate expired"},
          std::tuple{"another CA", other.issueForClient("ward 7"),
                     "tls: tlsv1 alert unknown ca"}}) {
        SCOPED_TRACE(name);
        // Both cases share one broker and so one log. Its length at the start of a case marks
        // where that case's entries begin; without it the second case could pass on the first
        // one's message.
        const std::size_t logBefore = broker.log().size();
        TemporaryDirectory directory("fleet-tls");
        const auto ledger = directory.path() / "ledger.jsonl";
        const auto scenario = directory.path() / "stop.scenario";
        std::ofstream(scenario) << "8s stop\n";
        // The fleet trusts the broker's authority in both cases, so its own check of the broker
        // succeeds and the failure can only be about the client's certificate.
        auto fleet = startFleet(
            broker.address(), {"--pads", "2", "--tls", "--cafile", authority.certificate().string(),
                               "--cert", client.certificate.string(), "--key", client.key.string(),
                               "--ledger", ledger.string(), "--scenario", scenario.string()});
        testsupport::expectQuietRetries(*fleet, ledger);
        const auto exit = fleet->waitForExit(kBound);
        // As above, the stop comes from the scenario, so the process must end by itself within the
        // limit.
        ASSERT_EQ(exit.signal, 0) << testsupport::describe(exit) << fleet->stderrText();
        ASSERT_FALSE(exit.timedOut);
        const auto tries = testsupport::readLedger(ledger, "try");
        // With no records at all the loop below would check nothing and still pass.
        ASSERT_FALSE(tries.empty());
        // With TLS 1.3 the broker checks the client's certificate after the client's side of the
        // handshake is done: the pad learns of it from the broker's alert at its first read, and
        // the broker's log says why.
        for (const auto& record : tries) {
            EXPECT_EQ(record["result"], "failed") << record;
            // Only the alert is looked for, anywhere in the error, so the words around it may
            // differ.
            EXPECT_NE(record["error"].get<std::string>().find(alert), std::string::npos) << record;
        }
        EXPECT_NE(broker.log().find("certificate verify failed", logBefore), std::string::npos)
            << broker.log().substr(logBefore);
        const std::string summary = fleet->stdoutText();
        EXPECT_NE(summary.find("\nacknowledged: 0 ("), std::string::npos) << summary;
        // The two alerts differ, but the summary counts both under the same cause, so the details
        // are found only in the ledger and the broker's log.
        EXPECT_NE(summary.find(everyTryFailedLine(tries.size(), "handshake failure")),
                  std::string::npos)
            << summary;
    }
}

TEST(FleetMutualTls, ACertificateFileThatCannotBeUsedEndsTheRunBeforeAnyConnection) {
    CertificateAuthority authority("client CA");
    TemporaryDirectory directory("fleet-tls");
    const IssuedCertificate first = authority.issueForClient("first");
    const IssuedCertificate second = authority.issueForClient("second");
    // The directory gets files for pad 0 only. With two pads, pad 1's certificate is then the
    // first file that is missing, so the error has to name exactly that path.
    const std::string pad0 = fleet::deviceIdText(kFirstId);
    std::filesystem::copy_file(first.certificate, directory.path() / (pad0 + ".crt"));
    std::filesystem::copy_file(first.key, directory.path() / (pad0 + ".key"));
    const std::string missing =
        (directory.path() / (fleet::deviceIdText(kFirstId + 1) + ".crt")).string();
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    // The three cases are a file that is not there, a certificate with the key of another one, and
    // a key file given where a certificate belongs. Each error starts with the path of the file at
    // fault.
    for (const auto& c :
         {Case{{"--pads", "2", "--cert-dir", directory.path().string()},
               missing + ": cannot be read: No such file or directory"},
          Case{{"--cert", first.certificate.string(), "--key", second.key.string()},
               second.key.string() + ": not the key of " + first.certificate.string()},
          Case{{"--cert", first.key.string(), "--key", first.key.string()},
               first.key.string() + ": not a PEM certificate"}}) {
        std::vector<std::string> options{"--tls", "--cafile", authority.certificate().string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // Nothing is started at this address; the run must end over its files before it would
        // matter.
        auto fleet = startFleet("127.0.0.1", options);
        const auto exit = fleet->waitForExit(kBound);
        EXPECT_EQ(exit.code, 2) << c.error;
        // Stderr is compared whole: one line with the error, no usage text as after a bad command
        // line, and no status line from a fleet that had begun to run.
        EXPECT_EQ(fleet->stderrText(), "excute-fleet: " + c.error + "\n");
        // Both keys are looked for in each case, including the last, where a key file was read as
        // a certificate and its content could most easily slip into the message.
        for (const auto& key : {first.key, second.key}) {
            EXPECT_EQ(fleet->stderrText().find(contentsOf(key).substr(40, 40)), std::string::npos);
        }
    }
}

}  // namespace
