// When a loop hands its freed memory back: one quiet second after a burst of openings, never in
// the middle of one, never for a few reconnections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/burst_release.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

struct ReleaseCase {
    const char* name;
    std::vector<std::uint32_t> openingsBySecond;
    std::vector<bool> releases;  // after each second
};
using testsupport::PrintTo;

class FleetBurstRelease : public testing::TestWithParam<ReleaseCase> {};

TEST_P(FleetBurstRelease, ReleasesOnTheFirstQuietSecondAfterABurst) {
    const ReleaseCase& c = GetParam();
    ASSERT_EQ(c.openingsBySecond.size(), c.releases.size());
    BurstRelease rule;
    std::vector<bool> releases;
    for (const std::uint32_t openings : c.openingsBySecond) {
        for (std::uint32_t i = 0; i < openings; ++i) rule.openingEnded();
        releases.push_back(rule.secondEnded());
    }
    EXPECT_EQ(releases, c.releases);
}

constexpr std::uint32_t kBurst = BurstRelease::kBurst;

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetBurstRelease,
    testing::Values(
        ReleaseCase{"NothingOpened", {0, 0, 0}, {false, false, false}},
        ReleaseCase{
            "ARampOfSeveralSeconds", {60, 60, 60, 0, 0}, {false, false, false, true, false}},
        ReleaseCase{"ABurstInOneSecond", {kBurst, 0}, {false, true}},
        ReleaseCase{"TooFewToBeABurst", {kBurst - 1, 0, 0}, {false, false, false}},
        // A few reconnections now and then add up to a burst only across quiet seconds.
        ReleaseCase{"ChurnAfterARelease",
                    {kBurst, 0, 1, 0, 1, 0},
                    {false, true, false, false, false, false}},
        ReleaseCase{"SteadyChurnNeverReleases", {50, 50, 50, 50}, {false, false, false, false}},
        ReleaseCase{"ASecondBurst", {kBurst, 0, 0, kBurst, 0}, {false, true, false, false, true}}),
    testsupport::caseName);

}  // namespace
}  // namespace fleet
