// excute-fleet as a program against a real mosquitto: every pad on the wire as one excute,
// steering, the report grid on a shortened clock, and a broker restart.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/device_ids.h"
#include "app/fleet_options.h"
#include "pad/reports.h"
#include "support/fleet_process.h"
#include "support/microsocks.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::startFleet;
using testsupport::stopAndSummarize;
using testsupport::Subscriber;
using testsupport::summaryCount;

// Each wait and each run of the program gets this one limit. The waits sit in ASSERT_TRUE or feed
// a later check, so a fleet that hangs fails its test.
constexpr auto kBound = testsupport::kFleetBound;
// Pad n has the id kFirstId + n, so pad 10 is 0x02B7E461000A. It must equal the id the fleet
// starts from, since expected lines are compared whole.
constexpr std::uint64_t kFirstId = 0x02B7E4610000;

std::string deviceId(std::uint32_t pad) { return fleet::deviceIdText(kFirstId + pad); }

// A Subscriber's line is the topic, one space and the payload. Topic and payload come from the pad
// library's own functions, so a comparison shows which pads reported and that the text arrived
// unchanged.
std::string onlineLine(std::uint32_t pad) {
    return pad::onlineTopic(deviceId(pad)) + " " + pad::onlineReportJson();
}

// Steered pads are expected to report with data type 0, the value each caller passes here.
std::string bedLine(std::uint32_t pad, int dataType, int mode) {
    return pad::sensorTopic(deviceId(pad)) + " " + pad::bedReportJson(dataType, mode);
}

// Pads report in no fixed order among each other, so lines are compared without order. A multiset,
// unlike a set, keeps duplicates, so a report that arrives twice makes the comparison fail.
std::multiset<std::string> asSet(const std::vector<std::string>& lines) {
    return {lines.begin(), lines.end()};
}

TEST(Fleet, EveryPadAnnouncesItselfByteExactOnItsOwnTopic) {
    MosquittoBroker broker;
    // The subscriber is set up before the fleet starts, or it could miss the first announcements.
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "200"});
    ASSERT_TRUE(online.waitForLines(200, kBound)) << fleet->stderrText();
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 0; pad < 200; ++pad) expected.insert(onlineLine(pad));
    EXPECT_EQ(asSet(online.lines()), expected);
    // The counts below come from the summary the fleet prints when it stops, so it has to be
    // stopped before they can be read.
    const std::string summary = stopAndSummarize(*fleet);
    EXPECT_NE(summary.find("pads: 200\n"), std::string::npos) << summary;
    EXPECT_EQ(summaryCount(summary, "acknowledged"), 200u) << summary;
    EXPECT_EQ(summaryCount(summary, "acked"), 200u) << summary;
    EXPECT_NE(summary.find("unacknowledged at stop: 0\n"), std::string::npos) << summary;
}

// Each command is followed by two waits, for the fleet's answer and for the reports. The
// subscriber's line count is cumulative: 200 after all pads, 201 after pad 5, 211 after pads 0 to
// 9.
TEST(Fleet, SteeringReachesExactlyTheSelectedPads) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    Subscriber sensor(broker.address(), "Pelmar/Kimbral/+/sensor");
    auto fleet = startFleet(broker.address(), {"--pads", "200"});
    ASSERT_TRUE(online.waitForLines(200, kBound)) << fleet->stderrText();

    fleet->writeStdin("all 3\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched 200 pads to Mode: 3\n", kBound));
    ASSERT_TRUE(sensor.waitForLines(200, kBound));
    fleet->writeStdin("5 41\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched 1 pads to Mode: 41\n", kBound));
    ASSERT_TRUE(sensor.waitForLines(201, kBound));
    // A range includes both ends, so 0-9 is ten pads. Pad 5 is among them and is switched a third
    // time.
    fleet->writeStdin("0-9 44\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched 10 pads to Mode: 44\n", kBound));
    ASSERT_TRUE(sensor.waitForLines(211, kBound));
    // A bad line changes nothing and says what is wrong.
    fleet->writeStdin("0-9 46\n200 1\n");
    // Pads are numbered 0 to 199, so 200 is the first number out of range. Only the second line's
    // error is waited for; the first line's is then looked up at once, which relies on the fleet
    // answering its input in order.
    ASSERT_TRUE(fleet->waitForStdout("no pad 200 in a fleet of 200\n", kBound));
    EXPECT_NE(fleet->stdoutText().find("mode 46 is outside 0 to 45\n"), std::string::npos);

    // Pad 5 is expected three times, with modes 3, 41 and 44, and the other pads below 10 twice:
    // 200 + 1 + 10 = 211 lines.
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 0; pad < 200; ++pad) expected.insert(bedLine(pad, 0, 3));
    expected.insert(bedLine(5, 0, 41));
    for (std::uint32_t pad = 0; pad < 10; ++pad) expected.insert(bedLine(pad, 0, 44));
    // The fleet is stopped before the lines are compared, so a report wrongly sent for one of the
    // bad lines has a chance to show up as an extra one.
    const std::string summary = stopAndSummarize(*fleet);
    EXPECT_EQ(asSet(sensor.lines()), expected);
    // The comma in the searched text ends the number, so a count such as 2110 would not match.
    EXPECT_NE(summary.find("data type 0: 211,"), std::string::npos) << summary;
}

TEST(Fleet, SeveralLoopsShareThePadsAndTheSteering) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    Subscriber sensor(broker.address(), "Pelmar/Kimbral/+/sensor");
    auto fleet = startFleet(broker.address(), {"--pads", "50", "--threads", "3"});
    ASSERT_TRUE(online.waitForLines(50, kBound)) << fleet->stderrText();
    // Thirty pads are more than one thread's even share of 50 pads (about 17), so the switch has
    // to reach more than one loop, and the answer must be a single total of 30 rather than one
    // count a loop.
    fleet->writeStdin("10-39 2\n");
    ASSERT_TRUE(fleet->waitForStdout("Switched 30 pads to Mode: 2\n", kBound));
    ASSERT_TRUE(sensor.waitForLines(30, kBound));
    std::multiset<std::string> expected;
    for (std::uint32_t pad = 10; pad < 40; ++pad) expected.insert(bedLine(pad, 0, 2));
    EXPECT_EQ(asSet(sensor.lines()), expected);
    const std::string summary = stopAndSummarize(*fleet);
    EXPECT_NE(summary.find("pads: 50\n"), std::string::npos) << summary;
}

// A shard runs only its block of pads, with their fleet-wide numbers and ids, and leaves
// steering of other shards' pads alone; the job's index picks the shard as --shard does.
TEST(Fleet, AShardRunsItsBlockOnly) {
    // Both ways of choosing the shard must give the same result, so the same checks run on each,
    // with a new broker and new subscribers to keep the first run's lines out of the second.
    for (const bool fromJob : {false, true}) {
        SCOPED_TRACE(fromJob ? "--shards and JOB_COMPLETION_INDEX" : "--shard");
        MosquittoBroker broker;
        Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
        Subscriber sensor(broker.address(), "Pelmar/Kimbral/+/sensor");
        // Shards are counted from 0, so index 1 of 2 is the second half of 20 pads: numbers 10 to
        // 19. With --shards the index comes from the environment, passed as the third argument.
        auto fleet = fromJob ? startFleet(broker.address(), {"--pads", "20", "--shards", "2"},
                                          {"JOB_COMPLETION_INDEX=1"})
                             : startFleet(broker.address(), {"--pads", "20", "--shard", "1/2"});
        ASSERT_TRUE(online.waitForLines(10, kBound)) << fleet->stderrText();
        // The range straddles the two shards: 5 to 9 belong to shard 0 and 10 to 14 to this one.
        // The fleet therefore answers with 5 pads, not 10, and gives no error for the rest.
        fleet->writeStdin("5-14 42\n");
        ASSERT_TRUE(fleet->waitForStdout("Switched 5 pads to Mode: 42\n", kBound));
        ASSERT_TRUE(sensor.waitForLines(5, kBound));
        const std::string summary = stopAndSummarize(*fleet);
        std::multiset<std::string> expectedOnline;
        std::multiset<std::string> expectedSensor;
        for (std::uint32_t pad = 10; pad < 20; ++pad) expectedOnline.insert(onlineLine(pad));
        for (std::uint32_t pad = 10; pad < 15; ++pad) expectedSensor.insert(bedLine(pad, 0, 42));
        EXPECT_EQ(asSet(online.lines()), expectedOnline);
        EXPECT_EQ(asSet(sensor.lines()), expectedSensor);
        // The summary counts the shard's own pads, not the 20 of the whole fleet.
        EXPECT_NE(summary.find("pads: 10\n"), std::string::npos) << summary;
    }
}

// No broker is started here: the program has to refuse these arguments by itself. The cases are a
// pad count of zero, a missing broker host, and shard 2 of 2, where only 0 and 1 exist.
TEST(Fleet, BadCommandLinesEndWithStatus2BeforeConnecting) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--pads", "0", "127.0.0.1"}, {"--pads", "3"}, {"--shard", "2/2", "127.0.0.1"}}) {
        std::vector<std::string> argv{EXCUTE_FLEET_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = testsupport::runProcess(argv, {}, kBound);
        EXPECT_EQ(result.exit.code, 2) << result.err;
        // The reason comes first on stderr and the usage line after it, while stdout stays empty,
        // so a script reading stdout gets nothing from a failed start.
        EXPECT_TRUE(result.err.starts_with("excute-fleet: ")) << result.err;
        EXPECT_NE(result.err.find("\nUsage: excute-fleet [options] <broker_host>\n"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(result.out.empty());
    }
}

TEST(Fleet, HelpAndVersionPrintTheirTextAndEndWithStatus0) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // The second case is a command line that could start a fleet, yet --version among its options
    // still only prints the version and ends.
    for (const auto& c : {Case{{"--version"}, "excute-fleet " PROJECT_VERSION_TEXT "\n"},
                          Case{{"--pads", "3", "--version", "127.0.0.1"},
                               "excute-fleet " PROJECT_VERSION_TEXT "\n"},
                          Case{{"--help"}, fleet::usageText()}}) {
        std::vector<std::string> argv{EXCUTE_FLEET_PATH};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const auto result = testsupport::runProcess(argv, {}, kBound);
        EXPECT_EQ(result.exit.code, 0) << result.err;
        // Text that was asked for goes to stdout and is compared whole, with nothing on stderr,
        // the reverse of a bad command line.
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(Fleet, SaysHowManyDescriptorsItNeedsWhenItMayNotHaveThem) {
    // A hard limit of 100 descriptors cannot hold 200 pads; the HTTP server's connections have
    // descriptors of their own.
    struct Case {
        std::string options;
        std::string need;
    };
    // The need is a sum of the parts named in the message: 200 + 64 = 264 without the HTTP server,
    // and 200 + 65 + 64 = 329 with it.
    for (const auto& c :
         {Case{"--pads 200", "264 open files (200 for the pads, 64 for the rest)"},
          Case{"--pads 200 --http 127.0.0.1:0",
               "329 open files (200 for the pads, 65 for the HTTP server, 64 for the rest)"}}) {
        SCOPED_TRACE(c.options);
        // A plain ulimit -n sets the soft and the hard limit, so the fleet cannot raise its own
        // back to what it needs. The exec replaces the shell with the fleet, which keeps the limit
        // and whose exit status is the one checked.
        const auto result =
            testsupport::runProcess({"sh", "-c",
                                     std::string("ulimit -n 100 && exec ") + EXCUTE_FLEET_PATH +
                                         " " + c.options + " 127.0.0.1"},
                                    {}, kBound);
        EXPECT_EQ(result.exit.code, 2) << result.err;
        EXPECT_NE(result.err.find("excute-fleet: the fleet needs " + c.need +
                                  "; this process may have at most 100\n"),
                  std::string::npos)
            << result.err;
    }
}

TEST(Fleet, ASecondSignalEndsItAtOnce) {
    MosquittoBroker broker;
    Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    auto fleet = startFleet(broker.address(), {"--pads", "5", "--time-scale", "60"});
    ASSERT_TRUE(online.waitForLines(5, kBound)) << fleet->stderrText();
    // Minute reports published while the broker is away wait for their acknowledgement, so
    // the first signal's stop waits for them.
    broker.stop();
    ASSERT_TRUE(fleet->waitForStderr("reconnecting 5, acknowledged", kBound));
    // The report must be in flight before the first signal, or the stop would have nothing to wait
    // for and could finish before the second. The searched text is open at its end, so 10 to 19 in
    // flight match too.
    ASSERT_TRUE(fleet->waitForStderr("in flight 1", kBound)) << fleet->stderrText();
    fleet->signal(SIGINT);
    // The second signal is sent only once the stop has been announced. Two SIGINTs sent back to
    // back could merge into one while the first is pending.
    ASSERT_TRUE(fleet->waitForStderr("stopping: ", kBound));
    fleet->signal(SIGINT);
    const auto exit = fleet->waitForExit(kBound);
    // The status is 128 + 2 = 130, the usual one for a program ended by SIGINT. Stdout is empty
    // because the summary, which an orderly stop prints, is left out.
    EXPECT_EQ(exit.code, 128 + SIGINT) << testsupport::describe(exit);
    EXPECT_TRUE(fleet->stdoutText().empty());
}

TEST(Fleet, TakesTheProxyRouteAsExcuteDoes) {
    for (const bool withLogin : {false, true}) {
        SCOPED_TRACE(withLogin ? "with a login" : "without a login");
        // Without a value the proxy is started with no login, and the address given to the fleet
        // then has no user part either.
        std::optional<testsupport::Microsocks::Login> login;
        if (withLogin) login = testsupport::Microsocks::Login{"pads", "s3cret"};
        testsupport::Microsocks proxy(login);
        MosquittoBroker broker;
        Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
        const std::string userInfo = withLogin ? "pads:s3cret@" : "";
        auto fleet = startFleet(broker.address(), {"--pads", "20"},
                                {"all_proxy=socks5://" + userInfo + proxy.address() + ":1080"});
        ASSERT_TRUE(online.waitForLines(20, kBound)) << fleet->stderrText();
        stopAndSummarize(*fleet);
        // Every pad's connection came from the proxy's outgoing address.
        EXPECT_EQ(broker.connectionsFrom(proxy.bindAddress()), 20u) << broker.log();
    }
}

// Per pad, the kinds of report seen: "1" minute, "2" ten-minute, "online".
std::map<std::string, std::vector<std::string>> reportsByPad(
    const std::vector<std::string>& lines) {
    // Each pad's kinds are kept in the order they arrived, which the caller needs to tell what
    // came after what.
    std::map<std::string, std::vector<std::string>> byPad;
    for (const auto& line : lines) {
        // The marker is 11 characters long and the id is the 12 that follow it. Lines passed in
        // must contain the marker, since the result of find is used as it is.
        const auto start = line.find("Kimbral_RC-") + 11;
        const std::string id = line.substr(start, 12);
        if (line.find("/online ") != std::string::npos) {
            byPad[id].push_back("online");
        } else {
            // The quoted name with its colon is also 11 characters, so one character is taken
            // right after it: a payload with "dataType":2 gives "2". This needs a one-digit type
            // with no space before it.
            const auto type = line.find("\"dataType\":");
            byPad[id].push_back(line.substr(type + 11, 1));
        }
    }
    return byPad;
}

TEST(Fleet, ReportsFollowEachPadsGridOnAShortenedClock) {
    MosquittoBroker broker;
    Subscriber all(broker.address(), "Pelmar/Kimbral/#");
    // A minute every second, ten minutes every ten seconds.
    auto fleet = startFleet(broker.address(), {"--pads", "200", "--time-scale", "60"});
    // Per pad: the online report, ten minute reports, one ten-minute report and its online
    // report.
    ASSERT_TRUE(all.waitForLines(200 * 13, kBound)) << fleet->stderrText();
    // The wait above counts 200 * 13 = 2600 lines over the whole fleet, which does not say how
    // they are spread. The loop below checks that each pad has its own 13.
    const std::string summary = stopAndSummarize(*fleet);
    const auto byPad = reportsByPad(all.lines());
    ASSERT_EQ(byPad.size(), 200u);
    for (const auto& [id, kinds] : byPad) {
        SCOPED_TRACE(id);
        ASSERT_GE(kinds.size(), 13u);
        EXPECT_EQ(kinds.front(), "online");
        EXPECT_GE(std::count(kinds.begin(), kinds.end(), "1"), 10);
        // The ten-minute report, then a fresh online report after it.
        const auto tenMinute = std::find(kinds.begin(), kinds.end(), "2");
        // Searching on from the ten-minute report keeps the pad's very first online report from
        // passing for the fresh one.
        ASSERT_NE(tenMinute, kinds.end());
        EXPECT_NE(std::find(tenMinute, kinds.end(), "online"), kinds.end());
    }
    EXPECT_NE(summary.find("failed: 0\n"), std::string::npos) << summary;
}

TEST(Fleet, EveryPadRidesOutABrokerRestartAndNoReportIsLost) {
    MosquittoBroker broker(true);
    Subscriber all(broker.address(), "Pelmar/Kimbral/#", "fleet-restart-watcher");
    auto fleet = startFleet(broker.address(), {"--pads", "200", "--time-scale", "60"});
    // An average of three lines a pad means the fleet is well into its reporting when the broker
    // goes away.
    ASSERT_TRUE(all.waitForLines(200 * 3, kBound)) << fleet->stderrText();
    broker.stop();
    // Reports published while the broker is away are stored by each pad.
    ASSERT_TRUE(fleet->waitForStderr("reconnecting 200", kBound)) << fleet->stderrText();
    broker.restart();
    ASSERT_TRUE(fleet->waitForOutput(
        [](const std::string&, const std::string& err) {
            // Stderr keeps its old status lines, and the fleet was fully online before the outage
            // too. The last such line must therefore come after the last one with 200
            // reconnecting. The first condition is needed because npos is the largest value and
            // would pass the comparison when nothing was found.
            return err.rfind("online 200/200, reconnecting 0") != std::string::npos &&
                   err.rfind("online 200/200, reconnecting 0") > err.rfind("reconnecting 200");
        },
        kBound))
        << fleet->stderrText();
    const std::string summary = stopAndSummarize(*fleet);
    const auto published = summaryCount(summary, "reports published");
    // Each pad lost its connection at least once; a pad that needed more than one reconnection
    // makes the number larger, so only the lower limit is checked.
    EXPECT_GE(summaryCount(summary, "reconnections"), 200u) << summary;
    EXPECT_EQ(summaryCount(summary, "acknowledged"), published) << summary;
    EXPECT_EQ(summaryCount(summary, "unacknowledged at stop"), 0u) << summary;
    // Every report reached the subscriber; a re-sent one may come twice.
    ASSERT_TRUE(all.waitForLines(published, kBound)) << summary;
}

}  // namespace
