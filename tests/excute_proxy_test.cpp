// The simulator on the proxy route: all_proxy switches it on, NO_PROXY lists hosts reached
// directly; against a real SOCKS5 server (microsocks) and a scripted one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_broker.h"
#include "support/fake_proxy.h"
#include "support/loopback.h"
#include "support/microsocks.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/recording_broker.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::Microsocks;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::RecordingBroker;

const std::string kExcute = EXCUTE_PATH;
// Limits one wait, not a whole test: each call that takes it starts counting afresh.
constexpr auto kBound = 15s;

// Sets the environment alone and leaves the other options at their defaults. The list is taken by
// value so that it can be moved into place.
ProcessOptions withEnvironment(std::vector<std::string> variables) {
    ProcessOptions options;
    options.environment = std::move(variables);
    return options;
}

// Tells the route by the peer address the broker sees. The simulator's own output reads alike on
// both routes, so it could not settle the question.
TEST(ExcuteProxy, ReachesTheBrokerThroughTheProxyAndBypassesItForListedHosts) {
    Microsocks proxy;
    const std::string proxyUri = "socks5://" + proxy.address() + ":1080";
    struct Case {
        std::vector<std::string> environment;
        // True when the broker should see the proxy's outgoing address as its peer.
        bool throughProxy;
    };
    const std::vector<Case> cases = {
        {{"all_proxy=" + proxyUri}, true},
        {{"all_proxy=" + proxyUri, "ALL_PROXY=socks5h://" + proxy.address()}, true},
        {{"all_proxy=" + proxyUri, "NO_PROXY=example.invalid, 127.0.0.0/8"}, false},
        {{"all_proxy=" + proxyUri, "no_proxy=*.example.invalid,127.0.0.0/8"}, false},
        {{"all_proxy=http://" + proxy.address() + ":1080"}, false},  // another scheme
        {{"ALL_PROXY=" + proxyUri}, false},  // only the lower-case name switches it on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.back());
        // A new broker for each case, so that firstPeer belongs to this case's connection.
        RecordingBroker broker(kBound);
        // Declared after the broker and therefore destroyed before it: the process does not
        // outlive the server it talks to.
        Process excute({kExcute, broker.address(), "DEV"}, withEnvironment(c.environment));
        ASSERT_TRUE(broker.waitForOnlineReport()) << excute.stderrText();
        EXPECT_TRUE(excute.waitForStderr("Published online message", kBound));
        // Through the proxy the connection comes from the proxy's outgoing address.
        EXPECT_EQ(broker.firstPeer() == proxy.bindAddress(), c.throughProxy) << broker.firstPeer();
    }
}

TEST(ExcuteProxy, RealBrokerBehindAProxyWithALogin) {
    Microsocks proxy(Microsocks::Login{"labuser", "pr0xy-secret"});
    testsupport::MosquittoBroker broker;
    // Created before the simulator starts, because a broker hands a message that is not retained
    // only to clients already subscribed.
    testsupport::Subscriber subscriber(broker.address(), "Pelmar/Kimbral/Kimbral_RC-DEV/online");
    Process excute({kExcute, broker.address(), "DEV"},
                   withEnvironment({"all_proxy=socks5://labuser:pr0xy-secret@" + proxy.address()}));
    ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << excute.stderrText();
    EXPECT_TRUE(excute.waitForStderr("Published online message", kBound));
    // Searched only after the last start-up line has come, so the connection messages are already
    // part of the text.
    EXPECT_EQ(excute.stderrText().find("pr0xy-secret"), std::string::npos);
}

// Each failure on the way through the proxy ends the start-up with one precise line.
TEST(ExcuteProxy, ProxyFailuresEndTheStartUpWithTheirCause) {
    // Demands a login, so the first case gets as far as the password check and fails there.
    Microsocks proxy(Microsocks::Login{"labuser", "pr0xy-secret"});
    testsupport::FakeProxy refusing([](testsupport::FakeProxyConnection& c) {
        c.readGreeting(kBound);
        c.send({0x05, 0xFF});  // no acceptable method
    });
    // Accepts the greeting without a login and refuses only the CONNECT request, so this failure
    // comes one step later than that of the proxy above.
    testsupport::FakeProxy failing([](testsupport::FakeProxyConnection& c) {
        c.readGreeting(kBound);
        c.send({0x05, 0x00});
        c.readConnect(kBound);
        c.send({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0});  // connection refused
    });
    // The listener is a temporary that closes at the end of this statement; only its address is
    // kept.
    const auto closed = testsupport::listenOnFreeLoopback(1080).address;  // nothing listens
    struct Case {
        std::string proxyUri;
        std::string cause;
    };
    // No URI names a port, so each one depends on the SOCKS default of 1080, the port the closed
    // listener was opened on.
    const std::vector<Case> cases = {
        {"socks5://labuser:wrong-secret@" + proxy.address(), "authentication: "},
        {"socks5://" + refusing.address(), "no acceptable authentication methods"},
        {"socks5://" + failing.address(), "connection refused"},
        {"socks5://" + closed, "connect: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxyUri);
        // The broker address is only a target to ask the proxy for: each case fails before a
        // broker would matter, so none is started.
        const auto result = testsupport::runProcess(
            {kExcute, "127.0.0.1", "DEV"}, withEnvironment({"all_proxy=" + c.proxyUri}), kBound);
        EXPECT_EQ(result.exit.code, 1) << describe(result.exit);
        EXPECT_NE(result.err.find("Failed to connect to MQTT broker: network Error : socks5 "),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        // Matches both the wrong password from the URI and the right one that the proxy expects.
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
        // The console banner goes to standard output, so an empty text also shows that the console
        // did not start.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
