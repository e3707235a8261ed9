// The ramp on a virtual clock: turns come at the budget's pace, a tenth of a second's worth
// gathers at most, waiting keys go first come first served, and keys that ask again or give
// up spend nothing for the request they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "net/ramp.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using mqtt::Duration;
using mqtt::Time;

// An arbitrary start, so that nothing rests on the clock's origin.
constexpr Time kStart = Time(5s);

// Takes every turn that has come at `now`.
std::vector<std::uint32_t> takeAllTurns(Ramp& ramp, Time now) {
    std::vector<std::uint32_t> keys;
    while (auto key = ramp.takeTurn(now)) keys.push_back(*key);
    return keys;
}

void requestAll(Ramp& ramp, const std::vector<std::uint32_t>& keys) {
    for (const std::uint32_t key : keys) ramp.request(key);
}

// At 1000 a second, stepping a millisecond at a time for 10 s with 5000 pads always waiting
// (each asks again once it has had its turn): one turn a step, 1 + 10 000 in all.
TEST(FleetRampUnit, SteadyPaceIsTheRate) {
    constexpr std::uint32_t kKeys = 5000;
    Ramp ramp(1000, kKeys, kStart);
    for (std::uint32_t key = 0; key < kKeys; ++key) ramp.request(key);
    std::size_t total = 0;
    for (Time t = kStart; t <= kStart + 10s; t += 1ms) {
        const auto turns = takeAllTurns(ramp, t);
        ASSERT_EQ(turns.size(), 1u) << "at " << (t - kStart).count() << " us";
        requestAll(ramp, turns);
        total += turns.size();
    }
    EXPECT_EQ(total, 1u + 10'000u);
}

// Irregular steps, now and then an idle gap longer than the cap, against the rule kept in
// whole thousandths of a turn: at 1000 a second the budget gains one a microsecond, holds
// at most 100 turns and starts with one.
TEST(FleetRampUnit, TurnsFollowTheBudgetRule) {
    constexpr std::uint32_t kKeys = 5000;
    constexpr std::int64_t kTurn = 1000;
    constexpr std::int64_t kCap = 100 * kTurn;
    Ramp ramp(1000, kKeys, kStart);
    for (std::uint32_t key = 0; key < kKeys; ++key) ramp.request(key);

    std::mt19937 random(7);
    std::uniform_int_distribution<Duration::rep> step(0, 4000);
    std::uniform_int_distribution<Duration::rep> gap(50'000, 400'000);
    std::bernoulli_distribution idle(0.02);
    std::int64_t budget = kTurn;
    int capped = 0;
    for (Time t = kStart, last = kStart; t <= kStart + 10s;
         last = t, t += Duration(idle(random) ? gap(random) : step(random))) {
        const std::int64_t gathered = budget + (t - last).count();
        if (gathered > kCap) ++capped;
        budget = std::min(kCap, gathered);
        const auto turns = takeAllTurns(ramp, t);
        ASSERT_EQ(static_cast<std::int64_t>(turns.size()), budget / kTurn)
            << "at " << (t - kStart).count() << " us";
        budget -= static_cast<std::int64_t>(turns.size()) * kTurn;
        requestAll(ramp, turns);
    }
    EXPECT_GT(capped, 10);  // the steps did reach the cap
}

struct BurstCase {
    const char* name;
    double perSecond;
    Duration idle;
    std::size_t turns;
};
using testsupport::PrintTo;

class FleetRampUnitBurst : public testing::TestWithParam<BurstCase> {};

// After the start the budget gathers for `idle`, up to max(1, rate / 10) turns.
TEST_P(FleetRampUnitBurst, IsCappedAtATenthOfASecond) {
    const BurstCase& c = GetParam();
    constexpr std::uint32_t kKeys = 500;
    Ramp ramp(c.perSecond, kKeys, kStart);
    for (std::uint32_t key = 0; key < kKeys; ++key) ramp.request(key);
    EXPECT_EQ(takeAllTurns(ramp, kStart + c.idle).size(), c.turns);
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetRampUnitBurst,
                         testing::Values(BurstCase{"AtStart", 1000, 0s, 1},
                                         BurstCase{"ShortIdle", 1000, 40ms, 41},
                                         BurstCase{"LongIdle", 1000, 5s, 100},
                                         BurstCase{"ThirdOfAThousandLongIdle", 1000.0 / 3, 5s, 33},
                                         BurstCase{"SlowRateHoldsOne", 5, 10s, 1},
                                         BurstCase{"TwentyHoldsTwo", 20, 10s, 2}),
                         testsupport::caseName);

// Requests, repeated requests and withdrawals at random, without pacing, against a list
// that models the queue.
TEST(FleetRampUnit, QueueIsFirstComeFirstServed) {
    constexpr std::uint32_t kKeys = 200;
    Ramp ramp(0, kKeys, kStart);
    std::list<std::uint32_t> reference;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> anyKey(0, kKeys - 1);
    std::uniform_int_distribution<int> operation(0, 9);
    for (int step = 0; step < 100000; ++step) {
        const int op = operation(random);
        if (op < 5) {
            const std::uint32_t key = anyKey(random);
            reference.remove(key);
            reference.push_back(key);
            ramp.request(key);
        } else if (op < 7) {
            const std::uint32_t key = anyKey(random);
            reference.remove(key);
            ramp.withdraw(key);
            ASSERT_FALSE(ramp.waiting(key));
        } else {
            const auto key = ramp.takeTurn(kStart);
            ASSERT_EQ(key.has_value(), !reference.empty()) << "step " << step;
            if (key) {
                ASSERT_EQ(*key, reference.front()) << "step " << step;
                reference.pop_front();
                ASSERT_FALSE(ramp.waiting(*key));
            }
        }
    }
    for (const std::uint32_t key : reference) EXPECT_TRUE(ramp.waiting(key));
    EXPECT_EQ(takeAllTurns(ramp, kStart),
              std::vector<std::uint32_t>(reference.begin(), reference.end()));
}

// A budget of three turns at 2 ms, three keys, the first of which asks again: it goes to the
// back, and its first request spends nothing, so all three have their turn.
TEST(FleetRampUnit, RequestingAgainGoesToTheBack) {
    Ramp ramp(1000, 4, kStart);
    requestAll(ramp, {1, 2, 3});
    ramp.request(1);
    EXPECT_EQ(takeAllTurns(ramp, kStart + 2ms), (std::vector<std::uint32_t>{2, 3, 1}));
    ramp.request(0);
    EXPECT_EQ(ramp.takeTurn(kStart + 2ms), std::nullopt);  // the budget is spent
}

// A budget of two turns at 1 ms, three keys, one withdrawn: the two others have their turn.
TEST(FleetRampUnit, WithdrawnKeySpendsNothing) {
    Ramp ramp(1000, 4, kStart);
    requestAll(ramp, {1, 2, 3});
    ramp.withdraw(2);
    EXPECT_FALSE(ramp.waiting(2));
    EXPECT_TRUE(ramp.waiting(3));
    EXPECT_EQ(takeAllTurns(ramp, kStart + 1ms), (std::vector<std::uint32_t>{1, 3}));
}

TEST(FleetRampUnit, NoPacingLetsEveryKeyGoAtOnce) {
    for (const double perSecond : {0.0, -5.0}) {
        constexpr std::uint32_t kKeys = 1000;
        Ramp ramp(perSecond, kKeys, kStart);
        EXPECT_EQ(ramp.nextTurn(kStart), std::nullopt);
        std::vector<std::uint32_t> keys(kKeys);
        std::iota(keys.rbegin(), keys.rend(), 0u);
        requestAll(ramp, keys);
        EXPECT_EQ(ramp.nextTurn(kStart + 1s), kStart + 1s);
        EXPECT_EQ(takeAllTurns(ramp, kStart), keys) << perSecond;
        EXPECT_EQ(ramp.nextTurn(kStart), std::nullopt);
    }
}

TEST(FleetRampUnit, NextTurnIsWhenTheBudgetHoldsATurn) {
    Ramp ramp(1000, 2, kStart);
    EXPECT_EQ(ramp.nextTurn(kStart), std::nullopt);  // nobody waits
    ramp.request(0);
    EXPECT_EQ(ramp.nextTurn(kStart), kStart);  // the first turn is there at the start
    ASSERT_EQ(ramp.takeTurn(kStart), 0u);
    ramp.request(1);
    EXPECT_EQ(ramp.nextTurn(kStart), kStart + 1ms);
    EXPECT_EQ(ramp.nextTurn(kStart + 250us), kStart + 1ms);
    EXPECT_EQ(ramp.takeTurn(kStart + 999us), std::nullopt);
    EXPECT_EQ(ramp.nextTurn(kStart + 3ms), kStart + 3ms);  // gathered already
    EXPECT_EQ(ramp.takeTurn(kStart + 1ms), 1u);
}

struct PaceCase {
    const char* name;
    double perSecond;
    std::size_t turns;  // in 10.25 s: 1 + floor(10.25 × rate)
};

class FleetRampUnitPace : public testing::TestWithParam<PaceCase> {};

// A loop that wakes only at nextTurn finds a turn each time, and no sooner: one microsecond
// earlier the turn has not come. Rates whose turn lasts no whole number of microseconds
// included.
TEST_P(FleetRampUnitPace, NextTurnIsTheFirstInstantOfATurn) {
    const PaceCase& c = GetParam();
    constexpr std::uint32_t kKeys = 3;
    Ramp ramp(c.perSecond, kKeys, kStart);
    for (std::uint32_t key = 0; key < kKeys; ++key) ramp.request(key);
    std::size_t turns = 0;
    for (Time t = kStart;;) {
        const auto next = ramp.nextTurn(t);
        ASSERT_TRUE(next.has_value());
        t = *next;
        if (t > kStart + 10250ms) break;
        Ramp early = ramp;
        EXPECT_EQ(early.takeTurn(t - 1us), std::nullopt) << "at " << (t - kStart).count() << " us";
        const auto key = ramp.takeTurn(t);
        ASSERT_TRUE(key.has_value()) << "at " << (t - kStart).count() << " us";
        ramp.request(*key);
        ++turns;
    }
    EXPECT_EQ(turns, c.turns);
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetRampUnitPace,
                         testing::Values(PaceCase{"Thousand", 1000, 10251},
                                         PaceCase{"ThirdOfAThousand", 1000.0 / 3, 3417},
                                         PaceCase{"Seven", 7, 72}, PaceCase{"Half", 0.5, 6}),
                         testsupport::caseName);

}  // namespace
}  // namespace fleet
