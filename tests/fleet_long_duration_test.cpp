// Long durations: the time sums of the loops held at the ends of their clocks' range, and a
// fleet that refuses a drill over the longest duration and idles through the longest one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt/types.h"
#include "support/fleet_process.h"
#include "support/mosquitto.h"
#include "support/named_cases.h"

namespace {

using namespace std::chrono_literals;
using mqtt::Duration;
using mqtt::Time;
using testsupport::PrintTo;
using Instant = std::chrono::steady_clock::time_point;
using Ticks = std::chrono::steady_clock::duration;

constexpr Time kLatest = Time::max();
constexpr Time kEarliest = Time::min();

struct SumCase {
    const char* name;
    Time t;
    Duration d;
    Time sum;
};

class SaturatingSums : public testing::TestWithParam<SumCase> {};

TEST_P(SaturatingSums, AreExactWithinTheRangeAndHeldAtItsEnds) {
    EXPECT_EQ(mqtt::laterBy(GetParam().t, GetParam().d), GetParam().sum);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaturatingSums,
    testing::Values(SumCase{"Small", 5s, 3s, 8s}, SumCase{"Backwards", 5s, -8s, -3s},
                    SumCase{"UpToTheLatest", kLatest - 1us, 1us, kLatest},
                    SumCase{"PastTheLatest", kLatest - 1us, 2us, kLatest},
                    SumCase{"LatestPlusLatest", kLatest, kLatest, kLatest},
                    SumCase{"CenturiesAfterAnUptime", kLatest - 1000h, 2600000h, kLatest},
                    SumCase{"BackFromTheLatest", kLatest, -1us, kLatest - 1us},
                    SumCase{"DownToTheEarliest", kEarliest + 1us, -1us, kEarliest},
                    SumCase{"PastTheEarliest", kEarliest + 1us, -2us, kEarliest},
                    SumCase{"EarliestPlusEarliest", kEarliest, kEarliest, kEarliest},
                    SumCase{"OnFromTheEarliest", kEarliest, 1us, kEarliest + 1us},
                    SumCase{"LatestPlusEarliest", kLatest, kEarliest, -1us}),
    testsupport::caseName);

// The last whole microsecond the steady clock's ticks can hold, either way.
constexpr Time kLastExact = std::chrono::duration_cast<Time>(Ticks::max());
constexpr Time kFirstExact = std::chrono::duration_cast<Time>(Ticks::min());

struct InstantCase {
    const char* name;
    Time t;
    Instant instant;
};

class SteadyInstants : public testing::TestWithParam<InstantCase> {};

TEST_P(SteadyInstants, AreExactWithinTheClocksRangeAndHeldAtItsEnds) {
    EXPECT_EQ(mqtt::steadyInstant(GetParam().t), GetParam().instant);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SteadyInstants,
    testing::Values(InstantCase{"Origin", 0us, Instant{}},
                    InstantCase{"AnUptime", 1234567us, Instant{1234567000ns}},
                    InstantCase{"LastExact", kLastExact, Instant{Ticks{kLastExact}}},
                    InstantCase{"PastTheLastExact", kLastExact + 1us, Instant::max()},
                    InstantCase{"Latest", kLatest, Instant::max()},
                    InstantCase{"FirstExact", kFirstExact, Instant{Ticks{kFirstExact}}},
                    InstantCase{"BeforeTheFirstExact", kFirstExact - 1us, Instant::min()},
                    InstantCase{"Earliest", kEarliest, Instant::min()}),
    testsupport::caseName);

TEST(SteadyInstants, NoDurationPutsADueInstantBeforeNow) {
    const Time now =
        std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
    Instant before = mqtt::steadyInstant(now);
    for (const Duration d : {Duration{0}, Duration{1us}, Duration{1000h}, Duration{2600000h},
                             Duration{kLatest - now}, Duration{kLatest}}) {
        const Instant due = mqtt::steadyInstant(mqtt::laterBy(now, d));
        EXPECT_GE(due, before) << d.count() << " us";
        before = due;
    }
    EXPECT_EQ(before, Instant::max());
}

constexpr auto kBound = testsupport::kFleetBound;

// The status lines so far: one every ten seconds once no pad waits for its first connection.
std::size_t statusLines(const std::string& errors) {
    std::size_t lines = 0;
    for (auto at = errors.find(", reconnecting "); at != std::string::npos;
         at = errors.find(", reconnecting ", at + 1)) {
        ++lines;
    }
    return lines;
}

TEST(FleetLongDuration, ADrillOverTheLongestIsRefusedAndTheLongestLeavesTheLoopIdle) {
    testsupport::MosquittoBroker broker;
    testsupport::Subscriber online(broker.address(), "Pelmar/Kimbral/+/online");
    // A short keep-alive: the pads find the stall within seconds and wait to reconnect.
    auto fleet = testsupport::startFleet(broker.address(), {"--pads", "2", "--keep-alive", "2"});
    ASSERT_TRUE(online.waitForLines(2, kBound)) << fleet->stderrText();
    // The subscriber may have both reports before the fleet has both PUBACKs; one the stall
    // held back would be unacknowledged at the stop.
    ASSERT_TRUE(fleet->waitForStderr("acknowledged 2, in flight 0", kBound))
        << fleet->stderrText();

    fleet->writeStdin("stall all 2600000h\n");
    ASSERT_TRUE(fleet->waitForStdout("\n", kBound));
    EXPECT_EQ(fleet->stdoutText(), "a duration of at most 1000h: \"2600000h\"\n");

    fleet->writeStdin("stall all 1000h\n");
    ASSERT_TRUE(fleet->waitForStdout("Stalled the network of 2 pads for 1000h\n", kBound))
        << fleet->stdoutText();
    // Both pads have lost their connection and hold their next try until the stall is over.
    ASSERT_TRUE(fleet->waitForStderr("online 0/2, reconnecting 2", kBound)) << fleet->stderrText();
    const auto cpuBefore = fleet->cpuTime();
    const auto wallBefore = std::chrono::steady_clock::now();
    // Measured up to the next status line, ten seconds on.
    const std::size_t linesBefore = statusLines(fleet->stderrText());
    ASSERT_TRUE(fleet->waitForOutput(
        [linesBefore](const std::string&, const std::string& errors) {
            return statusLines(errors) > linesBefore;
        },
        kBound))
        << fleet->stderrText();
    const std::chrono::duration<double> used = fleet->cpuTime() - cpuBefore;
    const std::chrono::duration<double> passed = std::chrono::steady_clock::now() - wallBefore;
    // A timer armed in the past over and over would keep a core busy.
    EXPECT_LT(used.count(), 0.25 * passed.count())
        << used.count() << " s of processor time in " << passed.count() << " s";
    testsupport::stopAndSummarize(*fleet);
}

struct ScenarioCase {
    const char* name;
    const char* contents;
    const char* error;  // after "FILE:"
};

class LongScenarios : public testing::TestWithParam<ScenarioCase> {};

TEST_P(LongScenarios, EndTheRunBeforeAnythingConnects) {
    const auto file = std::filesystem::path(testing::TempDir()) /
                      (std::string("long-") + GetParam().name + ".scenario");
    std::ofstream(file) << GetParam().contents;
    const auto result = testsupport::runProcess(
        {EXCUTE_FLEET_PATH, "--pads", "2", "--scenario", file.string(), "127.0.0.1"}, {}, kBound);
    std::filesystem::remove(file);
    EXPECT_EQ(result.exit.code, 2) << result.err;
    EXPECT_EQ(result.err, "excute-fleet: " + file.string() + ":" + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongScenarios,
    testing::Values(ScenarioCase{"TimeOverTheLatest", "0s all 1\n1000h1s stop\n",
                                 "2: a time from the start of at most 1000h: \"1000h1s\""},
                    ScenarioCase{"StallOverTheLongest", "0s stall all 2600000h\n",
                                 "1: a duration of at most 1000h: \"2600000h\""}),
    testsupport::caseName);

}  // namespace
