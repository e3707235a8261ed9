// The keep-alive rule as a pure function of the connection's instants and the time.
#include "mqtt/keep_alive.h"

#include <gtest/gtest.h>

#include "support/named_cases.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::PrintTo;

// Ping after 60 s of silence, check every 5 s, and give up 1 s after an unanswered ping.
const KeepAliveRule rule{60s, 5s, 1s};

// The instants are, in order, the last write, the last read, when the ping was written and whether
// it is still unanswered. The expected verdict is {send a ping, connection lost}.
struct VerdictCase {
    const char* name;
    KeepAliveInstants instants;
    Time now;
    KeepAliveRule rule;
    KeepAliveVerdict expected;
};

class KeepAliveVerdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(KeepAliveVerdicts, FollowTheRule) {
    const auto& c = GetParam();
    // Both bounds are inclusive. With a ping written at 60 s and a timeout of 1 s, the connection
    // is lost at 61 s but not one microsecond earlier.
    EXPECT_EQ(keepAliveVerdict(c.instants, c.now, c.rule), c.expected);
}

// While a ping is unanswered, silence asks for no other: at 65 s the last read is 65 s old, yet
// the verdict is just "lost". A keep-alive of 0 s switches the rule off even with a ping
// outstanding.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAliveVerdicts,
    testing::Values(
        VerdictCase{"BusyBothWays", {50s, 50s, {}, false}, 60s, rule, {false, false}},
        VerdictCase{"SixtySecondsSinceLastWriteIncludesTheBound",
                    {0s, 50s, {}, false},
                    60s,
                    rule,
                    {true, false}},
        VerdictCase{
            "SixtySecondsSinceLastReadAlone", {50s, 0s, {}, false}, 60s, rule, {true, false}},
        VerdictCase{
            "NoSecondPingWhileOneIsUnanswered", {60s, 0s, 60s, true}, 65s, rule, {false, true}},
        VerdictCase{"AnswerMissingForExactlyThePingTimeout",
                    {60s, 60s, 60s, true},
                    61s,
                    rule,
                    {false, true}},
        VerdictCase{"AnswerNotYetDue", {60s, 60s, 60s, true}, 60'999'999us, rule, {false, false}},
        VerdictCase{"ZeroPingTimeoutLosesAtTheCheckThatPings",
                    {0s, 0s, {}, false},
                    60s,
                    {60s, 5s, 0s},
                    {true, true}},
        VerdictCase{
            "KeepAliveOffNeverActs", {0s, 0s, 0s, true}, 100'000s, {0s, 0s, 1s}, {false, false}}),
    testsupport::caseName);

// nextCheck is the earliest check still to come; later ones follow at the rule's 5 s step.
struct DueCase {
    const char* name;
    KeepAliveInstants instants;
    Time nextCheck;
    KeepAliveRule rule;
    std::optional<Time> expected;
};

class KeepAliveDue : public testing::TestWithParam<DueCase> {};

TEST_P(KeepAliveDue, IsTheFirstGridPointThatActs) {
    const auto& c = GetParam();
    // Silence since 3 s is due at 63 s, and with checks at 5, 10, ... 60, 65 the first to act is
    // 65 s. If the moment has already passed, nextCheck itself is the answer; with keep-alive off
    // there is none.
    EXPECT_EQ(firstActingCheck(c.instants, c.nextCheck, c.rule), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAliveDue,
    testing::Values(
        DueCase{"QuietSinceConnecting", {0s, 0s, {}, false}, 5s, rule, 60s},
        DueCase{"OffGridSilenceActsAtTheNextGridPoint", {3s, 3s, {}, false}, 5s, rule, 65s},
        DueCase{"TheOlderOfTheTwoInstantsCounts", {50s, 2s, {}, false}, 5s, rule, 65s},
        DueCase{"UnansweredPingIsFoundAtTheNextCheck", {60s, 0s, 60s, true}, 65s, rule, 65s},
        DueCase{"OverdueActsAtTheNextCheck", {0s, 0s, {}, false}, 90s, rule, 90s},
        DueCase{"Off", {0s, 0s, {}, false}, 0s, {0s, 0s, 1s}, std::nullopt}),
    testsupport::caseName);

TEST(KeepAlive, ChecksStayOnTheGridFromTheConnectionsStart) {
    KeepAlive keepAlive(rule, 2s);
    // Silent since 2 s: the first acting check is at 62 s, on the grid 7, 12, ... 62.
    ASSERT_EQ(keepAlive.due(rule), 62s);
    // Late by 3 s: it acts then, and the grid is kept (next acting check 67 s, not 68 s).
    EXPECT_EQ(keepAlive.check(65s, rule), (KeepAliveVerdict{true, false}));
    // The check at 65 s also recorded its ping as written, so the timeout falls at 66 s and the
    // next grid point is 67 s.
    EXPECT_EQ(keepAlive.due(rule), 67s);
    EXPECT_EQ(keepAlive.check(67s, rule), (KeepAliveVerdict{false, true}));
}

TEST(KeepAlive, OnlyAPingrespAnswersThePing) {
    KeepAlive keepAlive(rule, 0s);
    ASSERT_EQ(keepAlive.check(60s, rule), (KeepAliveVerdict{true, false}));
    keepAlive.read(61s);  // another packet: the ping is still unanswered
    // Had the read at 61 s counted as the answer, the result would be 120 s. Instead the ping
    // times out at 61 s and is noticed at the 65 s check.
    EXPECT_EQ(keepAlive.due(rule), 65s);
    keepAlive.pingAnswered();
    // Now quiet since the ping was written at 60 s: next ping at 120 s.
    EXPECT_EQ(keepAlive.due(rule), 120s);
}

}  // namespace
}  // namespace mqtt
