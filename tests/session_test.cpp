// The session core on a virtual clock: connection tries, publishing, incoming messages,
// disconnect. Every byte the core asks to write is checked against the packet encoders.
#include "mqtt/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/written_bytes.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using packets::Bytes;
using testsupport::PrintTo;
using testsupport::writtenBytes;

// The text a caller would see of a request's outcome.
std::optional<std::string> textOf(const std::optional<Error>& error) {
    if (!error) return std::nullopt;
    return error->text;
}

const Error endOfStream{ErrorKind::EndOfStream, "EOF"};

Error refused(std::string text) { return {ErrorKind::ConnectionRefused, std::move(text)}; }

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Packets as one write carries them.
Bytes concat(std::initializer_list<Bytes> packets) {
    Bytes out;
    for (const auto& packet : packets) out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

Bytes connack(std::uint8_t returnCode, bool sessionPresent = false) {
    return bytesOf({0x20, 0x02, sessionPresent ? 1 : 0, returnCode});
}

Bytes connectAt(int level, const SessionConfig& config) {
    packets::ConnectFields fields;
    fields.protocolLevel = level;
    fields.clientId = config.clientId;
    fields.keepAliveSeconds = 60;
    fields.userName = config.userName;
    fields.password = config.password;
    return packets::encodeConnect(fields);
}

// Drives a Session as the I/O thread would, on a clock the test moves by hand.
class SessionHarness {
public:
    explicit SessionHarness(SessionConfig config = defaultConfig())
        : config_(config), session_(std::move(config)) {}

    static SessionConfig defaultConfig() {
        SessionConfig config;
        config.clientId = "go_mqtt_bed_simulator_812";
        return config;
    }

    Time now{0};
    Session& session() { return session_; }
    const SessionConfig& config() const { return config_; }

    std::vector<Action> take() { return session_.takeActions(); }

    // Takes the actions so far and checks they are exactly one write of `expected`,
    // which is then reported as written.
    void expectWrite(const Bytes& expected) {
        auto actions = take();
        ASSERT_EQ(actions.size(), 1u) << describe(actions);
        auto* write = std::get_if<action::Write>(&actions[0]);
        ASSERT_NE(write, nullptr) << describe(actions);
        EXPECT_EQ(writtenBytes(*write), expected);
        session_.writeDone(now, std::nullopt);
    }

    void receive(const Bytes& bytes) { session_.received(now, bytes); }

    // Runs the timer at every due point up to `until`.
    void advanceTo(Time until) {
        for (auto due = session_.nextTimer(); due && *due <= until; due = session_.nextTimer()) {
            now = std::max(now, *due);
            session_.timer(now);
        }
        now = until;
    }

    // Connects at level 4 and consumes everything up to the CONNACK's completion.
    void connect(RequestId id = 1) {
        session_.connect(now, id);
        expectOpen(4);
        session_.opened(now, {"127.0.0.1:40000", "127.0.0.2:1883"});
        expectWrite(connectAt(4, config_));
        receive(connack(0));
        expectCompletion(id, std::nullopt);
    }

    // The opened connection's CONNECT at `level` is written and accepted.
    void acceptConnect(int level) {
        session_.opened(now, {"l", "r"});
        expectWrite(connectAt(level, config_));
        receive(connack(0));
    }

    void expectOpen(int level) {
        auto actions = take();
        ASSERT_EQ(actions.size(), 1u) << describe(actions);
        auto* open = std::get_if<action::Open>(&actions[0]);
        ASSERT_NE(open, nullptr) << describe(actions);
        EXPECT_EQ(open->protocolLevel, level);
    }

    void expectCompletion(RequestId id, const std::optional<std::string>& error) {
        auto actions = take();
        ASSERT_EQ(actions.size(), 1u) << describe(actions);
        auto* done = std::get_if<action::Complete>(&actions[0]);
        ASSERT_NE(done, nullptr) << describe(actions);
        EXPECT_EQ(done->id, id);
        EXPECT_EQ(textOf(done->error), error);
    }

    static std::string describe(const std::vector<Action>& actions) {
        std::string out = "actions:";
        for (const auto& a : actions) {
            out += std::visit(
                [](const auto& act) -> std::string {
                    using T = std::decay_t<decltype(act)>;
                    if constexpr (std::is_same_v<T, action::Open>) return " Open";
                    if constexpr (std::is_same_v<T, action::Write>) return " Write";
                    if constexpr (std::is_same_v<T, action::Close>) return " Close";
                    if constexpr (std::is_same_v<T, action::Complete>) {
                        return " Complete(" + std::to_string(act.id) + "," +
                               textOf(act.error).value_or("-") + ")";
                    }
                    if constexpr (std::is_same_v<T, action::Deliver>) return " Deliver";
                    return " ?";
                },
                a);
        }
        return out;
    }

private:
    SessionConfig config_;
    Session session_;
};

TEST(SessionConnect, AcceptedAtLevel4SendsOneConnectAndNothingElse) {
    SessionHarness h;
    h.connect();
    EXPECT_EQ(h.session().state(), State::Connected);
    // Nothing of the client's own goes out before 60 s of silence.
    h.advanceTo(59s);
    EXPECT_TRUE(h.take().empty());
}

TEST(SessionConnect, ConnackMaySplitCarrySessionPresentAndExtraBytes) {
    SessionHarness h;
    h.session().connect(h.now, 7);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(4, h.config()));
    h.receive(bytesOf({0x20}));
    h.receive(bytesOf({0x03, 0x01}));
    EXPECT_TRUE(h.take().empty());
    h.receive(bytesOf({0x00, 0x99}));
    h.expectCompletion(7, std::nullopt);
}

TEST(SessionConnect, RefusedLevel4FallsBackToLevel3OnANewConnectionAndLocksIt) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(4, h.config()));
    h.receive(connack(1));
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    ASSERT_TRUE(std::holds_alternative<action::Open>(actions[1]));
    EXPECT_EQ(std::get<action::Open>(actions[1]).protocolLevel, 3);
    h.acceptConnect(3);
    h.expectCompletion(1, std::nullopt);

    // Once locked in, a later connection speaks level 3 only.
    h.session().disconnect(h.now, 2, 250ms);
    h.expectWrite(bytesOf({0xE0, 0x00}));
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u);
    h.session().connect(h.now, 3);
    h.expectOpen(3);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(3, h.config()));
    h.receive(connack(1));
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[1]).error),
              "unacceptable protocol version");
}

// What each stage gets back, and the error the try ends with: that of the last stage, with
// the return code of a refusing CONNACK.
struct TryCase {
    const char* name;
    Bytes level4Answer;
    Bytes level3Answer;
    std::string error;
    std::uint8_t refusalCode = 0;
};

class SessionTryFailure : public testing::TestWithParam<TryCase> {};

TEST_P(SessionTryFailure, EndsWithTheLastStagesError) {
    const auto& c = GetParam();
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(4, h.config()));
    h.receive(c.level4Answer);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    ASSERT_TRUE(std::holds_alternative<action::Open>(actions[1]));
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(3, h.config()));
    h.receive(c.level3Answer);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    auto* done = std::get_if<action::Complete>(&actions[1]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(textOf(done->error), c.error);
    ASSERT_TRUE(done->error);
    EXPECT_EQ(done->error->refusalCode, c.refusalCode);
    EXPECT_EQ(done->error->kind == ErrorKind::ConnectionRefusedByBroker, c.refusalCode != 0);
    EXPECT_EQ(h.session().state(), State::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionTryFailure,
    testing::Values(
        TryCase{"Refusals5Then1", connack(5), connack(1), "unacceptable protocol version", 1},
        TryCase{"IdentifierRejected", connack(1), connack(2), "identifier rejected", 2},
        TryCase{"ServerUnavailable", connack(1), connack(3), "server Unavailable", 3},
        TryCase{"BadUserNameOrPassword", connack(1), connack(4), "bad user name or password", 4},
        TryCase{"NotAuthorized", connack(1), connack(5), "not Authorized", 5},
        TryCase{"ProtocolViolation", connack(1), connack(255), "protocol Violation", 255},
        TryCase{"Reserved6", connack(6), connack(6),
                "connection refused with reserved return code 6", 6},
        TryCase{"PingrespFirst", bytesOf({0xD0, 0x00}), bytesOf({0xD0, 0x00}),
                "network Error : non-CONNACK first packet received"},
        TryCase{"Type15First", bytesOf({0xF0, 0x00}), bytesOf({0x00, 0x00}),
                "network Error : unsupported packet type 0x0"},
        TryCase{"ShortPublishFirst", bytesOf({0x30, 0x02, 0x00, 0x05}),
                bytesOf({0x30, 0x02, 0x00, 0x05}),
                "network Error : error unpacking publish, payload length < 0"},
        TryCase{"ShortConnackBody", bytesOf({0x20, 0x01, 0x00}), bytesOf({0x20, 0x01, 0x00}),
                "network Error : unexpected EOF"}),
    testsupport::caseName);

TEST(SessionConnect, FailureToOpenEndsTheTryWithoutALevel3Stage) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().openFailed(h.now, refused("dial tcp 127.0.0.9:1883: connect: connection refused"));
    h.expectCompletion(1, "network Error : dial tcp 127.0.0.9:1883: connect: connection refused");
}

TEST(SessionConnect, ClosedAfterConnectAtBothLevelsEndsWithEndOfStream) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(4, h.config()));
    h.session().readFailed(h.now, endOfStream);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(3, h.config()));
    h.session().readFailed(h.now, endOfStream);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[1]).error), "network Error : EOF");
}

TEST(SessionConnect, SilentBrokerTimesOutEachStageAfterTheConnectTimeout) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"127.0.0.1:5000", "127.0.0.2:1883"});
    h.expectWrite(connectAt(4, h.config()));
    h.advanceTo(29'999'999us);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(30s);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Open>(actions[1]).protocolLevel, 3);
    h.session().opened(h.now, {"127.0.0.1:5001", "127.0.0.2:1883"});
    h.expectWrite(connectAt(3, h.config()));
    h.advanceTo(60s);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[1]).error),
              "network Error : read tcp 127.0.0.1:5001->127.0.0.2:1883: i/o timeout");
}

TEST(SessionConnect, OpeningThatUsedUpTheDeadlineFailsTheStage) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.now = 30s;
    h.session().opened(h.now, {"l", "127.0.0.2:1883"});
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Open>(actions[1]).protocolLevel, 3);
}

// ---- a try's deadline from the dial (deadlineFromDial) --------------------------------------

SessionConfig dialConfig(bool deadlineFromDial) {
    auto config = SessionHarness::defaultConfig();
    config.deadlineFromDial = deadlineFromDial;
    return config;
}

TEST(SessionDial, NoDeadlineRunsBeforeTheDriverDials) {
    SessionHarness h(dialConfig(true));
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    // The driver holds the Open back (a ramp): nothing is timed, nothing fails.
    EXPECT_EQ(h.session().nextTimer(), std::nullopt);
    h.advanceTo(10min);
    h.session().timer(h.now);
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connecting);

    // Dialled at last: the connect timeout counts from here, once.
    h.session().dialling(h.now);
    EXPECT_EQ(h.session().nextTimer(), Time(10min + 30s));
    h.now += 5s;
    h.session().dialling(h.now);
    EXPECT_EQ(h.session().nextTimer(), Time(10min + 30s));
    h.advanceTo(10min + 29'999'999us);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(10min + 30s);
    h.expectCompletion(1, "network Error : dial tcp: i/o timeout");
}

TEST(SessionDial, TheFallBackToLevel3WaitsForItsOwnDial) {
    SessionHarness h(dialConfig(true));
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.now = 45s;
    h.session().dialling(h.now);
    h.now = 46s;
    h.session().opened(h.now, {"127.0.0.1:5000", "127.0.0.2:1883"});
    h.expectWrite(connectAt(4, h.config()));
    EXPECT_EQ(h.session().nextTimer(), Time(75s));
    // A silent broker: the stage ends 30 s after its dial, not after its Open.
    h.advanceTo(74'999'999us);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(75s);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(std::get<action::Open>(actions[1]).protocolLevel, 3);
    // The new stage's Open waits for the driver again.
    EXPECT_EQ(h.session().nextTimer(), std::nullopt);
    h.advanceTo(200s);
    EXPECT_TRUE(h.take().empty());
    h.session().dialling(h.now);
    EXPECT_EQ(h.session().nextTimer(), Time(230s));
    h.acceptConnect(3);
    h.expectCompletion(1, std::nullopt);
    EXPECT_EQ(h.session().state(), State::Connected);
}

TEST(SessionDial, ATryOpenedWithoutADialCountsFromItsOpening) {
    SessionHarness h(dialConfig(true));
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.now = 100s;
    h.session().opened(h.now, {"127.0.0.1:5000", "127.0.0.2:1883"});
    h.expectWrite(connectAt(4, h.config()));
    EXPECT_EQ(h.session().nextTimer(), Time(130s));
}

TEST(SessionDial, RetriesAfterAFailedDialWaitForTheirOwnDial) {
    auto config = dialConfig(true);
    config.retryFirstConnect = true;
    SessionHarness h(config);
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.now = 50s;
    h.session().dialling(h.now);
    h.session().openFailed(h.now, refused("dial tcp 127.0.0.2:1883: connect: connection refused"));
    EXPECT_TRUE(h.take().empty());
    // The wait on the attempt series is timed as ever; the try after it is not, until dialled.
    const auto retryAt = h.session().nextTimer();
    ASSERT_TRUE(retryAt);
    EXPECT_GT(*retryAt, h.now);
    h.advanceTo(*retryAt);
    h.expectOpen(4);
    EXPECT_EQ(h.session().nextTimer(), std::nullopt);
}

TEST(SessionDial, OffTheDeadlineRunsFromTheOpenAndADialChangesNothing) {
    SessionHarness h(dialConfig(false));
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    EXPECT_EQ(h.session().nextTimer(), Time(30s));
    h.now = 20s;
    h.session().dialling(h.now);
    EXPECT_EQ(h.session().nextTimer(), Time(30s));
    h.advanceTo(30s);
    h.expectCompletion(1, "network Error : dial tcp: i/o timeout");
}

// A try whose Open the driver holds back for `heldFor`, then dials and opens at once, and a
// broker that answers its CONNECT after `answersAfter` (never, when none). The stage ends at
// `timedOutAt`, or connects when none.
struct DialCase {
    const char* name;
    bool deadlineFromDial;
    Duration heldFor;
    std::optional<Duration> answersAfter;
    std::optional<Time> timedOutAt;
};

class SessionDialTable : public testing::TestWithParam<DialCase> {};

TEST_P(SessionDialTable, TheDeadlineRunsFromTheDialWithTheOptionAndFromTheOpenWithout) {
    const auto& c = GetParam();
    SessionHarness h(dialConfig(c.deadlineFromDial));
    // Moves the clock to `until` through every timer due before it; the instant the session
    // first had something to say, if it did.
    auto runTo = [&h](Time until) -> std::optional<Time> {
        for (auto due = h.session().nextTimer(); due && *due <= until;
             due = h.session().nextTimer()) {
            h.now = std::max(h.now, *due);
            h.session().timer(h.now);
            if (h.session().hasActions()) return h.now;
        }
        h.now = until;
        return std::nullopt;
    };
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    auto ended = runTo(Time(c.heldFor));
    bool connected = false;
    if (!ended) {
        h.session().dialling(h.now);
        h.session().opened(h.now, {"127.0.0.1:5000", "127.0.0.2:1883"});
        h.expectWrite(connectAt(4, h.config()));
        ended = runTo(h.now + c.answersAfter.value_or(10min));
        if (!ended && c.answersAfter) {
            h.receive(connack(0));
            h.expectCompletion(1, std::nullopt);
            connected = true;
        }
    }
    EXPECT_EQ(ended, c.timedOutAt);
    EXPECT_EQ(connected, !c.timedOutAt);
    EXPECT_EQ(h.session().state() == State::Connected, connected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionDialTable,
    testing::Values(
        // Held in a ramp longer than the connect timeout: the try fails before it is dialled,
        // unless its deadline waits for the dial.
        DialCase{"HeldLongerThanTheTimeoutOff", false, 45s, 10ms, Time(30s)},
        DialCase{"HeldLongerThanTheTimeoutOn", true, 45s, 10ms, std::nullopt},
        // Held almost as long: the broker's answer comes after a deadline that ran meanwhile.
        DialCase{"HeldAlmostTheTimeoutOff", false, 29s, 2s, Time(30s)},
        DialCase{"HeldAlmostTheTimeoutOn", true, 29s, 2s, std::nullopt},
        // A try dialled at once is the same either way.
        DialCase{"NotHeldOff", false, 0s, 29s, std::nullopt},
        DialCase{"NotHeldOn", true, 0s, 29s, std::nullopt},
        // A silent broker still fails the try, 30 s after its dial.
        DialCase{"SilentBrokerNotHeldOn", true, 0s, std::nullopt, Time(30s)},
        DialCase{"SilentBrokerHeldOn", true, 45s, std::nullopt, Time(75s)},
        DialCase{"SilentBrokerHeldOff", false, 10s, std::nullopt, Time(30s)}),
    testsupport::caseName);

TEST(SessionConnect, UserInformationGoesIntoConnect) {
    auto config = SessionHarness::defaultConfig();
    config.userName = "user";
    config.password = "secret";
    SessionHarness h(config);
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u);
    const auto bytes = writtenBytes(std::get<action::Write>(actions[0]));
    EXPECT_EQ(bytes, connectAt(4, config));
    EXPECT_EQ(bytes[9], 0xC2);  // user name, password and clean session flags
}

TEST(SessionPublish, NotConnectedFailsAtOnceWithoutTakingAnIdentifier) {
    SessionHarness h;
    h.session().publish(h.now, 5, "t", "p");
    h.expectCompletion(5, "not Connected");
    h.connect();
    h.session().publish(h.now, 6, "t", "p");
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u);
    // The refused publish used no identifier: the first report gets 1.
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[0])),
              packets::encodePublish({false, 1, false, "t", 1, "p"}));
}

TEST(SessionPublish, ReportsGoOutOneAtATimeAndCompleteOnTheirPuback) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "a/sensor", "{\"x\":1}");
    h.session().publish(h.now, 11, "a/online", "{\"y\":2}");
    // The second waits until the first has been written.
    h.expectWrite(packets::encodePublish({false, 1, false, "a/sensor", 1, "{\"x\":1}"}));
    h.expectWrite(packets::encodePublish({false, 1, false, "a/online", 2, "{\"y\":2}"}));
    EXPECT_EQ(packets::encodePublish({false, 1, false, "a", 1, ""})[0], 0x32);

    h.receive(bytesOf({0x40, 0x02, 0x00, 0x02}));
    h.expectCompletion(11, std::nullopt);
    // An identifier not held, and a second PUBACK, change nothing.
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x07}));
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x02}));
    EXPECT_TRUE(h.take().empty());
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));
    h.expectCompletion(10, std::nullopt);
}

TEST(SessionPublish, UnacknowledgedReportIsNeverSentAgainOnTheSameConnection) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    // The broker answers every ping at once, so the connection stays up for ten minutes.
    int pings = 0;
    for (auto t = 1s; t <= 600s; t += 1s) {
        h.advanceTo(t);
        for (auto& a : h.take()) {
            auto* write = std::get_if<action::Write>(&a);
            ASSERT_NE(write, nullptr);
            EXPECT_EQ(writtenBytes(*write), packets::encodePingreq());
            ++pings;
            h.session().writeDone(h.now, std::nullopt);
            h.receive(bytesOf({0xD0, 0x00}));
        }
    }
    EXPECT_GE(pings, 9);
    EXPECT_EQ(h.session().state(), State::Connected);
}

TEST(SessionPublish, ReportNotTakenForWritingWithinTheLimitFailsButStaysStored) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "a");
    auto actions = h.take();  // taken for writing, never reported written
    ASSERT_EQ(actions.size(), 1u);
    h.session().publish(h.now, 11, "t", "b");
    h.session().publish(h.now, 12, "t", "c");
    // A broker acknowledging a report before it was written leaves nobody to time out.
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x03}));
    h.expectCompletion(12, std::nullopt);
    h.advanceTo(29'999'999us);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(30s);
    h.expectCompletion(11, "publish was broken by timeout");
    // The identifier stays held: the next report gets 4, not 2.
    h.session().writeDone(h.now, std::nullopt);
    h.session().publish(h.now, 13, "t", "d");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 4, "d"}));
}

TEST(SessionIncoming, EachMessageIsDeliveredThenAcknowledgedByItsQos) {
    SessionHarness h;
    h.connect();
    auto deliveredThenWrote = [&](const Bytes& incoming, const std::optional<Bytes>& answer,
                                  const Message& expected) {
        h.receive(incoming);
        auto actions = h.take();
        ASSERT_EQ(actions.size(), 1u) << SessionHarness::describe(actions);
        auto* deliver = std::get_if<action::Deliver>(&actions[0]);
        ASSERT_NE(deliver, nullptr);
        EXPECT_EQ(deliver->message.topic, expected.topic);
        EXPECT_EQ(deliver->message.payload, expected.payload);
        EXPECT_EQ(deliver->message.qos, expected.qos);
        EXPECT_EQ(deliver->message.dup, expected.dup);
        // Nothing is acknowledged before the handler has returned.
        h.session().handled(h.now, deliver->delivery);
        if (answer) {
            h.expectWrite(*answer);
        } else {
            EXPECT_TRUE(h.take().empty());
        }
    };
    // QoS 0: printed, nothing sent.
    deliveredThenWrote(bytesOf({0x30, 0x04, 0x00, 0x01, 'a', 'x'}), std::nullopt,
                       {"a", "x", 0, false, false});
    // QoS 1: printed, then PUBACK with its identifier; with DUP again.
    deliveredThenWrote(bytesOf({0x32, 0x06, 0x00, 0x01, 'a', 0x12, 0x34, 'y'}),
                       bytesOf({0x40, 0x02, 0x12, 0x34}), {"a", "y", 1, false, false});
    deliveredThenWrote(bytesOf({0x3A, 0x06, 0x00, 0x01, 'a', 0x12, 0x34, 'y'}),
                       bytesOf({0x40, 0x02, 0x12, 0x34}), {"a", "y", 1, true, false});
    // QoS 2: printed on the PUBLISH, PUBREC; PUBCOMP only for the PUBREL.
    deliveredThenWrote(bytesOf({0x34, 0x06, 0x00, 0x01, 'b', 0x00, 0x09, 'z'}),
                       bytesOf({0x50, 0x02, 0x00, 0x09}), {"b", "z", 2, false, false});
    h.receive(bytesOf({0x62, 0x02, 0x00, 0x09}));
    h.expectWrite(bytesOf({0x70, 0x02, 0x00, 0x09}));
    // A PUBREC for no report of ours is answered with PUBREL; a stray CONNACK or DISCONNECT
    // is dropped.
    h.receive(bytesOf({0x50, 0x02, 0x00, 0x04}));
    h.expectWrite(bytesOf({0x62, 0x02, 0x00, 0x04}));
    h.receive(connack(0));
    h.receive(bytesOf({0xE0, 0x00}));
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connected);
}

// The completion of request `id` among `actions`.
std::optional<action::Complete> completionOf(const std::vector<Action>& actions, RequestId id) {
    for (const auto& act : actions) {
        const auto* done = std::get_if<action::Complete>(&act);
        if (done && done->id == id) return *done;
    }
    return std::nullopt;
}

TEST(SessionSubscribe, OneSubscribeCarriesEveryFilterAndCompletesWithItsSuback) {
    SessionHarness h;
    h.connect();
    const std::vector<std::string> filters{"a/b", "c/+"};
    h.session().subscribe(h.now, 5, filters, 1);
    h.expectWrite(packets::encodeSubscribe(1, filters, 1));
    // A SUBACK for another identifier answers nothing of ours.
    h.receive(bytesOf({0x90, 0x04, 0x00, 0x07, 0x01, 0x01}));
    EXPECT_TRUE(h.take().empty());
    h.receive(bytesOf({0x90, 0x04, 0x00, 0x01, 0x01, 0x00}));
    h.expectCompletion(5, std::nullopt);
}

TEST(SessionSubscribe, AFilterTheBrokerRefusedFailsTheSubscriptionWithTheCount) {
    SessionHarness h;
    h.connect();
    h.session().subscribe(h.now, 5, std::vector<std::string>{"a", "b", "c"}, 1);
    h.expectWrite(packets::encodeSubscribe(1, std::vector<std::string>{"a", "b", "c"}, 1));
    h.receive(bytesOf({0x90, 0x05, 0x00, 0x01, 0x01, 0x80, 0x80}));
    const auto done = completionOf(h.take(), 5);
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->kind, ErrorKind::SubscriptionRefused);
    EXPECT_EQ(done->error->text, "the broker refused 2 of 3 topic filters");
    EXPECT_EQ(h.session().state(), State::Connected);
}

TEST(SessionSubscribe, ItsIdentifierGoesToNoReportUntilItsSuback) {
    SessionHarness h;
    h.connect();
    h.session().subscribe(h.now, 5, std::vector<std::string>{"a"}, 1);
    h.expectWrite(packets::encodeSubscribe(1, std::vector<std::string>{"a"}, 1));
    h.session().publish(h.now, 6, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 2, "p"}));
    // A PUBACK of the subscription's identifier acknowledges no report.
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(h.take().empty());
    h.receive(bytesOf({0x90, 0x03, 0x00, 0x01, 0x01}));
    h.expectCompletion(5, std::nullopt);
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x02}));
    h.expectCompletion(6, std::nullopt);
}

struct SubscribeEndCase {
    const char* name;
    bool connected;
    std::vector<std::string> filters;
    // What happens once the SUBSCRIBE is written, before any SUBACK.
    std::function<void(SessionHarness&)> then;
    ErrorKind kind;
    const char* text;
};

class SessionSubscribeEnd : public testing::TestWithParam<SubscribeEndCase> {};

TEST_P(SessionSubscribeEnd, FailsAtOnceWhereItCannotGoOrEndsWithItsConnection) {
    const auto& c = GetParam();
    SessionHarness h;
    if (c.connected) h.connect();
    h.session().subscribe(h.now, 5, c.filters, 1);
    if (c.then) {
        h.expectWrite(packets::encodeSubscribe(1, c.filters, 1));
        c.then(h);
    }
    const auto done = completionOf(h.take(), 5);
    ASSERT_TRUE(done && done->error);
    EXPECT_EQ(done->error->kind, c.kind);
    EXPECT_EQ(done->error->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSubscribeEnd,
    testing::Values(
        SubscribeEndCase{
            "NotConnected", false, {"a"}, nullptr, ErrorKind::NotConnected, "not Connected"},
        SubscribeEndCase{"NoFilter",
                         true,
                         {},
                         nullptr,
                         ErrorKind::InvalidOptions,
                         "topic filters that no SUBSCRIBE can carry: none, an empty one, one over "
                         "65535 bytes, or more than the largest MQTT packet"},
        SubscribeEndCase{"LostBeforeItsSuback",
                         true,
                         {"a"},
                         [](SessionHarness& h) { h.session().readFailed(h.now, endOfStream); },
                         ErrorKind::LostBeforeCompletion,
                         "connection lost before Subscribe completed"},
        SubscribeEndCase{"DisconnectedBeforeItsSuback",
                         true,
                         {"a"},
                         [](SessionHarness& h) { h.session().disconnect(h.now, 9, 250ms); },
                         ErrorKind::ClientClosed,
                         "disconnected before Subscribe completed"}),
    testsupport::caseName);

TEST(SessionDisconnect, WhileConnectedSendsDisconnectThenClosesAndFailsStoredReports) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    h.session().disconnect(h.now, 20, 250ms);
    h.expectWrite(bytesOf({0xE0, 0x00}));
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[1]).error),
              "connection lost before Publish completed");
    EXPECT_EQ(std::get<action::Complete>(actions[2]).id, 20u);
    EXPECT_EQ(h.session().state(), State::Disconnected);
    // Afterwards a publish is refused.
    h.session().publish(h.now, 11, "t", "p");
    h.expectCompletion(11, "not Connected");
}

TEST(SessionDisconnect, WhileDisconnectedDoesNothing) {
    SessionHarness h;
    h.session().disconnect(h.now, 3, 250ms);
    h.expectCompletion(3, std::nullopt);
}

TEST(SessionDisconnect, ClosesWithoutDisconnectWhenTheWriterStaysBusy) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "p");
    auto actions = h.take();  // taken for writing, never reported written
    ASSERT_EQ(actions.size(), 1u);
    h.session().disconnect(h.now, 20, 250ms);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(249ms);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(250ms);
    actions = h.take();
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(std::get<action::Complete>(actions[2]).id, 20u);
}

TEST(SessionDisconnect, DisconnectThatIsTakenButNeverWrittenClosesAfterAFurtherQuiesce) {
    SessionHarness h;
    h.connect();
    h.session().disconnect(h.now, 20, 250ms);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[0])), bytesOf({0xE0, 0x00}));
    h.advanceTo(249ms);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(250ms);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
}

TEST(SessionDisconnect, DuringTheConnectWaitsForTheTryToEnd) {
    SessionHarness h;
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().disconnect(h.now, 2, 250ms);
    EXPECT_TRUE(h.take().empty());
    h.session().openFailed(h.now, refused("dial tcp x:1883: connect: connection refused"));
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 1u);
    EXPECT_EQ(std::get<action::Complete>(actions[1]).id, 2u);
}

TEST(SessionLoss, ReadFailureOrUndecodableBytesCloseTheConnection) {
    for (const auto& trigger : {std::string("EOF"), std::string("type15")}) {
        SCOPED_TRACE(trigger);
        SessionHarness h;
        h.connect();
        h.session().publish(h.now, 10, "t", "p");
        h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
        if (trigger == "EOF") {
            h.session().readFailed(h.now, endOfStream);
        } else {
            h.receive(bytesOf({0xF0, 0x00}));
        }
        auto actions = h.take();
        ASSERT_FALSE(actions.empty());
        EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
        EXPECT_NE(h.session().state(), State::Connected);
    }
}

TEST(SessionLoss, OwnClosingIsNoLoss) {
    SessionHarness h;
    h.connect();
    h.session().readFailed(
        h.now, {ErrorKind::ClosedByUs, "read tcp a->b: use of closed network connection"});
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connected);
}

TEST(SessionKeepAlive, QuietConnectionPingsAtTheFirstCheckAfterSixtySeconds) {
    SessionHarness h;
    h.connect();
    h.advanceTo(59'999'999us);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(60s);
    h.expectWrite(packets::encodePingreq());
    h.receive(bytesOf({0xD0, 0x00}));
    h.advanceTo(119s);
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connected);
}

}  // namespace
}  // namespace mqtt

// ---- keep-alive, loss and reconnection ------------------------------------------------------

namespace mqtt {
namespace {

const Bytes kPingresp = bytesOf({0xD0, 0x00});

// Collects the instants at which the session writes a PINGREQ, answering each with
// `answerAfter` delay (none: never answered), while stepping the clock in 1 ms steps
// between timer events.
struct PingLog {
    std::vector<Time> pings;
    bool lost = false;
};

PingLog runKeepAlive(SessionHarness& h, Time until, std::optional<Duration> answerAfter) {
    constexpr Time kNoAnswer = Time::max();
    PingLog log;
    Time answerAt = kNoAnswer;
    while (h.now < until && !log.lost) {
        auto due = h.session().nextTimer();
        const Time next = std::min(due ? *due : until, answerAt);
        if (next > until) break;
        h.now = next;
        if (answerAt == h.now) {
            answerAt = kNoAnswer;
            h.receive(kPingresp);
        } else {
            h.session().timer(h.now);
        }
        for (auto& a : h.take()) {
            if (auto* write = std::get_if<action::Write>(&a)) {
                EXPECT_EQ(writtenBytes(*write), packets::encodePingreq());
                log.pings.push_back(h.now);
                h.session().writeDone(h.now, std::nullopt);
                if (answerAfter) answerAt = h.now + *answerAfter;
            } else if (std::holds_alternative<action::Close>(a)) {
                log.lost = true;
            }
        }
    }
    return log;
}

TEST(SessionKeepAlive, AnsweredPingsFollowEverySixtyOrSixtyFiveSeconds) {
    SessionHarness h;
    h.connect();
    auto log = runKeepAlive(h, 300s, Duration{0});
    EXPECT_FALSE(log.lost);
    EXPECT_EQ(log.pings, (std::vector<Time>{60s, 120s, 180s, 240s, 300s}));

    // A check that runs a little late notes a later write instant, so the check 60 s on
    // finds less than 60 s of silence and the next ping waits for the following check.
    SessionHarness late;
    late.connect();
    late.now = 60s + 2ms;
    late.session().timer(late.now);
    late.expectWrite(packets::encodePingreq());
    late.receive(kPingresp);
    log = runKeepAlive(late, 200s, Duration{0});
    ASSERT_GE(log.pings.size(), 1u);
    EXPECT_EQ(log.pings[0], 125s);
}

TEST(SessionKeepAlive, TimerIsDueOnlyAtChecksThatAct) {
    SessionHarness h;
    h.connect();
    EXPECT_EQ(h.session().nextTimer(), 60s);  // not every 5 s check of a quiet minute
    h.now = 7s;
    h.session().publish(h.now, 10, "t", "p");  // writing alone keeps nothing from the ping
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    EXPECT_EQ(h.session().nextTimer(), 60s);
    h.advanceTo(60s);
    h.expectWrite(packets::encodePingreq());
    EXPECT_EQ(h.session().nextTimer(), 65s);  // the first check at least 1 s after the ping
    h.now = 60s + 500ms;
    h.receive(kPingresp);
    EXPECT_EQ(h.session().nextTimer(), 120s);
    h.now = 118s;
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));  // nor does reading alone
    EXPECT_EQ(h.session().nextTimer(), 120s);
}

TEST(SessionKeepAlive, SendingWithoutReceivingStillBringsAPing) {
    SessionHarness h;
    h.connect();
    for (int i = 1; i <= 2; ++i) {
        h.advanceTo(std::chrono::seconds(20 * i));
        h.session().publish(h.now, static_cast<RequestId>(10 + i), "t", "p");
        h.expectWrite(
            packets::encodePublish({false, 1, false, "t", static_cast<std::uint16_t>(i), "p"}));
    }
    h.advanceTo(59s);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(60s);
    h.expectWrite(packets::encodePingreq());
}

TEST(SessionKeepAlive, LatePingrespIsNoLossButNoneIsALossAtTheNextCheck) {
    SessionHarness h;
    h.connect();
    auto log = runKeepAlive(h, 130s, Duration{3s});
    EXPECT_FALSE(log.lost);
    EXPECT_EQ(log.pings, (std::vector<Time>{60s, 120s}));

    SessionHarness silent;
    silent.connect();
    log = runKeepAlive(silent, 130s, std::nullopt);
    EXPECT_TRUE(log.lost);
    EXPECT_EQ(log.pings, (std::vector<Time>{60s}));
    EXPECT_EQ(silent.now, 65s);
}

TEST(SessionKeepAlive, OnlyPingrespClearsTheOutstandingPing) {
    SessionHarness h;
    h.connect();
    h.advanceTo(60s);
    h.expectWrite(packets::encodePingreq());
    h.now = 61s;
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x09}));  // a PUBACK refreshes reading only
    h.advanceTo(65s);
    auto actions = h.take();
    ASSERT_FALSE(actions.empty());
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
}

// The client keeps publishing every 10 s; the broker's last packet comes at `lastPacket`.
TEST(SessionKeepAlive, BrokerThatGoesQuietIsFoundWithinSixtyFiveToSeventySeconds) {
    for (auto lastPacket : {Duration{1s}, Duration{2500ms}, Duration{5s}, Duration{33s}}) {
        SCOPED_TRACE(lastPacket.count());
        SessionHarness h;
        h.connect();
        h.now = lastPacket;
        h.receive(kPingresp);
        Time nextPublish = lastPacket + 10s;
        RequestId request = 100;
        bool lost = false;
        while (!lost && h.now < 200s) {
            const Time due = h.session().nextTimer().value();
            h.now = std::min(due, nextPublish);
            if (h.now == nextPublish) {
                h.session().publish(h.now, request++, "t", "p");
                nextPublish += 10s;
            } else {
                h.session().timer(h.now);
            }
            for (auto& a : h.take()) {
                if (std::holds_alternative<action::Write>(a)) h.session().writeDone(h.now, {});
                if (std::holds_alternative<action::Close>(a)) lost = true;
            }
        }
        ASSERT_TRUE(lost);
        EXPECT_GE(h.now - lastPacket, 65s);
        EXPECT_LE(h.now - lastPacket, 70s);
    }
}

// Makes every try fail at once and records when each one started.
std::vector<Time> triesUntil(SessionHarness& h, Time until, int expectedLevel) {
    std::vector<Time> tries;
    for (;;) {
        for (auto& a : h.take()) {
            if (auto* open = std::get_if<action::Open>(&a)) {
                EXPECT_EQ(open->protocolLevel, expectedLevel);
                tries.push_back(h.now);
                h.session().openFailed(h.now, refused("dial tcp x: connect: connection refused"));
            }
        }
        auto due = h.session().nextTimer();
        if (!due || *due > until) return tries;
        h.now = *due;
        h.session().timer(h.now);
    }
}

TEST(SessionReconnect, RefusedTriesFollowTheAttemptSeriesAndNeverGiveUp) {
    SessionHarness h;
    h.connect();
    h.now = 100s;
    h.session().readFailed(h.now, endOfStream);
    EXPECT_EQ(h.session().state(), State::Reconnecting);
    auto tries = triesUntil(h, 100s + 2300s, 4);
    std::vector<Time> expected;
    for (int at : {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 1623, 2223}) {
        expected.push_back(100s + std::chrono::seconds(at));
    }
    EXPECT_EQ(tries, expected);
    EXPECT_EQ(h.session().state(), State::Reconnecting);
}

TEST(SessionReconnect, SucceedsAtTheLockedLevelWithTheSameConnect) {
    SessionHarness h;
    // First connection falls back to level 3.
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(4, h.config()));
    h.receive(connack(1));
    h.take();
    h.acceptConnect(3);
    h.expectCompletion(1, std::nullopt);

    h.now = 10s;
    h.receive(bytesOf({0xF0, 0x00}));  // undecodable: a loss
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<action::Open>(actions[1]).protocolLevel, 3);
    // A refusal at the locked level is a failed try, never a fallback.
    h.session().opened(h.now, {"l", "r"});
    h.expectWrite(connectAt(3, h.config()));
    h.receive(connack(1));
    actions = h.take();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(h.session().nextTimer(), 11s);
    h.advanceTo(11s);
    h.expectOpen(3);
    h.acceptConnect(3);
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connected);
    // Keep-alive starts afresh with the new connection: checks on a grid from 11 s, the
    // first ping at the first check at least 60 s later.
    h.advanceTo(70s);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(71s);
    h.expectWrite(packets::encodePingreq());
}

TEST(SessionReconnect, BytesOfTheLostConnectionNeverReachTheNextTry) {
    SessionHarness h;
    h.connect();
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    // Read from the old socket before the driver carried out the Close.
    h.receive(connack(0));
    EXPECT_EQ(h.session().state(), State::Reconnecting);
    h.acceptConnect(4);
    EXPECT_EQ(h.session().state(), State::Connected);
}

TEST(SessionReconnect, LossSoonAfterAReconnectionWaitsBeforeItsFirstTry) {
    SessionHarness h;
    h.connect();
    auto reconnectAt = [&](Time at) {
        h.advanceTo(at);
        h.expectOpen(4);
        h.acceptConnect(4);
        EXPECT_EQ(h.session().state(), State::Connected);
    };
    auto loseAt = [&](Time at) {
        h.now = at;
        h.session().readFailed(h.now, endOfStream);
        auto actions = h.take();
        ASSERT_FALSE(actions.empty());
        EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
        // Put back whatever follows the Close for reconnectAt to see.
        if (actions.size() > 1) {
            ASSERT_TRUE(std::holds_alternative<action::Open>(actions[1]));
            h.acceptConnect(4);
        }
    };
    loseAt(50s);  // the first loss tries at once and reconnects
    EXPECT_EQ(h.session().state(), State::Connected);
    loseAt(54s);  // 4 s later: a 1 s wait before the first try
    EXPECT_EQ(h.session().nextTimer(), 55s);
    reconnectAt(55s);
    loseAt(58s);  // within 7 s of that reconnection's start: 2 s
    EXPECT_EQ(h.session().nextTimer(), 60s);
    reconnectAt(60s);
}

TEST(SessionReconnect, DisconnectIsNoticedAfterTheWaitThatFollowsAFailedTry) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    h.session().openFailed(h.now, refused("refused"));
    EXPECT_EQ(h.session().nextTimer(), 1s);
    h.session().disconnect(h.now, 20, 250ms);
    EXPECT_TRUE(h.take().empty());
    // No longer counts as connected.
    h.session().publish(h.now, 11, "t", "q");
    h.expectCompletion(11, "not Connected");
    h.advanceTo(1s);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 10u);
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[0]).error),
              "connection lost before Publish completed");
    EXPECT_EQ(std::get<action::Complete>(actions[1]).id, 20u);
    EXPECT_EQ(h.session().state(), State::Disconnected);
}

TEST(SessionResend, UnacknowledgedAndOutageReportsGoAgainWithDupAfterTheReconnection) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "written");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "written"}));
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    // Published during the outage: stored under the next identifier, nothing written.
    h.session().publish(h.now, 11, "t", "outage");
    EXPECT_TRUE(h.take().empty());
    h.acceptConnect(4);
    // Each caller is released as its report is handed over again, before any PUBACK; the
    // two go out in one write.
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 10u);
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[0]).error), std::nullopt);
    EXPECT_EQ(std::get<action::Complete>(actions[1]).id, 11u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[2])),
              concat({packets::encodePublish({true, 1, false, "t", 1, "written"}),
                      packets::encodePublish({true, 1, false, "t", 2, "outage"})}));
    EXPECT_EQ(std::get<action::Write>(actions[2]).bytes[0], 0x3A);
    h.session().writeDone(h.now, std::nullopt);
    // Their PUBACKs only free the identifiers.
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x02}));
    EXPECT_TRUE(h.take().empty());
    h.session().publish(h.now, 12, "t", "next");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 3, "next"}));
}

}  // namespace
}  // namespace mqtt

namespace mqtt {
namespace {

TEST(SessionPublish, AllIdentifiersHeldRefusesUntilOneIsAcknowledged) {
    SessionHarness h;
    h.connect();
    for (RequestId id = 1; id <= 65535; ++id) {
        h.session().publish(h.now, 100 + id, "t", "p");
        h.session().writeDone(h.now, std::nullopt);
    }
    h.take();
    h.session().publish(h.now, 1, "t", "p");
    h.expectCompletion(1, "no message IDs available");
    h.receive(bytesOf({0x40, 0x02, 0x01, 0x2C}));  // PUBACK 300
    h.expectCompletion(100 + 300, std::nullopt);
    h.session().publish(h.now, 2, "t", "again");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 300, "again"}));
}

}  // namespace
}  // namespace mqtt

namespace mqtt {
namespace {

TEST(SessionPublish, FailedWriteCompletesTheReportAndIsALossUnlessTheClientClosedItself) {
    for (const auto& [kind, reason] :
         {std::pair{ErrorKind::ConnectionReset, "connection reset by peer"},
          std::pair{ErrorKind::ClosedByUs, "use of closed network connection"}}) {
        SCOPED_TRACE(reason);
        SessionHarness h;
        h.connect();
        h.session().publish(h.now, 10, "t", "p");
        auto actions = h.take();
        ASSERT_EQ(actions.size(), 1u);
        const std::string error =
            std::string("write tcp 127.0.0.1:4000->127.0.0.2:1883: ") + reason;
        h.session().writeDone(h.now, Error{kind, error});
        actions = h.take();
        ASSERT_FALSE(actions.empty());
        EXPECT_EQ(textOf(std::get<action::Complete>(actions[0]).error), error);
        const bool lost = kind != ErrorKind::ClosedByUs;
        EXPECT_EQ(actions.size(), lost ? 3u : 1u) << SessionHarness::describe(actions);
        EXPECT_EQ(h.session().state(), lost ? State::Reconnecting : State::Connected);
        if (!lost) continue;
        // The report stays stored and goes out again after the reconnection, its caller
        // already answered.
        h.acceptConnect(4);
        h.expectWrite(packets::encodePublish({true, 1, false, "t", 1, "p"}));
    }
}

TEST(SessionResend, PassCutShortByALossLeavesTheRestForTheNextReconnection) {
    SessionHarness h;
    h.connect();
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    // Reports this large fill a write with two, so the pass takes them in two writes.
    const std::string large(OutboundQueue::kBatchLimit * 5 / 8, 'x');
    std::vector<Bytes> resent;
    for (std::uint16_t n = 1; n <= 3; ++n) {
        h.session().publish(h.now, 9 + n, "t", large);
        resent.push_back(packets::encodePublish({true, 1, false, "t", n, large}));
    }
    h.acceptConnect(4);
    auto actions = h.take();  // the first two are handed over, their callers released
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 10u);
    EXPECT_EQ(std::get<action::Complete>(actions[1]).id, 11u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[2])), concat({resent[0], resent[1]}));
    // Lost before the third was taken: its caller keeps waiting.
    h.now = 10s;
    h.session().readFailed(h.now, endOfStream);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_TRUE(std::holds_alternative<action::Open>(actions[1]));
    h.acceptConnect(4);
    // All are still stored: the first two go again, the third's caller is released now.
    h.expectWrite(concat({resent[0], resent[1]}));
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 12u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[1])), resent[2]);
}

TEST(SessionPublish, FailedBatchChargesTheFailureToThePacketItBrokeOff) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "a");
    h.session().publish(h.now, 11, "t", "b");
    h.session().publish(h.now, 12, "t", "c");
    const auto a = packets::encodePublish({false, 1, false, "t", 1, "a"});
    const auto b = packets::encodePublish({false, 1, false, "t", 2, "b"});
    const auto c = packets::encodePublish({false, 1, false, "t", 3, "c"});
    // The first was taken alone; the two queued behind it go out together.
    h.expectWrite(a);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u) << SessionHarness::describe(actions);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[0])), concat({b, c}));
    // "b" went out whole, "c" broke off: only "c"'s caller hears of the failure.
    const std::string error = "write tcp 127.0.0.1:4000->127.0.0.2:1883: broken pipe";
    h.session().writeDone(h.now, Error{ErrorKind::ConnectionReset, error}, b.size() + 1);
    actions = h.take();
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 12u);
    EXPECT_EQ(textOf(std::get<action::Complete>(actions[0]).error), error);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[1]));
    EXPECT_TRUE(std::holds_alternative<action::Open>(actions[2]));
    // All three are re-sent; "a" and "b"'s callers are released as they are handed over.
    h.acceptConnect(4);
    actions = h.take();
    ASSERT_EQ(actions.size(), 3u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 10u);
    EXPECT_EQ(std::get<action::Complete>(actions[1]).id, 11u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[2])),
              concat({packets::encodePublish({true, 1, false, "t", 1, "a"}),
                      packets::encodePublish({true, 1, false, "t", 2, "b"}),
                      packets::encodePublish({true, 1, false, "t", 3, "c"})}));
}

}  // namespace
}  // namespace mqtt

namespace mqtt {
namespace {

TEST(SessionKeepAlive, ZeroTurnsItOffCheckingAndPingingNothing) {
    auto config = SessionHarness::defaultConfig();
    config.keepAlive = 0s;
    config.checkInterval = checkIntervalFor(config.keepAlive, config.checkInterval);
    ASSERT_EQ(checkConfig(config), std::nullopt);
    SessionHarness h(config);
    h.session().connect(h.now, 1);
    h.expectOpen(4);
    h.session().opened(h.now, {"l", "r"});
    packets::ConnectFields fields;
    fields.clientId = config.clientId;
    fields.keepAliveSeconds = 0;  // tells the broker there is no keep-alive
    h.expectWrite(packets::encodeConnect(fields));
    h.receive(connack(0));
    h.expectCompletion(1, std::nullopt);
    EXPECT_EQ(h.session().nextTimer(), std::nullopt);
    h.advanceTo(3600s);
    EXPECT_TRUE(h.take().empty());
    // Reports go out and are acknowledged as ever.
    h.session().publish(h.now, 2, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));
    h.expectCompletion(2, std::nullopt);
    EXPECT_EQ(h.session().state(), State::Connected);
}

struct StrayAckCase {
    const char* name;
    std::uint8_t firstByte;
};

class SessionStrayAcks : public testing::TestWithParam<StrayAckCase> {};

// Only a PUBACK acknowledges a QoS 1 report: anything else with its identifier leaves it
// stored, its caller waiting, and re-sent after the next reconnection.
TEST_P(SessionStrayAcks, LeaveTheReportStoredForTheResend) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "p");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "p"}));
    h.receive(bytesOf({GetParam().firstByte, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(h.take().empty());  // no completion, and no PUBREL for a PUBREC
    EXPECT_EQ(h.session().storedReports(), 1u);
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    h.acceptConnect(4);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 10u);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[1])),
              packets::encodePublish({true, 1, false, "t", 1, "p"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionStrayAcks,
                         testing::Values(StrayAckCase{"Suback", 0x90},
                                         StrayAckCase{"Unsuback", 0xB0},
                                         StrayAckCase{"Pubcomp", 0x70},
                                         StrayAckCase{"Pubrec", 0x50}),
                         testsupport::caseName);

TEST(SessionKeepAlive, FailedPingWriteEndsNothingUntilTheNextCheckFindsItUnanswered) {
    SessionHarness h;
    h.connect();
    h.advanceTo(60s);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u) << SessionHarness::describe(actions);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[0])), packets::encodePingreq());
    h.session().writeDone(h.now, Error{ErrorKind::ConnectionReset, "write tcp l->r: reset"});
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().state(), State::Connected);
    h.advanceTo(64s);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(65s);
    actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_TRUE(std::holds_alternative<action::Open>(actions[1]));
}

// A report stuck behind a busy writer wakes the session at its hand-over deadline, between
// two keep-alive checks: that wake-up runs no check.
TEST(SessionKeepAlive, AHandOverDeadlineBetweenChecksRunsNoCheck) {
    SessionHarness h;
    h.connect();
    h.now = 3s;
    h.session().publish(h.now, 10, "t", "a");
    h.expectWrite(packets::encodePublish({false, 1, false, "t", 1, "a"}));
    h.receive(bytesOf({0x40, 0x02, 0x00, 0x01}));
    h.expectCompletion(10, std::nullopt);
    // Written and read last at 3 s. A write starts at 33 s and never finishes.
    h.now = 33s;
    h.session().publish(h.now, 11, "t", "b");
    ASSERT_EQ(h.take().size(), 1u);
    h.session().publish(h.now, 12, "t", "c");
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(63s);
    h.expectCompletion(12, "publish was broken by timeout");
    // The ping comes at the check of 65 s (queued behind the busy writer), the loss at 70 s.
    EXPECT_EQ(h.session().nextTimer(), 65s);
    h.advanceTo(69s);
    EXPECT_TRUE(h.take().empty());
    h.advanceTo(70s);
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
}

struct ConfigCase {
    const char* name;
    void (*change)(SessionConfig&);
    std::optional<std::string> problem;
};

class SessionConfigCheck : public testing::TestWithParam<ConfigCase> {};

TEST_P(SessionConfigCheck, RefusesWhatCannotWork) {
    auto config = SessionHarness::defaultConfig();
    GetParam().change(config);
    const auto problem = checkConfig(config);
    if (problem) {
        EXPECT_EQ(problem->kind, ErrorKind::InvalidOptions);
    }
    EXPECT_EQ(textOf(problem), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionConfigCheck,
    testing::Values(
        ConfigCase{"Defaults", [](SessionConfig&) {}, std::nullopt},
        ConfigCase{"KeepAliveAtTheMost", [](SessionConfig& c) { c.keepAlive = 65535s; },
                   std::nullopt},
        ConfigCase{"KeepAliveOverTheMost", [](SessionConfig& c) { c.keepAlive = 65536s; },
                   "keep-alive must be from 0 (off) to 65535 s"},
        ConfigCase{"KeepAliveNegative", [](SessionConfig& c) { c.keepAlive = -1s; },
                   "keep-alive must be from 0 (off) to 65535 s"},
        ConfigCase{"CheckIntervalZero", [](SessionConfig& c) { c.checkInterval = 0s; },
                   "keep-alive check interval must be above zero"},
        ConfigCase{"CheckIntervalZeroWithKeepAliveOff",
                   [](SessionConfig& c) {
                       c.keepAlive = 0s;
                       c.checkInterval = 0s;
                   },
                   std::nullopt},
        ConfigCase{"ConnectTimeoutZero", [](SessionConfig& c) { c.connectTimeout = 0s; },
                   "connect timeout must be above zero"},
        ConfigCase{"NegativeWait", [](SessionConfig& c) { c.attemptBackoff.firstDelay = -1s; },
                   "reconnection waits must not be negative"},
        ConfigCase{"ClientIdTooLong",
                   [](SessionConfig& c) { c.clientId = std::string(65536, 'x'); },
                   "client identifier, user name or password longer than 65535 bytes"},
        ConfigCase{"NoRoomForAnyPacket", [](SessionConfig& c) { c.maxIncomingPacket = 1; },
                   "largest incoming packet must be at least 2 bytes"}),
    testsupport::caseName);

TEST(SessionIncoming, APacketOverTheLimitIsALoss) {
    auto config = SessionHarness::defaultConfig();
    config.maxIncomingPacket = 16;
    SessionHarness h(config);
    h.connect();
    // A PUBLISH announcing 17 bytes: the loss comes from its header alone.
    h.receive(bytesOf({0x30, 0x11}));
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
    EXPECT_TRUE(std::holds_alternative<action::Close>(actions[0]));
    EXPECT_EQ(h.session().state(), State::Reconnecting);
}

Bytes puback(std::uint16_t packetId) {
    return bytesOf({0x40, 0x02, static_cast<std::uint8_t>(packetId >> 8),
                    static_cast<std::uint8_t>(packetId & 0xFF)});
}

// A stored report goes out the same whether the session keeps its own copy of topic and
// payload or borrows the caller's, the first time and again after a reconnection.
TEST(SessionStoredReport, CopiedOrBorrowedGoOutAlike) {
    for (const bool borrowed : {false, true}) {
        SCOPED_TRACE(borrowed ? "borrowed" : "copied");
        SessionHarness h;
        h.connect();
        std::string topic = "pad/sensor";
        std::string payload(300, 'p');
        if (borrowed) {
            h.session().publishBorrowed(h.now, 10, topic, payload);
        } else {
            h.session().publish(h.now, 10, topic, payload);
            // A copy no longer needs the caller's strings.
            topic.assign(topic.size(), '?');
            payload.assign(payload.size(), '?');
        }
        h.expectWrite(
            packets::encodePublish({false, 1, false, "pad/sensor", 1, std::string(300, 'p')}));
        h.session().readFailed(h.now, endOfStream);
        h.take();  // Close, Open
        h.acceptConnect(4);
        auto actions = h.take();
        ASSERT_EQ(actions.size(), 2u) << SessionHarness::describe(actions);
        EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[1])),
                  packets::encodePublish({true, 1, false, "pad/sensor", 1, std::string(300, 'p')}));
        h.receive(puback(1));
        EXPECT_EQ(h.session().storedReports(), 0u);
    }
}

// Identifiers wrap from 65535 to 1: reports stored across the wrap are found by their
// identifier and go out again in the identifiers' order.
TEST(SessionStoredReport, ReportsAcrossTheIdentifiersWrapAreFoundAndResentInOrder) {
    SessionHarness h;
    h.connect();
    RequestId request = 10;
    for (std::uint32_t id = 1; id <= 65533; ++id) {
        h.session().publish(h.now, request++, "t", "p");
        h.take();
        h.session().writeDone(h.now, std::nullopt);
        h.receive(puback(static_cast<std::uint16_t>(id)));
        h.take();
    }
    ASSERT_EQ(h.session().storedReports(), 0u);
    // 65534 and 65535 stay unacknowledged; the next two take 1 and 2, stored before them.
    for (const char* payload : {"a", "b", "c", "d"}) {
        h.session().publish(h.now, request++, "t", payload);
        h.take();
        h.session().writeDone(h.now, std::nullopt);
    }
    ASSERT_EQ(h.session().storedReports(), 4u);
    h.session().readFailed(h.now, endOfStream);
    h.take();  // Close, Open
    h.acceptConnect(4);
    // The callers are released as their reports are handed over, then all go in one write.
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 5u) << SessionHarness::describe(actions);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[4])),
              concat({packets::encodePublish({true, 1, false, "t", 1, "c"}),
                      packets::encodePublish({true, 1, false, "t", 2, "d"}),
                      packets::encodePublish({true, 1, false, "t", 65534, "a"}),
                      packets::encodePublish({true, 1, false, "t", 65535, "b"})}));
    h.session().writeDone(h.now, std::nullopt);
    std::size_t stored = 4;
    for (const std::uint16_t id : std::initializer_list<std::uint16_t>{65535, 1, 65534, 2}) {
        h.receive(puback(id));
        EXPECT_EQ(h.session().storedReports(), --stored) << id;
        h.receive(puback(id));  // a second PUBACK finds nothing more
        EXPECT_EQ(h.session().storedReports(), stored) << id;
    }
}

// A broker that acknowledges a report before it was written has ended it: the PUBLISH still
// queued is not written after all.
TEST(SessionStoredReport, AReportAcknowledgedBeforeItsWritingIsNotWritten) {
    SessionHarness h;
    h.connect();
    h.session().publish(h.now, 10, "t", "a");
    h.session().publish(h.now, 11, "t", "b");
    auto actions = h.take();
    ASSERT_EQ(actions.size(), 1u) << SessionHarness::describe(actions);
    EXPECT_EQ(writtenBytes(std::get<action::Write>(actions[0])),
              packets::encodePublish({false, 1, false, "t", 1, "a"}));
    // While "a" is being written, "b" waits in the queue; the broker acknowledges it.
    h.receive(puback(2));
    h.expectCompletion(11, std::nullopt);
    h.session().writeDone(h.now, std::nullopt);
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.session().storedReports(), 1u);
}

}  // namespace
}  // namespace mqtt
