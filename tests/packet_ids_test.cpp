// Packet identifier allocation over the life of a client.
#include "mqtt/packet_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace mqtt {
namespace {

// The identifiers in use, kept where the reports are, as the session keeps them.
struct HeldIds {
    PacketIds ids;
    std::set<std::uint16_t> held;

    std::optional<std::uint16_t> take() {
        const auto id =
            ids.take([this](std::uint16_t candidate) { return held.contains(candidate); });
        if (id) held.insert(*id);
        return id;
    }
    std::vector<int> take(int count) {
        std::vector<int> taken;
        for (int i = 0; i < count; ++i) {
            const auto id = take();
            taken.push_back(id ? int{*id} : -1);  // -1: none free
        }
        return taken;
    }
};

TEST(PacketIds, RiseFromOneAndPassOverFreedOnesUntilTheyComeRoundAgain) {
    HeldIds ids;
    EXPECT_EQ(ids.take(10), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ids.held.erase(3);
    EXPECT_EQ(ids.take(), 11);  // not 3
}

TEST(PacketIds, WrapAfter65535SkippingZeroAndHeldOnes) {
    HeldIds ids;
    for (int i = 1; i <= 65535; ++i) ASSERT_EQ(ids.take(), i);
    // All held: nothing to give.
    EXPECT_EQ(ids.take(), std::nullopt);
    ids.held.erase(2);
    ids.held.erase(65535);
    ids.held.erase(7);
    // After 65,535 comes 1 (held), then 2; 0 is never used.
    EXPECT_EQ(ids.take(4), (std::vector<int>{2, 7, 65535, -1}));
}

TEST(PacketIds, TheLastIssuedIdentifierIsTakenAgainWhenItIsTheOnlyFreeOne) {
    HeldIds ids;
    for (int i = 1; i <= 65535; ++i) ASSERT_TRUE(ids.take());
    ids.held.erase(65535);
    EXPECT_EQ(ids.take(), 65535);
    EXPECT_EQ(ids.take(), std::nullopt);
}

}  // namespace
}  // namespace mqtt
