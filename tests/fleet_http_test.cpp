// excute-fleet's HTTP server as a client meets it: a real fleet against a real mosquitto,
// its metrics read by Prometheus's own parser and matched with the ledger of the same run,
// the token rule, and requests that must not harm the fleet.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/fleet_process.h"
#include "support/loopback.h"
#include "support/mosquitto.h"
#include "support/temporary_directory.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::readLedger;
using testsupport::startFleet;

// One bound for the waits in the tests below: the polling loops, the promtool run, the exits of
// refused fleets and the raw connection.
constexpr auto kBound = testsupport::kFleetBound;

// Asks until `done` holds for an answer of GET `path`, within the bound.
bool waitForAnswer(httplib::Client& client, const std::string& path,
                   const std::function<bool(const std::string&)>& done) {
    // The deadline is looked at between requests, so an answer that comes in just after it still
    // counts. The steady clock keeps a change of the system's time from stretching or cutting the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto answer = client.Get(path);
        // A request that got no response is an empty result and must be tested before its status
        // is read. That, another status and an answer `done` rejects all mean "not yet", so the
        // loop asks again.
        if (answer && answer->status == 200 && done(answer->body)) return true;
        // Polling a server over HTTP: the test has no event to wait on but the next answer.
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The value of one sample line "name{labels} value" of a metrics text; -1 when absent.
// The sum of the samples whose series begins with `prefix` (a name, or a name and its first
// labels); -1 when there is none.
double sample(const std::string& metrics, const std::string& prefix) {
    std::istringstream lines(metrics);
    // -1 stands for "no such series" and lets a caller tell it from a series whose value is 0.
    double sum = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0 || line.starts_with("#")) continue;
        // The last space is the one before the value, as a label's value may hold spaces of its
        // own.
        const auto value = line.rfind(' ');
        // What stands between the prefix and the value. Prefix "a_total" on the line
        // "a_total{x=\"1\"} 5" leaves {x="1"}, and a prefix with all its labels and the closing
        // brace leaves nothing. A prefix that stops inside the braces needs a further label after
        // it: with "}" as the rest, the line is skipped.
        const auto rest = line.substr(prefix.size(), value - prefix.size());
        // The whole name or labels, not a longer name with the same beginning.
        if (!rest.empty() && rest.front() != ',' && rest.front() != '{') continue;
        // The first match lifts the sum from -1 to 0 before adding: samples of 3 and 4 give 0 + 3,
        // then 3 + 4 = 7.
        sum = std::max(sum, 0.0) + std::stod(line.substr(value + 1));
    }
    return sum;
}

// A broker and a fleet connected to it, for one test. The options must include --http, since the
// constructor waits for the port the fleet serves on; a test checks that port before it makes a
// client.
struct FleetWithHttp {
    explicit FleetWithHttp(std::vector<std::string> options,
                           std::vector<std::string> environment = {}) {
        fleet = startFleet(broker.address(), std::move(options), std::move(environment));
        port = testsupport::waitForHttpPort(*fleet);
    }
    // Declared before the fleet: it is running when the constructor's body asks for its address,
    // and it is destroyed after the fleet's process object.
    MosquittoBroker broker;
    std::unique_ptr<Process> fleet;
    // Stays 0 when no port was learned, which the tests assert against with the fleet's stderr as
    // the message.
    std::uint16_t port = 0;
};

// Brings about a known set of events, waits until the metrics show them all, then takes one answer
// and compares it with the ledger. The waits come first because the figures must have stopped
// moving when that answer is taken.
TEST(FleetHttp, MetricsPassPrometheusParserAndMatchTheLedger) {
    testsupport::TemporaryDirectory directory("fleet-http");
    const auto ledgerPath = directory.path() / "ledger.jsonl";
    constexpr int kPads = 40;
    // The periodic reports are a minute away: the run holds only what the test makes happen.
    FleetWithHttp run({"--pads", std::to_string(kPads), "--http", "127.0.0.1:0", "--keep-alive",
                       "4", "--ledger", ledgerPath.string()});
    ASSERT_NE(run.port, 0) << run.fleet->stderrText();
    httplib::Client client("127.0.0.1", run.port);
    const std::string allOnline = "excute_fleet_pads{state=\"online\"} " + std::to_string(kPads);
    // All the lines must stand in the same answer, so they hold together at one moment and not one
    // after another.
    auto metricsShow = [&](std::vector<std::string> lines) {
        return waitForAnswer(client, "/metrics", [&](const std::string& body) {
            for (const auto& line : lines) {
                // The line break ends the value: without it, a wanted "} 10" would also be found
                // in "} 100".
                if (body.find(line + "\n") == std::string::npos) return false;
            }
            return true;
        });
    };
    ASSERT_TRUE(metricsShow(
        {allOnline, "excute_fleet_reports_acknowledged_total{data_type=\"online\"} 40"}));

    // Ten mode switches, and five pads cut off for a second come back.
    auto commands = client.Post("/api/commands", "0-9 41\ncut 10-14 1s\n", "text/plain");
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->status, 200) << commands->body;
    EXPECT_EQ(json::parse(commands->body)["answers"],
              json({"Switched 10 pads to Mode: 41", "Cut the network of 5 pads for 1s"}));
    // All pads online could still be the state from before the cut. The five reconnections rule
    // that out, so after this wait the cut is over and its pads are back.
    ASSERT_TRUE(
        metricsShow({allOnline, "excute_fleet_reports_acknowledged_total{data_type=\"0\"} 10",
                     "excute_fleet_reconnections_total 5"}));

    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    // promtool gets the very text the figures below are read from, on its standard input.
    testsupport::ProcessOptions input;
    input.stdinData = metrics->body;
    const auto checked = testsupport::runProcess({"promtool", "check", "metrics"}, input, kBound);
    EXPECT_EQ(checked.exit.code, 0) << checked.out << checked.err << metrics->body;

    // The same figures from the ledger, once its loop has handed the last second's lines over.
    const std::string& text = metrics->body;
    std::map<std::string, double> fromMetrics;
    for (const std::string type : {"0", "1", "2", "online"}) {
        const std::string label = "{data_type=\"" + type + "\"}";
        fromMetrics["published " + type] =
            sample(text, "excute_fleet_reports_published_total" + label);
        fromMetrics["acknowledged " + type] =
            sample(text, "excute_fleet_reports_acknowledged_total" + label);
        fromMetrics["failed " + type] = sample(text, "excute_fleet_reports_failed_total" + label);
    }
    // The prefix stops before the closing brace, so the series of every further label are added
    // up.
    fromMetrics["tries connected"] =
        sample(text, "excute_fleet_connection_tries_total{result=\"connected\"");
    // The ledger side counts each try that did not connect under one name, so two results are
    // added here. A missing series would add -1 and spoil the match: both must be exposed even
    // while they are 0.
    fromMetrics["tries not connected"] =
        sample(text, "excute_fleet_connection_tries_total{result=\"failed\"") +
        sample(text, "excute_fleet_connection_tries_total{result=\"refused\"");
    fromMetrics["reconnections"] = sample(text, "excute_fleet_reconnections_total");
    fromMetrics["latencies"] = sample(text, "excute_fleet_puback_latency_seconds_count");

    auto fromLedger = [&] {
        std::map<std::string, double> counts;
        // Every name starts at 0, because the maps are compared whole and a name without records
        // would otherwise be missing. A report of an unexpected data type adds a name of its own
        // and so fails the comparison.
        for (const auto& [name, value] : fromMetrics) counts[name] = 0;
        for (const auto& record : readLedger(ledgerPath)) {
            if (record["record"] == "report") {
                // The topic decides first, so the data type of an online report is never read as a
                // number.
                const std::string type = record["topic"] == "online"
                                             ? "online"
                                             : std::to_string(record["data_type"].get<int>());
                ++counts["published " + type];
                // A report with neither outcome counts as published alone, as the two counters are
                // matched separately.
                if (record["outcome"] == "acked") ++counts["acknowledged " + type];
                if (record["outcome"] == "failed") ++counts["failed " + type];
                if (!record["latency_ms"].is_null()) ++counts["latencies"];
            } else if (record["record"] == "try") {
                ++counts[record["result"] == "connected" ? "tries connected"
                                                         : "tries not connected"];
            } else if (record["record"] == "lost") {
                ++counts["reconnections"];  // every pad lost came back
            }
        }
        return counts;
    };
    auto ledger = fromLedger();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The metrics' figures stay fixed while the ledger is read again from its start each time. On
    // a timeout the loop just ends, and the comparison after it prints both maps.
    while (ledger != fromMetrics && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);  // the ledger is written once a second
        ledger = fromLedger();
    }
    EXPECT_EQ(ledger, fromMetrics);
    // Fixed numbers as well, since two sources that miss the same events would still agree.
    EXPECT_EQ(fromMetrics["acknowledged 0"], 10);
    EXPECT_EQ(fromMetrics["acknowledged online"], kPads);
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
    testsupport::stopAndSummarize(*run.fleet);
}

// Runs the same requests for each way of giving the token, then searches answers, stdout summary
// and stderr for it.
TEST(FleetHttp, ATokenGuardsEveryRouteButThePageAndNeverShows) {
    const std::string token = "t0ken-Abc.123";
    testsupport::TemporaryDirectory directory("fleet-http-token");
    const auto tokenFile = directory.path() / "token";
    // The line ending is no part of the token: the requests below send it without one and must be
    // let in.
    std::ofstream(tokenFile) << token << "\r\n";
    const std::vector<std::string> http{"--pads", "3", "--http", "127.0.0.1:0"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), http.begin(), http.end());
        return more;
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        bool warned;  // of a token on the command line
    };
    for (const auto& c : {Case{"environment", http, {"EXCUTE_FLEET_TOKEN=" + token}, false},
                          Case{"file", with({"--http-token-file", tokenFile.string()}), {}, false},
                          Case{"command line", with({"--http-token", token}), {}, true}}) {
        SCOPED_TRACE(c.name);
        FleetWithHttp run(c.options, c.environment);
        ASSERT_NE(run.port, 0) << run.fleet->stderrText();
        httplib::Client client("127.0.0.1", run.port);
        const auto page = client.Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find("<canvas"), std::string::npos);
        for (const std::string path : {"/metrics", "/api/fleet", "/api/pads", "/api/pads/0"}) {
            const auto refused = client.Get(path);
            ASSERT_TRUE(refused) << path;
            EXPECT_EQ(refused->status, 401) << path;
            // The right token with one character more, which a comparison of just the token's
            // length would let through.
            const auto wrong = client.Get(path, {{"Authorization", "Bearer " + token + "x"}});
            ASSERT_TRUE(wrong) << path;
            EXPECT_EQ(wrong->status, 401) << path;
            const auto allowed = client.Get(path, {{"Authorization", "Bearer " + token}});
            ASSERT_TRUE(allowed) << path;
            EXPECT_EQ(allowed->status, 200) << path;
            EXPECT_EQ(allowed->body.find(token), std::string::npos) << path;
        }
        // Stopped before stderr is read, so that what the fleet says while ending is searched too.
        const auto summary = testsupport::stopAndSummarize(*run.fleet);
        const std::string errors = run.fleet->stderrText();
        EXPECT_EQ((summary + errors).find(token), std::string::npos);
        // Compares "was it found" with the case's flag, so the warning must appear for the command
        // line and must be absent for the other two.
        EXPECT_EQ(errors.find("excute-fleet: --http-token: every user of this machine can read "
                              "the token (ps); give it with --http-token-file or "
                              "EXCUTE_FLEET_TOKEN\n") != std::string::npos,
                  c.warned)
            << errors;
    }
}

// Each file must be turned down at startup with exit code 2. /dev/zero has neither a line break
// nor an end, so a reader without a limit would never come back from it.
TEST(FleetHttp, HostileSecretFilesEndTheRunWithOneLine) {
    testsupport::TemporaryDirectory directory("fleet-secret-files");
    const auto longLine = directory.path() / "long";
    // 5000 bytes and no line break: the first line is over the limit of 4096 though the file does
    // end.
    std::ofstream(longLine) << std::string(5000, 'x');
    const auto empty = directory.path() / "empty";
    // The file has a byte in it, but its first line is empty, and that is what counts.
    std::ofstream(empty) << "\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string error;
    };
    const std::string longText = longLine.string();
    for (const auto& c :
         {Case{"long token",
               {"--http-token-file", longText},
               "the token file " + longText + ": its first line is over 4096 bytes"},
          Case{"endless token",
               {"--http-token-file", "/dev/zero"},
               "the token file /dev/zero: its first line is over 4096 bytes"},
          Case{"endless password",
               {"--username", "u", "--password-file", "/dev/zero"},
               "the password file /dev/zero: its first line is over 4096 bytes"},
          Case{"empty token",
               {"--http-token-file", empty.string()},
               "--http-token-file " + empty.string() + ": empty"},
          Case{"missing token",
               {"--http-token-file", "/nonexistent/token"},
               "cannot read the token file /nonexistent/token"}}) {
        SCOPED_TRACE(c.name);
        auto fleet = startFleet("127.0.0.1", c.options);
        const auto exit = fleet->waitForExit(kBound);
        EXPECT_EQ(exit.code, 2);
        // The whole of stderr is compared, so a second line or a warning beside the error fails
        // the test.
        EXPECT_EQ(fleet->stderrText(), "excute-fleet: " + c.error + "\n");
    }
}

TEST(FleetHttp, AnAddressBeyondLoopbackNeedsAToken) {
    auto fleet = startFleet("127.0.0.1", {"--http", "0.0.0.0:0"});
    const auto exit = fleet->waitForExit(kBound);
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(fleet->stderrText().find("--http 0.0.0.0: an address other than loopback needs "
                                       "--http-token or EXCUTE_FLEET_TOKEN"),
              std::string::npos)
        << fleet->stderrText();
}

TEST(FleetHttp, HostileRequestsGetErrorsAndTheFleetGoesOn) {
    FleetWithHttp run({"--pads", "5", "--http", "127.0.0.1:0"});
    ASSERT_NE(run.port, 0) << run.fleet->stderrText();
    httplib::Client client("127.0.0.1", run.port);
    // 1 << 20 is 1,048,576 bytes, which must be answered as too large and not read as a command.
    const auto oversize = client.Post("/api/commands", std::string(1 << 20, 'a'), "text/plain");
    ASSERT_TRUE(oversize);
    EXPECT_EQ(oversize->status, 413);
    // Cut off inside the array. The content type matters: as text/plain the body would be taken
    // for command lines.
    const auto badJson = client.Post("/api/commands", "{\"commands\": [", "application/json");
    ASSERT_TRUE(badJson);
    EXPECT_EQ(badJson->status, 400);
    // Bytes that are no HTTP at all.
    const auto raw = testsupport::connectLoopback("127.0.0.1", run.port, kBound);
    // A plain socket, because the HTTP client can send well-formed requests alone.
    ASSERT_TRUE(raw.valid());
    const std::string junk = "\x01\x02 \xff\xfe nonsense\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed assertion
    // instead of a SIGPIPE that ends the test program.
    ASSERT_EQ(::send(raw.get(), junk.data(), junk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(junk.size()));
    char answer[64] = {};
    // One byte less than the buffer, which starts as zeros, so the answer is always a terminated
    // string.
    ASSERT_GT(::recv(raw.get(), answer, sizeof answer - 1, 0), 0);
    EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 400") << answer;
    // Asked after all three bad requests: the server still answers and all five pads are online.
    ASSERT_TRUE(waitForAnswer(client, "/api/fleet", [](const std::string& body) {
        return json::parse(body)["states"]["online"] == 5;
    }));
    testsupport::stopAndSummarize(*run.fleet);
}

}  // namespace
