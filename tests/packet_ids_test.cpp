// Packet identifier allocation over the life of a client.
#include "packet_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace mqtt {
namespace {

std::vector<int> take(PacketIds& ids, int count) {
    std::vector<int> taken;
    for (int i = 0; i < count; ++i) {
        const auto id = ids.take();
        taken.push_back(id ? int{*id} : -1);  // -1: none free
    }
    return taken;
}

TEST(PacketIds, RiseFromOneAndPassOverFreedOnesUntilTheyComeRoundAgain) {
    PacketIds ids;
    EXPECT_EQ(take(ids, 10), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ids.release(3);
    EXPECT_EQ(ids.take(), 11);  // not 3
    EXPECT_FALSE(ids.held(3));
    EXPECT_TRUE(ids.held(11));
}

TEST(PacketIds, WrapAfter65535SkippingZeroAndHeldOnes) {
    PacketIds ids;
    for (int i = 1; i <= 65535; ++i) ASSERT_EQ(ids.take(), i);
    // All held: nothing to give.
    EXPECT_EQ(ids.take(), std::nullopt);
    ids.release(2);
    ids.release(65535);
    ids.release(7);
    // After 65,535 comes 1 (held), then 2; 0 is never used.
    EXPECT_EQ(take(ids, 4), (std::vector<int>{2, 7, 65535, -1}));
}

TEST(PacketIds, TheLastIssuedIdentifierIsTakenAgainWhenItIsTheOnlyFreeOne) {
    PacketIds ids;
    for (int i = 1; i <= 65535; ++i) ASSERT_TRUE(ids.take());
    ids.release(65535);
    EXPECT_EQ(ids.take(), 65535);
    EXPECT_EQ(ids.take(), std::nullopt);
}

}  // namespace
}  // namespace mqtt
