// The simulator as a user runs it, and its reports layer, against real and fake brokers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "pad/reports.h"
#include "reports.h"
#include "support/excute_output.h"
#include "support/fake_broker.h"
#include "support/loopback.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::Subscriber;

const std::string kExcute = EXCUTE_PATH;
// Covers a single wait or a single short run. The silent-broker test needs longer and passes a
// limit of its own.
constexpr auto kBound = 15s;

using testsupport::kBanner;
using testsupport::kOnlineReport;
using testsupport::logMessages;

// Puts the program's path in front, so callers list only the arguments a user would type.
testsupport::ProcessResult runExcute(std::vector<std::string> args,
                                     std::chrono::milliseconds bound = kBound) {
    args.insert(args.begin(), kExcute);
    return testsupport::runProcess(std::move(args), {}, bound);
}

// Runs the simulator in a network namespace of its own, holding nothing but a loopback
// interface that is down, so that a host-name lookup fails without any query leaving
// this machine.
testsupport::ProcessResult runExcuteWithoutNetwork(std::vector<std::string> args) {
    // unshare creates the namespace and then runs the simulator in it. That can be forbidden on a
    // machine, so callers have to try it first.
    args.insert(args.begin(), {"unshare", "--net", kExcute});
    return testsupport::runProcess(std::move(args), {}, kBound);
}

// Takes only the beginning of the cause, so a caller can stop where the rest of the text depends
// on the system. The count is asserted before messages[0] is read, since an empty list has no
// first element.
void expectOneConnectFailure(const testsupport::ProcessResult& result, const std::string& cause) {
    EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
    EXPECT_EQ(result.out, "");
    const auto messages = logMessages(result.err);
    ASSERT_EQ(messages.size(), 1u) << result.err;
    // With start position 0, rfind looks at the beginning of the text alone, so a result of 0
    // means "starts with" and a match further on does not count.
    EXPECT_EQ(messages[0].rfind("Failed to connect to MQTT broker: " + cause, 0), 0u)
        << messages[0];
}

// The usage goes to standard output and leaves standard error empty, unlike the failures below,
// which are log lines on standard error.
TEST(ExcuteCommandLine, TooFewArgumentsPrintTheUsageAndExitWithStatus1) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}}) {
        const auto result = runExcute(args);
        EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
        EXPECT_EQ(result.out,
                  "Usage: ./excute <broker_ip> <device_id>\n"
                  "Example: ./excute 192.168.0.1 02B7E4611234\n");
        EXPECT_EQ(result.err, "");
    }
}

// No broker is started for this test. One single line about the id, and none about connecting,
// shows that the id is checked before a connection is tried.
TEST(ExcuteCommandLine, DeviceIdWithATopicWildcardIsRefusedAtStart) {
    // Covers a wildcard inside the id, one standing alone and one after a slash.
    for (const std::string id : {"02B7+4611234", "#", "a/#"}) {
        const auto result = runExcute({"127.0.0.1", id});
        EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
        EXPECT_EQ(result.out, "");
        const auto messages = logMessages(result.err);
        ASSERT_EQ(messages.size(), 1u) << result.err;
        EXPECT_EQ(messages[0], "Invalid device id '" + id +
                                   "': it must not hold '+' or '#', which no broker accepts in "
                                   "a topic");
    }
}

// Each first argument ends the program with exactly one connect-failure line.
TEST(ExcuteConnectFailure, EachBadAddressEndsWithTheConnectFailureLine) {
    const auto unused = testsupport::listenOnFreeLoopback().address;  // closed at once
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1 2", "no servers defined to connect to"},
        {"", "network Error : dial tcp :1883: missing address"},
        {unused, "network Error : dial tcp " + unused + ":1883: connect: connection refused"},
        // A first argument with a port of its own, or a bare IPv6 address, makes an address
        // with one colon too many: it parses, and opening it fails.
        {"10.0.0.5:1884",
         "network Error : dial tcp: address 10.0.0.5:1884:1883: too many colons in address"},
        {"::1", "network Error : dial tcp: address ::1:1883: too many colons in address"},
    };
    for (const auto& [address, cause] : cases) {
        SCOPED_TRACE(address);
        // The device id is a valid one, so that the address alone decides how the run ends.
        expectOneConnectFailure(runExcute({address, "02B7E4611234"}), cause);
    }
}

TEST(ExcuteConnectFailure, HostThatCannotBeLookedUpEndsWithTheConnectFailureLine) {
    // A trial run with the harmless command "true" finds out whether a namespace can be made.
    // Without one the lookup could send a query off this machine, so the test is skipped.
    if (testsupport::runProcess({"unshare", "--net", "true"}, {}, kBound).exit.code != 0) {
        GTEST_SKIP() << "no network namespace to keep the lookup on this machine";
    }
    // The top-level domain .invalid is reserved and does not resolve. The expected cause stops
    // after the host name, because the resolver's own words differ between systems.
    const std::string host = "no-such-host.invalid";
    expectOneConnectFailure(runExcuteWithoutNetwork({host, "02B7E4611234"}),
                            "network Error : dial tcp: lookup " + host + ": ");
}

TEST(ExcuteConnectFailure, BrokerAnsweringGarbageOrClosingEndsWithTheConnectFailureLine) {
    // The first answer has packet type 0, which MQTT does not allow; the second is a PINGRESP
    // where a CONNACK is due. With no bytes at all the script simply ends, and the client meets a
    // closed connection.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{0x00, 0x00}, "network Error : unsupported packet type 0x0"},
        {{0xD0, 0x00}, "network Error : non-CONNACK first packet received"},
        {{}, "network Error : EOF"},
    };
    for (const auto& [answer, cause] : cases) {
        SCOPED_TRACE(cause);
        // The script runs once per connection, so the second try gets the same answer as the
        // first. It holds a reference to the table's entry, which outlives the broker.
        FakeBroker broker([&answer](FakeConnection& c) {
            // The client's CONNECT is read first, so that the answer comes as a reply to it.
            c.readPacket(kBound);
            c.send(answer);
        });
        const auto result = runExcute({broker.address(), "02B7E4611234"});
        EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
        const auto messages = logMessages(result.err);
        ASSERT_EQ(messages.size(), 1u) << result.err;
        EXPECT_EQ(messages[0], "Failed to connect to MQTT broker: " + cause);
        // Two connections but a single log line: the failure of the first try is not reported by
        // itself.
        EXPECT_EQ(broker.acceptedCount(), 2u);  // level 4, then level 3
    }
}

TEST(ExcuteConnectFailure, SilentBrokerEndsTheProgramAfterBothStagesTimeOut) {
    // Keeps the connection open without a word. Its 90 s outlast the time one stage takes, so it
    // is the client that gives up.
    FakeBroker broker([](FakeConnection& c) { c.waitForClose(90s); });
    const auto start = std::chrono::steady_clock::now();
    // The usual 15 s would be too short for a run that has to last at least 60 s.
    const auto result = runExcute({broker.address(), "02B7E4611234"}, 120s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
    const auto messages = logMessages(result.err);
    ASSERT_EQ(messages.size(), 1u) << result.err;
    // Only the beginning and the timeout text are compared, leaving out whatever stands between
    // them.
    EXPECT_NE(messages[0].find("i/o timeout"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].rfind("Failed to connect to MQTT broker: network Error : ", 0), 0u);
    // A lower limit, which shows that the second stage waits out its own time as well instead of
    // sharing that of the first.
    EXPECT_GE(took, 60s);
}

TEST(ExcuteWithBroker, AnnouncesTheDeviceWithTheExactOnlineReport) {
    MosquittoBroker broker;
    // The wildcard takes in each topic below the device's own, so a further report sent by then
    // would break the exact comparison below.
    Subscriber subscriber(broker.address(), "Pelmar/Kimbral/Kimbral_RC-02B7E4611234/#");
    // A third argument is ignored.
    Process excute({kExcute, broker.address(), "02B7E4611234", "ignored"});
    ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    EXPECT_EQ(subscriber.output(),
              "Pelmar/Kimbral/Kimbral_RC-02B7E4611234/online " + kOnlineReport + "\n");
    // Pins the length of the shared constant itself, so that an accidental edit there is noticed
    // even if the program changes along with it.
    EXPECT_EQ(kOnlineReport.size(), 107u);

    // Awaited separately, because the report can reach the subscriber before the program has
    // written its log line.
    ASSERT_TRUE(excute.waitForStderr("Published online message", kBound));
    const auto messages = logMessages(excute.stderrText());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Connected to MQTT broker: tcp://" + broker.address() + ":1883");
    // The two ids differ on purpose of this check: the topic holds the id from the command line,
    // 02B7E4611234, while the report names the gateway 02B7E4600000.
    EXPECT_EQ(messages[1],
              "Published online message to topic "
              "'Pelmar/Kimbral/Kimbral_RC-02B7E4611234/online': "
              "DeviceId=Kimbralgate-02B7E4600000, Online=1");
    // Standard input is /dev/null: the console shows its banner and one prompt.
    EXPECT_TRUE(excute.waitForStdout(kBanner + "> ", kBound));
    EXPECT_EQ(excute.stdoutText(), kBanner + "> ");
    // The exit status is empty as long as the process runs.
    EXPECT_FALSE(excute.exitStatus()) << "the simulator keeps running";
}

TEST(ExcuteWithBroker, PasswordInTheAddressIsNeverShown) {
    MosquittoBroker broker;
    Subscriber subscriber(broker.address(), "Pelmar/Kimbral/Kimbral_RC-DEV/online");
    // In a URI %65 stands for the letter e, so the password has a raw form, s3cr%65t, and a
    // decoded one, s3cret.
    Process excute({kExcute, "operator:s3cr%65t@" + broker.address(), "DEV"});
    ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    ASSERT_TRUE(excute.waitForStderr("Published online message", kBound));
    const auto err = excute.stderrText();
    // The user name stays readable and only the password is replaced.
    EXPECT_NE(
        err.find("Connected to MQTT broker: tcp://operator:xxxxx@" + broker.address() + ":1883\n"),
        std::string::npos)
        << err;
    // Both forms of the password begin with these four characters, so one search finds either of
    // them.
    EXPECT_EQ(err.find("s3cr"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST(ExcuteWithBroker, PrintsAMessageTheBrokerSendsAndAcknowledgesItAfterwards) {
    using testsupport::encodePacket;
    // Answers the CONNECT and the online report first, so that the message below meets a client
    // whose start-up exchange is done.
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptAndAcknowledgeFirstPublish(kBound));
        // A PUBLISH with QoS 1: topic length 3, topic "c/d", packet id 0x002A, then the payload
        // "hi!". QoS 1 is what obliges the client to send a PUBACK.
        c.send(encodePacket(0x32, {0x00, 0x03, 'c', '/', 'd', 0x00, 0x2A, 'h', 'i', '!'}));
        ASSERT_TRUE(c.readPacket(kBound));  // its PUBACK
        c.waitForClose(kBound);
    });
    Process excute({kExcute, broker.address(), "02B7E4611234"});
    // The three packets on connection 0 are the CONNECT, the online report and the PUBACK, which
    // is why the PUBACK is looked up at index 2 below.
    ASSERT_TRUE(broker.waitForPackets(0, 3, kBound));
    const std::string received = "Received message: hi! from topic: c/d\n";
    // Waits for a total length instead of a text, since the place of the message is not fixed. The
    // 2 counts the prompt "> ".
    EXPECT_TRUE(excute.waitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.size() == kBanner.size() + 2 + received.size();
        },
        kBound));
    // The line comes whole, before, amid or after the console's banner and prompt.
    std::string out = excute.stdoutText();
    const auto at = out.find(received);
    ASSERT_NE(at, std::string::npos) << out;
    // erase changes the string and returns it. What remains has to be the untouched banner and
    // prompt, which also proves that the message was not split.
    EXPECT_EQ(out.erase(at, received.size()), kBanner + "> ");
    const auto packets = broker.connections().at(0).packets;
    EXPECT_EQ(packets.at(2).firstByte, 0x40);
    // The acknowledgement must carry the packet id the broker chose, 0x002A, high byte first.
    EXPECT_EQ(packets.at(2).body, (std::vector<std::uint8_t>{0x00, 0x2A}));
}

// Calls the reports layer inside the test process, without starting the simulator. GoogleTest
// builds a new fixture for each test, so no test shares a broker with another.
class ReportsWithBroker : public testing::Test {
protected:
    MosquittoBroker broker;
    const std::string topic = "Pelmar/Kimbral/Kimbral_RC-02B7E4611234/sensor";
};

TEST_F(ReportsWithBroker, BedReportsReachTheSubscriberAsTheExactBytes) {
    Subscriber subscriber(broker.address(), topic);
    // Connects before the capture of standard error begins, so that the captured text holds the
    // publish lines alone.
    auto client = sim::setupMQTT("tcp://" + broker.address() + ":1883", "reports-test");

    testing::internal::CaptureStderr();
    // The last two arguments are the data type and the mode. The mode is not the event number:
    // mode 3 is logged as event 3, but modes 41 and 44 both as event 4.
    sim::publishMessage(*client, topic, 0, 3);
    sim::publishMessage(*client, topic, 2, 41);
    sim::publishMessage(*client, topic, 1, 44);
    // Taken right after the third call, so each call must have logged its line by the time it
    // returns. Ending the capture before the first assertion also keeps a failing one from leaving
    // it switched on.
    const auto err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(subscriber.waitForLines(3, kBound));
    const auto lines = subscriber.lines();
    // Written out in full to pin field order, spelling and number format. The other two reports
    // are compared with what pad produces, which checks the arguments and the transport but not
    // the format.
    const std::string mode3 =
        R"({"dataType":0,"event":3,"sensors":"000000000001110011100000000000","activity":10,)"
        R"("activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":4,)"
        R"("sleepStatus":0,"pressedTime":0,"gateway":{"type":"Kimbralgate",)"
        R"("id":"Kimbralgate-02B7E4600000","rssi":-50}})";
    EXPECT_EQ(mode3.size(), 259u);
    EXPECT_EQ(lines.at(0), topic + " " + mode3);
    EXPECT_EQ(lines.at(1), topic + " " + pad::toJson(pad::makeBed(2, 41)).text);
    EXPECT_EQ(lines.at(2), topic + " " + pad::toJson(pad::makeBed(1, 44)).text);

    const auto messages = logMessages(err);
    const std::string prefix = "Published message to topic '" + topic + "': ";
    // The lines must come in the order of the calls, one for each, with the sensor digits spelled
    // out independently of pad.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  prefix + "DataType=0, Event=3, Sensors='000000000001110011100000000000'",
                  prefix + "DataType=2, Event=4, Sensors='022200222002220022200222002220'",
                  prefix + "DataType=1, Event=4, Sensors='011100111001110011100111000000'",
              }));
}

TEST_F(ReportsWithBroker, FailedPublishGivesExactlyOneErrorLine) {
    auto client = sim::setupMQTT("tcp://" + broker.address() + ":1883", "reports-test-2");
    // Ends the connection on purpose, so that both publish calls below find a client that is not
    // connected.
    client->disconnect(std::chrono::milliseconds(250));
    testing::internal::CaptureStderr();
    sim::publishMessage(*client, topic, 0, 1);
    sim::publishOnlineMessage(*client, topic);
    const auto messages = logMessages(testing::internal::GetCapturedStderr());
    // Both kinds of report fail with the same words, so the count of two is what shows that each
    // call logged once and did not throw.
    EXPECT_EQ(messages, (std::vector<std::string>{"Error publishing message: not Connected",
                                                  "Error publishing message: not Connected"}));
}

TEST(ExcuteConsole, ModeTypedOnStandardInputIsAnsweredAndReported) {
    MosquittoBroker broker;
    const std::string topic = "Pelmar/Kimbral/Kimbral_RC-02B7E4611234/sensor";
    Subscriber subscriber(broker.address(), topic);
    testsupport::ProcessOptions options;
    // Gives the process an input that stays open after the typed line, so the end of input plays
    // no part here.
    options.stdinPipe = true;
    Process excute({kExcute, broker.address(), "02B7E4611234"}, options);
    // Can be written before the console is ready, since the pipe keeps the line until it is read.
    excute.writeStdin("3\n");

    ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    // A mode typed at the start is reported with data type 0.
    EXPECT_EQ(subscriber.lines().at(0), topic + " " + pad::toJson(pad::makeBed(0, 3)).text);
    // Each answer is followed by a new prompt. The typed 3 is not echoed, because the input is a
    // pipe and not a terminal.
    const std::string answers = kBanner + "> Switched to Mode: 3\n> ";
    EXPECT_TRUE(excute.waitForStdout(answers, kBound));
    EXPECT_EQ(excute.stdoutText(), answers);
    // The line feed at the end makes the wait last until the whole line has been written.
    EXPECT_TRUE(excute.waitForStderr(
        "Published message to topic '" + topic +
            "': DataType=0, Event=3, Sensors='000000000001110011100000000000'\n",
        kBound));
}

// Once standard input has ended the console falls silent and waits without using the
// processor, while the process and its connection stay up.
TEST(ExcuteConsole, EndOfInputNeitherSpinsNorRepeatsThePrompt) {
    struct Case {
        const char* situation;
        std::optional<std::string> input;  // none: standard input is /dev/null
        // What must follow the banner on standard output, prompts included.
        std::string answers;
        // The lines expected on the sensor topic. The online report goes to another topic and so
        // does not appear here.
        std::vector<std::string> reports;
    };
    const std::string topic = "Pelmar/Kimbral/Kimbral_RC-02B7E4611234/sensor";
    // The last case shows that a final line counts even without its line feed: the mode is
    // switched and reported, and one more prompt follows before the silence.
    const Case cases[] = {
        {"/dev/null", std::nullopt, "> ", {}},
        {"a pipe closed at once", "", "> ", {}},
        {"a last line without a line feed",
         "3",
         "> Switched to Mode: 3\n> ",
         {topic + " " + pad::toJson(pad::makeBed(0, 3)).text}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        MosquittoBroker broker;
        Subscriber subscriber(broker.address(), topic);
        testsupport::ProcessOptions options;
        options.stdinData = c.input;
        Process excute({kExcute, broker.address(), "02B7E4611234"}, options);
        ASSERT_TRUE(excute.waitForStdout(kBanner + c.answers, kBound)) << excute.stdoutText();
        ASSERT_TRUE(subscriber.waitForLines(c.reports.size(), kBound));

        // Measured after the start-up work is done, so the difference covers the idle time alone.
        const auto before = excute.cpuTime();
        // Serves two ends: it lets 3 s pass and checks that the process did not exit meanwhile.
        EXPECT_FALSE(excute.tryWaitForExit(3s)) << "the simulator keeps running";
        const auto used = excute.cpuTime() - before;
        // A loop that spins on the end of input would use most of the 3 s.
        EXPECT_LT(used.count(), 0.5);
        // Compared a second time after the pause, because a prompt repeated during those 3 s would
        // show only now.
        EXPECT_EQ(excute.stdoutText(), kBanner + c.answers);
        EXPECT_EQ(subscriber.lines(), c.reports);
    }
}

// No handler is installed: Ctrl+C ends the process at once, and the broker sees the
// connection drop without a DISCONNECT.
TEST(ExcuteConsole, InterruptEndsTheProcessWithoutDisconnect) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptAndAcknowledgeFirstPublish(kBound));
        c.waitForClose(kBound);
    });
    testsupport::ProcessOptions options;
    // Leaves standard input open, so the signal meets a console waiting for a line and not one
    // whose input has ended.
    options.stdinPipe = true;
    Process excute({kExcute, broker.address(), "02B7E4611234"}, options);
    // The prompt shows that the console is up, so the signal does not fall into the start-up.
    ASSERT_TRUE(excute.waitForStdout(kBanner + "> ", kBound));

    ASSERT_TRUE(excute.signal(SIGINT));
    const auto exit = excute.waitForExit(kBound);
    // The process must have died from the signal itself. A handler that exited in an orderly way
    // would give an exit code instead.
    EXPECT_EQ(exit.signal, SIGINT) << describe(exit);
    EXPECT_TRUE(broker.waitForDropAfterFirstPublish(kBound));
}

}  // namespace

namespace {

// Standard output going to a pipe nobody reads any more: the writes fail and are ignored, and
// the simulator goes on with its work.
TEST(ExcuteConsole, StandardOutputWithoutAReaderDoesNotEndTheProcess) {
    MosquittoBroker broker;
    testsupport::ProcessOptions options;
    options.stdinPipe = true;
    // `true` ends at once, so every write to standard output fails with a broken pipe.
    Process shell({"sh", "-c", "\"$0\" \"$@\" | true", kExcute, broker.address(), "DEV"}, options);
    ASSERT_TRUE(shell.waitForStderr("Published online message", kBound));
    shell.writeStdin("3\n");
    // The answer to the mode goes to the broken pipe, but the log line on standard error must
    // still come. Without SIGPIPE being ignored the process would have died at that write.
    EXPECT_TRUE(shell.waitForStderr("DataType=0, Event=3", kBound)) << shell.stderrText();
}

}  // namespace
