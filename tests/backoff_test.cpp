// The two reconnection wait series, with the client's default settings.
#include "mqtt/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/named_cases.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;
using testsupport::PrintTo;

const BackoffSettings lossSeries = defaults::kLossBackoff;
const BackoffSettings attemptSeries = defaults::kAttemptBackoff;

// A broker that refuses every try at once: the reconnection's loss wait, then a try, then
// an attempt wait after each failed try. Returns the instants of the tries.
std::vector<std::int64_t> triesAgainstARefusingBroker(int count) {
    Backoff loss(lossSeries);
    Backoff attempt(attemptSeries);
    std::chrono::microseconds now{0};
    now += loss.next(now);
    std::vector<std::int64_t> tries;
    for (int i = 0; i < count; ++i) {
        tries.push_back(std::chrono::duration_cast<Seconds>(now).count());
        now += attempt.next(now);
    }
    return tries;
}

TEST(Backoff, TriesAgainstARefusingBrokerDoubleUpToTheCap) {
    EXPECT_EQ(triesAgainstARefusingBroker(13),
              (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 1623, 2223}));
}

TEST(Backoff, Defaults) {
    EXPECT_EQ(lossSeries.firstDelay, 1s);
    EXPECT_EQ(lossSeries.cap, 600s);
    EXPECT_EQ(lossSeries.processTime, 3s);
    EXPECT_FALSE(lossSeries.firstUseWaits);
    EXPECT_EQ(attemptSeries.firstDelay, 1s);
    EXPECT_EQ(attemptSeries.cap, 600s);
    EXPECT_EQ(attemptSeries.processTime, 30s);
    EXPECT_TRUE(attemptSeries.firstUseWaits);
}

struct UseCase {
    const char* name;
    BackoffSettings settings;
    std::vector<std::pair<Seconds, Seconds>> uses;  // instant of each use, and the wait it gives
};

class BackoffSeries : public testing::TestWithParam<UseCase> {};

TEST_P(BackoffSeries, GivesTheWaits) {
    Backoff series(GetParam().settings);
    for (const auto& [at, wait] : GetParam().uses) {
        EXPECT_EQ(series.next(at), wait) << "use at " << at.count() << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffSeries,
    testing::Values(
        // Losses in quick succession wait 0, then 1, 2, 4 s before their first try.
        UseCase{"LossesInQuickSuccession", lossSeries, {{0s, 0s}, {4s, 1s}, {9s, 2s}, {15s, 4s}}},
        // A gap of more than the last wait plus 6 s starts over; exactly that much does not.
        UseCase{"LossSeriesStartsOverAfterAGap",
                lossSeries,
                {{0s, 0s}, {2s, 1s}, {9s, 2s}, {17s, 4s}, {28s, 0s}}},
        UseCase{"LossBoundIsInclusive",
                lossSeries,
                {{0s, 0s}, {6s, 1s}, {13s, 2s}, {21s, 4s}, {32s, 0s}}},
        UseCase{"AttemptSeriesStartsOverAfterAGap",
                attemptSeries,
                {{0s, 1s}, {1s, 2s}, {3s, 4s}, {68s, 1s}}},
        UseCase{"CapHolds",
                attemptSeries,
                {{0s, 1s},
                 {1s, 2s},
                 {3s, 4s},
                 {7s, 8s},
                 {15s, 16s},
                 {31s, 32s},
                 {63s, 64s},
                 {127s, 128s},
                 {255s, 256s},
                 {511s, 512s},
                 {1023s, 600s},
                 {1623s, 600s}}}),
    testsupport::caseName);

// The last wait of an outage was 16 s; the connection came back after it and is lost again
// 30 s later: the first try is at once, and if it fails the next wait is 32 s, not 1 s.
TEST(Backoff, AnOutageSoonAfterTheLastGoesOnDoubling) {
    Backoff loss(lossSeries);
    Backoff attempt(attemptSeries);
    EXPECT_EQ(loss.next(0s), 0s);
    Seconds now{0};
    for (Seconds expected : {1s, 2s, 4s, 8s, 16s}) {
        EXPECT_EQ(attempt.next(now), expected);
        now += expected;
    }
    // Reconnected at `now`; lost again 30 s later.
    now += 30s;
    EXPECT_EQ(loss.next(now), 0s);
    EXPECT_EQ(attempt.next(now), 32s);
}

}  // namespace
}  // namespace mqtt
