// Session options that excute does not use: retrying the first connection on the attempt
// series, telling every acknowledgement, and telling the session's progress.
#include <gtest/gtest.h>

#include "mqtt/session.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// Runs the session's timer whenever it falls due up to `until`, answering every Open with
// a refused connection, and returns the instants of the Opens.
std::vector<Time> refuseEveryTry(Session& session, Time& now, Time until) {
    // The first call to `answer` handles the Open that connect() queued before any timer ran;
    // later ones come from the timer. `now` is the caller's clock and stays at the last timer run,
    // not at `until`, so a test can carry on from there.
    std::vector<Time> opens;
    auto answer = [&] {
        for (auto& next : session.takeActions()) {
            if (std::holds_alternative<action::Open>(next)) {
                opens.push_back(now);
                session.openFailed(now, {ErrorKind::ConnectionRefused, "connect: refused"});
            }
            // While retries are on, a failed try must not complete the connect request; it stays
            // pending.
            EXPECT_FALSE(std::holds_alternative<action::Complete>(next));
        }
    };
    answer();
    // The due time is read afresh each round because every refusal schedules the next wait. The
    // limit is inclusive, so a try due exactly at `until` is still made and recorded.
    for (auto due = session.nextTimer(); due && *due <= until; due = session.nextTimer()) {
        now = *due;
        session.timer(now);
        answer();
    }
    return opens;
}

// Starting point for the tests below, which switch single options on or off in their own copy.
SessionConfig retrying() {
    SessionConfig config;
    config.clientId = "go_mqtt_bed_simulator_02B7E4610000";
    config.retryFirstConnect = true;
    return config;
}

TEST(SessionFirstConnect, RetriedOnTheAttemptSeriesUntilItSucceeds) {
    Session session(retrying());
    Time now{0};
    session.connect(now, 1);
    // The waits double: 1, 2, 4 and 8 s put the tries at 0, 1, 3, 7 and 15 s, and the next wait of
    // 16 s leads to 31 s.
    EXPECT_EQ(refuseEveryTry(session, now, 15s), (std::vector<Time>{0s, 1s, 3s, 7s, 15s}));
    EXPECT_EQ(session.state(), State::Connecting);
    // Reports are refused until the first connection is made.
    session.publish(now, 2, "t", "p");
    auto actions = session.takeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).error->kind, ErrorKind::NotConnected);
    // The try at 31 s succeeds.
    now = *session.nextTimer();
    EXPECT_EQ(now, 31s);
    session.timer(now);
    ASSERT_TRUE(std::holds_alternative<action::Open>(session.takeActions().at(0)));
    // From here the test plays the driver in the order of a real connection: opened, CONNECT taken
    // and written, then the broker's answer.
    session.opened(now, {"l", "r"});
    session.takeActions();  // the CONNECT
    session.writeDone(now, std::nullopt);
    // A CONNACK: packet type, a remaining length of 2, no session present, and return code 0 for
    // accepted.
    const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    session.received(now, connack);
    actions = session.takeActions();
    // Request 1 completes only now, once and without an error, although five tries failed before.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 1u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).error, std::nullopt);
    EXPECT_EQ(session.state(), State::Connected);
}

TEST(SessionFirstConnect, ADisconnectCallsTheRetriesOffAfterTheWait) {
    Session session(retrying());
    Time now{0};
    session.connect(now, 1);
    // Leaves the session waiting between two tries, after those at 0 s and 1 s were refused.
    refuseEveryTry(session, now, 1s);
    session.disconnect(now, 2, 250ms);
    // The disconnect does not cut the current wait short: neither request is answered yet.
    EXPECT_TRUE(session.takeActions().empty());
    now = *session.nextTimer();
    session.timer(now);
    std::vector<std::pair<RequestId, std::optional<ErrorKind>>> completed;
    for (auto& next : session.takeActions()) {
        // An Open here would mean that another try was started in spite of the disconnect.
        ASSERT_TRUE(std::holds_alternative<action::Complete>(next));
        const auto& done = std::get<action::Complete>(next);
        completed.emplace_back(done.id,
                               done.error ? std::optional(done.error->kind) : std::nullopt);
    }
    // The order counts: the pending connect fails first, then the disconnect completes without an
    // error.
    EXPECT_EQ(completed, (std::vector<std::pair<RequestId, std::optional<ErrorKind>>>{
                             {1, ErrorKind::ClientClosed}, {2, std::nullopt}}));
    EXPECT_EQ(session.state(), State::Disconnected);
}

TEST(SessionFirstConnect, WithoutRetryTheFirstFailureIsFinal) {
    SessionConfig config = retrying();
    config.retryFirstConnect = false;
    Session session(config);
    session.connect(0s, 1);
    session.takeActions();
    session.openFailed(0s, {ErrorKind::ConnectionRefused, "connect: refused"});
    auto actions = session.takeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).error->text,
              "network Error : connect: refused");
    // With no timer left, nothing can start another try.
    EXPECT_EQ(session.nextTimer(), std::nullopt);
}

// Connects a session whose opens and writes all succeed at `now`.
void connectAtOnce(Session& session, Time now) {
    // Uses request 1, so callers number theirs from 2. The actions are drained after each step,
    // the connect's completion included, so a test afterwards sees only what it causes itself.
    session.connect(now, 1);
    session.takeActions();
    session.opened(now, {"l", "r"});
    session.takeActions();
    session.writeDone(now, std::nullopt);
    const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    session.received(now, connack);
    session.takeActions();
}

TEST(SessionAcknowledgements, AreToldForFirstAndReSentReportsAlike) {
    SessionConfig config = retrying();
    config.tellAcknowledgements = true;
    Session session(config);
    connectAtOnce(session, 0s);
    session.publish(0s, 2, "t", "a");
    session.takeActions();
    session.writeDone(0s, std::nullopt);
    // A PUBACK for packet identifier 1, the first one the session hands out; the request number 2
    // is a separate count.
    const std::uint8_t puback1[] = {0x40, 0x02, 0x00, 0x01};
    session.received(1s, puback1);
    auto actions = session.takeActions();
    // One PUBACK gives two actions: the caller's completion, then the acknowledgement told in
    // addition.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 2u);
    EXPECT_EQ(std::get<action::Acknowledged>(actions[1]).id, 2u);

    // A report re-sent after a loss: its caller is released by the re-send, and the PUBACK
    // that follows is still told.
    session.publish(1s, 3, "t", "b");
    session.takeActions();
    session.writeDone(1s, std::nullopt);
    // The report was written but not acknowledged, so it stays stored and goes out again after the
    // reconnection.
    session.readFailed(2s, {ErrorKind::EndOfStream, "EOF"});
    session.takeActions();  // Close, Open
    session.opened(2s, {"l", "r"});
    session.takeActions();
    session.writeDone(2s, std::nullopt);
    const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    session.received(2s, connack);
    actions = session.takeActions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<action::Complete>(actions[0]).id, 3u);  // released by the re-send
    session.writeDone(2s, std::nullopt);
    // Identifier 2, as the first report used 1; the re-send keeps the identifier.
    const std::uint8_t puback2[] = {0x40, 0x02, 0x00, 0x02};
    session.received(3s, puback2);
    actions = session.takeActions();
    // Only the acknowledgement remains to be told, because the re-send has already completed
    // request 3.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<action::Acknowledged>(actions[0]).id, 3u);
}

// Answers the session's actions as a connection that opens and writes at once would, and
// returns its Progress events as text.
std::vector<std::string> progressOf(Session& session, Time now) {
    std::vector<std::string> told;
    // Answering an Open or a Write can queue further actions, so this repeats until none are left.
    // Broker packets are not supplied here: a try goes no further than its written CONNECT until
    // the test passes in a CONNACK.
    while (session.hasActions()) {
        for (auto& next : session.takeActions()) {
            if (std::holds_alternative<action::Open>(next)) session.opened(now, {"l", "r"});
            if (std::holds_alternative<action::Write>(next)) session.writeDone(now, std::nullopt);
            const auto* progress = std::get_if<action::Progress>(&next);
            if (!progress) continue;
            if (const auto* ended = std::get_if<progress::TryEnded>(&progress->event)) {
                told.push_back("try " + std::to_string(ended->level) + ": " +
                               (ended->error ? ended->error->text : "connected"));
            } else if (const auto* lost = std::get_if<progress::Lost>(&progress->event)) {
                told.push_back("lost: " + lost->cause.text);
            } else {
                const auto& written = std::get<progress::Written>(progress->event);
                // "written 2 as 1 again" reads as request 2, sent under packet identifier 1, as a
                // repeat.
                told.push_back("written " + std::to_string(written.id) + " as " +
                               std::to_string(written.packetId) +
                               (written.duplicate ? " again" : ""));
            }
        }
    }
    return told;
}

// The number after "try" is the protocol level, not a count of attempts, so it falls from 4 to 3
// when the broker refuses level 4.
TEST(SessionProgress, TellsTriesLossesAndWritesInOrder) {
    SessionConfig config = retrying();
    config.tellProgress = true;
    config.keepAlive = 4s;  // checks every second, a PINGREQ after 4 s of silence
    Session session(config);
    session.connect(0s, 1);
    // Opening and writing the CONNECT tell nothing; a try is told when it ends.
    EXPECT_TRUE(progressOf(session, 0s).empty());
    const std::uint8_t refused[] = {0x20, 0x02, 0x00, 0x01};
    const std::uint8_t accepted[] = {0x20, 0x02, 0x00, 0x00};
    session.received(0s, refused);
    // The same call also opens the level 3 connection and writes its CONNECT, so the CONNACK
    // passed in next answers that second try.
    EXPECT_EQ(progressOf(session, 0s),
              (std::vector<std::string>{"try 4: unacceptable protocol version"}));
    session.received(0s, accepted);
    EXPECT_EQ(progressOf(session, 0s), (std::vector<std::string>{"try 3: connected"}));

    session.publish(0s, 2, "t", "a");
    EXPECT_EQ(progressOf(session, 0s), (std::vector<std::string>{"written 2 as 1"}));
    session.readFailed(1s, {ErrorKind::EndOfStream, "EOF"});
    // As before, the new connection is already open and its CONNECT written when this returns.
    EXPECT_EQ(progressOf(session, 1s), (std::vector<std::string>{"lost: EOF"}));
    session.received(1s, accepted);
    // Report 2 never got a PUBACK, so it follows the reconnection under its old identifier, marked
    // as a repeat.
    EXPECT_EQ(progressOf(session, 1s),
              (std::vector<std::string>{"try 3: connected", "written 2 as 1 again"}));

    // Nothing read for the keep-alive interval: a PINGREQ, then the loss a check later.
    std::vector<std::string> told;
    // The PINGREQ is written but tells no progress, so the loop runs on past it. As no PINGRESP is
    // ever passed in, the first thing told is the loss.
    for (auto due = session.nextTimer(); due && told.empty(); due = session.nextTimer()) {
        session.timer(*due);
        told = progressOf(session, *due);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"lost: pingresp not received, disconnecting"}));
}

}  // namespace
}  // namespace mqtt
