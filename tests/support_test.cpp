// The test support's child processes and mosquitto brokers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "support/loopback.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Caps waits that are expected to end long before it, so a passing run does not spend it.
constexpr auto kBound = 10s;

TEST(ProcessTest, CapturesStdoutStderrAndExitStatus) {
    ProcessResult result =
        runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, kBound);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_EQ(result.exit.code, 3);
    EXPECT_EQ(result.exit.signal, 0);
    EXPECT_FALSE(result.exit.timedOut);
}

TEST(ProcessTest, PassesStdinBytesAndEnvironment) {
    ProcessOptions options;
    // The explicit length keeps the NUL: built from the literal alone, the string would end after
    // "a".
    options.stdinData = std::string("a\0b\n", 4);
    // The first variable is normally new and HOME normally inherited, so both adding and replacing
    // are covered.
    options.environment = {"SUPPORT_TEST_VALUE=xyz", "HOME=/nowhere"};
    ProcessResult result =
        runProcess({"/bin/sh", "-c", "cat; printf '%s %s' \"$SUPPORT_TEST_VALUE\" \"$HOME\""},
                   options, kBound);
    // The 4 bytes echoed by cat, then "xyz" (3), a space (1) and "/nowhere" (8) make 16.
    EXPECT_EQ(result.out, std::string("a\0b\nxyz /nowhere", 16));
    EXPECT_EQ(result.exit.code, 0);
}

TEST(ProcessTest, StdinPipeFeedsARunningChild) {
    ProcessOptions options;
    options.stdinPipe = true;
    Process cat({"cat"}, options);
    cat.writeStdin("first\n");
    // The first line must come back before the second is written, which shows that data flows
    // while the pipe is still open.
    ASSERT_TRUE(cat.waitForStdout("first\n", kBound));
    EXPECT_FALSE(cat.exitStatus().has_value());
    cat.writeStdin("second\n");
    // cat ends only at the end of its input; without this, waitForExit() would run into its
    // timeout and kill it.
    cat.closeStdin();
    ProcessExit exit = cat.waitForExit(kBound);
    EXPECT_EQ(exit.code, 0) << describe(exit);
    EXPECT_EQ(cat.stdoutText(), "first\nsecond\n");
}

TEST(ProcessTest, WaitForOutputFailsAtOnceWhenOutputEnds) {
    Process shell({"/bin/sh", "-c", "echo done"});
    // The shell exits after one line, so the end of its output ends this wait; what was captured
    // stays readable afterwards.
    EXPECT_FALSE(shell.waitForStdout("never printed", kBound));
    EXPECT_EQ(shell.stdoutText(), "done\n");
}

TEST(ProcessTest, TimeoutKillsTheChildAndWhatItStarted) {
    // The background sleep keeps the output pipe open; only killing the whole
    // group lets the wait end.
    Process shell({"/bin/sh", "-c", "sleep 60 & echo started; wait"});
    ASSERT_TRUE(shell.waitForStdout("started\n", kBound));
    // The shell waits for the 60 s sleep, so 100 ms is sure to run out first.
    ProcessExit exit = shell.waitForExit(100ms);
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.signal, SIGKILL);
}

TEST(ProcessTest, SignalEndsTheChild) {
    ProcessOptions options;
    options.stdinPipe = true;
    Process cat({"cat"}, options);
    // cat is left reading an open pipe, so it does not end by itself before the signal arrives.
    ASSERT_TRUE(cat.signal(SIGTERM));
    ProcessExit exit = cat.waitForExit(kBound);
    EXPECT_EQ(exit.signal, SIGTERM);
    EXPECT_FALSE(exit.timedOut);
    // The child has been reaped by now and its pid may belong to another process, so signal() has
    // to refuse.
    EXPECT_FALSE(cat.signal(SIGTERM));
}

TEST(ProcessTest, MissingProgramThrows) {
    EXPECT_THROW(Process({"/nonexistent/program"}), std::system_error);
}

TEST(MosquittoTest, SubscriberReceivesExactBytes) {
    MosquittoBroker broker;
    EXPECT_GT(broker.pid(), 0);
    Subscriber subscriber(broker.address(), "support/+/topic");
    // Quotes, a space, a tab and a two-byte UTF-8 character would reveal trimming, escaping or
    // re-encoding on the way.
    const std::string payload = "{\"a\":1} \t\xc3\xa9";
    ProcessResult published = publishWithMosquittoPub(broker.address(), "support/x/topic", payload);
    ASSERT_EQ(published.exit.code, 0) << published.err;
    ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << subscriber.output();
    // A line holds the concrete topic, a space and the payload; the + in the filter matched "x".
    EXPECT_EQ(subscriber.lines(), std::vector<std::string>{"support/x/topic " + payload});
    EXPECT_EQ(subscriber.output(), "support/x/topic " + payload + "\n");
}

TEST(MosquittoTest, StopsAndRestartsOnTheSameAddress) {
    MosquittoBroker broker;
    const std::string address = broker.address();
    // pid() gives -1 once the broker is stopped, so the first one is kept to show later that the
    // restart made a new process.
    const pid_t firstPid = broker.pid();
    // A connected client leaves a socket behind that must not block the restart.
    UniqueFd client = connectLoopback(address, kMqttPort, kBound);
    ASSERT_TRUE(client.valid());

    broker.stop();
    EXPECT_FALSE(broker.running());
    EXPECT_EQ(broker.pid(), -1);
    EXPECT_FALSE(connectLoopback(address, kMqttPort, kBound).valid());
    EXPECT_NE(broker.log().find("terminating"), std::string::npos) << broker.log();

    broker.restart();
    EXPECT_EQ(broker.address(), address);
    EXPECT_NE(broker.pid(), firstPid);
    Subscriber subscriber(address, "support/restart");
    ASSERT_EQ(publishWithMosquittoPub(address, "support/restart", "again").exit.code, 0);
    ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    EXPECT_EQ(subscriber.output(), "support/restart again\n");
}

TEST(MosquittoTest, BrokersRunSideBySide) {
    MosquittoBroker first;
    MosquittoBroker second;
    EXPECT_NE(first.address(), second.address());
    Subscriber onSecond(second.address(), "support/side");
    ASSERT_EQ(publishWithMosquittoPub(first.address(), "support/side", "first").exit.code, 0);
    ASSERT_EQ(publishWithMosquittoPub(second.address(), "support/side", "second").exit.code, 0);
    ASSERT_TRUE(onSecond.waitForLines(1, kBound));
    // The same topic went to both brokers, the first one's message earlier; had it crossed over,
    // it would stand before or in place of this line.
    EXPECT_EQ(onSecond.lines(), std::vector<std::string>{"support/side second"});
}

}  // namespace
}  // namespace testsupport
