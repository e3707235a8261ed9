// The loop's timer queue against a reference ordering: at most one timer a key, earliest
// first, ties by key, and a key's timer moved or cleared in place.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "net/timer_queue.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using mqtt::Time;

// Takes every key due at `now`, in the order the queue gives them.
std::vector<std::uint32_t> takeAllDue(TimerQueue& queue, Time now) {
    std::vector<std::uint32_t> keys;
    while (auto key = queue.takeDue(now)) keys.push_back(*key);
    return keys;
}

TEST(FleetTimerQueue, EmptyQueueHasNothing) {
    TimerQueue queue(4);
    EXPECT_EQ(queue.next(), std::nullopt);
    EXPECT_EQ(queue.takeDue(Time::max()), std::nullopt);
    EXPECT_EQ(queue.due(2), std::nullopt);
    queue.set(2, std::nullopt);  // clearing a key without a timer changes nothing
    EXPECT_EQ(queue.next(), std::nullopt);

    TimerQueue none(0);
    EXPECT_EQ(none.next(), std::nullopt);
    EXPECT_EQ(none.takeDue(Time::max()), std::nullopt);
}

TEST(FleetTimerQueue, TakeDueStopsAtNow) {
    TimerQueue queue(3);
    queue.set(0, Time(30us));
    queue.set(1, Time(10us));
    queue.set(2, Time(20us));
    EXPECT_EQ(takeAllDue(queue, Time(9us)), std::vector<std::uint32_t>{});
    EXPECT_EQ(takeAllDue(queue, Time(20us)), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(queue.next(), Time(30us));
    EXPECT_EQ(queue.due(0), Time(30us));
    EXPECT_EQ(queue.due(1), std::nullopt);  // a taken timer is gone
}

TEST(FleetTimerQueue, MovesAndClearsAKeysOnlyTimer) {
    TimerQueue queue(3);
    queue.set(0, Time(10us));
    queue.set(1, Time(20us));
    queue.set(2, Time(30us));
    queue.set(2, Time(5us));  // earlier
    EXPECT_EQ(queue.next(), Time(5us));
    queue.set(2, Time(40us));  // later: nothing is left at 5 µs
    EXPECT_EQ(queue.next(), Time(10us));
    queue.set(0, Time(25us));
    EXPECT_EQ(queue.due(2), Time(40us));
    queue.set(1, std::nullopt);
    EXPECT_EQ(queue.due(1), std::nullopt);
    EXPECT_EQ(takeAllDue(queue, Time(100us)), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(queue.next(), std::nullopt);
}

TEST(FleetTimerQueue, TakenKeyCanBeSetAgain) {
    TimerQueue queue(2);
    queue.set(0, Time(10us));
    queue.set(1, Time(20us));
    ASSERT_EQ(queue.takeDue(Time(10us)), 0u);
    queue.set(0, Time(15us));
    EXPECT_EQ(queue.due(0), Time(15us));
    EXPECT_EQ(takeAllDue(queue, Time(20us)), (std::vector<std::uint32_t>{0, 1}));
}

TEST(FleetTimerQueue, TiesComeOutByKey) {
    TimerQueue queue(5);
    for (std::uint32_t key : {3u, 0u, 4u, 1u, 2u}) queue.set(key, Time(7us));
    EXPECT_EQ(takeAllDue(queue, Time(7us)), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// Random sets, moves, clears and takes on many keys, instants drawn from a narrow range so
// that ties abound, checked after each step against an ordered set of (instant, key).
TEST(FleetTimerQueue, MatchesAReferenceOrdering) {
    constexpr std::uint32_t kKeys = 3000;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint32_t> anyKey(0, kKeys - 1);
    std::uniform_int_distribution<int> operation(0, 9);
    std::uniform_int_distribution<Time::rep> ahead(0, 2000);

    TimerQueue queue(kKeys);
    std::set<std::pair<Time, std::uint32_t>> reference;
    std::map<std::uint32_t, Time> dueOf;
    Time now{};
    std::size_t taken = 0;
    for (int step = 0; step < 200000; ++step) {
        const int op = operation(random);
        if (op < 6) {  // set or move
            const std::uint32_t key = anyKey(random);
            const Time due = now + mqtt::Duration(ahead(random));
            if (auto old = dueOf.find(key); old != dueOf.end()) reference.erase({old->second, key});
            reference.insert({due, key});
            dueOf[key] = due;
            queue.set(key, due);
        } else if (op < 8) {  // clear
            const std::uint32_t key = anyKey(random);
            if (auto old = dueOf.find(key); old != dueOf.end()) {
                reference.erase({old->second, key});
                dueOf.erase(old);
            }
            queue.set(key, std::nullopt);
            ASSERT_EQ(queue.due(key), std::nullopt);
        } else {  // time passes, and what is due is taken
            now += mqtt::Duration(ahead(random) / 4);
            for (const std::uint32_t key : takeAllDue(queue, now)) {
                ASSERT_FALSE(reference.empty());
                ASSERT_EQ(std::make_pair(dueOf.at(key), key), *reference.begin())
                    << "step " << step;
                ASSERT_LE(dueOf.at(key), now);
                reference.erase(reference.begin());
                dueOf.erase(key);
                ++taken;
            }
            if (!reference.empty()) {
                ASSERT_GT(reference.begin()->first, now) << "step " << step;
            }
        }
        ASSERT_EQ(queue.next(),
                  reference.empty() ? std::nullopt : std::optional(reference.begin()->first))
            << "step " << step;
    }
    for (std::uint32_t key = 0; key < kKeys; ++key) {
        const auto it = dueOf.find(key);
        EXPECT_EQ(queue.due(key), it == dueOf.end() ? std::nullopt : std::optional(it->second));
    }
    EXPECT_GT(taken, 10000u);  // the run did exercise taking, not only setting
}

}  // namespace
}  // namespace fleet
