// The outbound queue of one connection: batching, failed writes, hand-over deadlines.
#include "mqtt/outbound_queue.h"

#include <gtest/gtest.h>

#include "support/named_cases.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using packets::Bytes;
using testsupport::PrintTo;

// The id doubles as the fill byte, cut to its low 8 bits.
Outgoing packet(OutKind kind, std::size_t size, std::uint16_t id = 0, Time deadline = {}) {
    return {kind, Bytes(size, static_cast<std::uint8_t>(id)), id, deadline};
}

auto admitAll = [](const Outgoing&) { return true; };

// Takes the next write as a session does, into a buffer of its own; every packet here has its
// bytes, so none is encoded.
template <typename Admit>
std::optional<Bytes> takeWrite(OutboundQueue& queue, Admit admit) {
    Bytes into;
    // Reaching this callback fails the test, since it would mean the queue took a packet that has
    // bytes for one that still needs encoding.
    auto encode = [](const Outgoing&, Bytes&) { ADD_FAILURE() << "nothing to encode"; };
    // False means either that there is nothing to send or that an earlier write is not finished
    // yet; callers have to know which one they are testing.
    if (!queue.takeWrite(into, admit, encode)) return std::nullopt;
    return into;
}

TEST(OutboundQueue, PacketsQueuedTogetherGoOutInOneWriteUpToTheLimit) {
    OutboundQueue queue;
    const std::size_t big = OutboundQueue::kBatchLimit / 2;
    queue.push(packet(OutKind::Publish, big, 1));
    queue.push(packet(OutKind::Publish, big, 2));
    queue.push(packet(OutKind::Control, 4));
    // The first two reach the limit; the third waits for the next write.
    auto write = takeWrite(queue, admitAll);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 2 * big);
    // The control packet is still waiting here, so the refusal comes from the unfinished write;
    // finishWrite is what allows the next one.
    EXPECT_FALSE(takeWrite(queue, admitAll));  // one write at a time
    ASSERT_TRUE(queue.finishWrite(std::nullopt));
    write = takeWrite(queue, admitAll);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 4u);
}

// The disconnect sits between two control packets to show both cuts: the batch before it ends
// early at 4 bytes, and its own write stays at 2 bytes although another packet follows.
TEST(OutboundQueue, DisconnectGoesAlone) {
    OutboundQueue queue;
    queue.push(packet(OutKind::Control, 4));
    queue.push(packet(OutKind::Disconnect, 2));
    queue.push(packet(OutKind::Control, 4));
    auto write = takeWrite(queue, admitAll);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 4u);
    // The result's first is the kind of packet that led the finished write.
    EXPECT_EQ(queue.finishWrite(std::nullopt)->first, OutKind::Control);
    write = takeWrite(queue, admitAll);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 2u);
    EXPECT_EQ(queue.finishWrite(std::nullopt)->first, OutKind::Disconnect);
}

// failedAfter is the number of bytes written before the failure, brokenOff the id of the packet
// charged with it, and requeuedBytes the size of the write that follows.
struct FailureCase {
    const char* name;
    std::size_t failedAfter;
    std::uint16_t brokenOff;
    std::size_t requeuedBytes;
};

class OutboundQueueFailures : public testing::TestWithParam<FailureCase> {};

// Three packets of 10, 20 and 30 bytes in one write.
TEST_P(OutboundQueueFailures, ChargeThePacketTheFailureBrokeOffAndRequeueTheRest) {
    const auto& c = GetParam();
    OutboundQueue queue;
    queue.push(packet(OutKind::Publish, 10, 1));
    queue.push(packet(OutKind::Publish, 20, 2));
    queue.push(packet(OutKind::Publish, 30, 3));
    ASSERT_TRUE(takeWrite(queue, admitAll));
    // The packets end at bytes 10, 30 and 60. A failure after 9 bytes breaks off packet 1 and
    // requeues 20 + 30 = 50; after 10 bytes packet 1 is whole, packet 2 is broken off and 30
    // remain. The broken-off packet itself is not requeued.
    const auto finished = queue.finishWrite(c.failedAfter);
    ASSERT_TRUE(finished && finished->brokenOff);
    EXPECT_EQ(finished->brokenOff->packetId, c.brokenOff);
    std::size_t requeued = 0;
    // A failed write must also free the queue for the next one. When the last packet was broken
    // off nothing is left, takeWrite gives no value and requeued stays 0.
    if (auto again = takeWrite(queue, admitAll)) requeued = again->size();
    EXPECT_EQ(requeued, c.requeuedBytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundQueueFailures,
                         testing::Values(FailureCase{"NothingWritten", 0, 1, 50},
                                         FailureCase{"InsideTheFirst", 9, 1, 50},
                                         FailureCase{"FirstWhole", 10, 2, 30},
                                         FailureCase{"InsideTheLast", 45, 3, 0},
                                         FailureCase{"AllButTheEnd", 59, 3, 0}),
                         testsupport::caseName);

TEST(OutboundQueue, AdmitMayDropAPacketAsItIsTaken) {
    OutboundQueue queue;
    queue.push(packet(OutKind::Resend, 10, 1));
    queue.push(packet(OutKind::Resend, 20, 2));
    // A refused packet adds no bytes and does not end the batch: packet 1 is skipped and the 20
    // bytes of packet 2 still go out.
    auto write = takeWrite(queue, [](const Outgoing& out) { return out.packetId != 1; });
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 20u);
    // Dropping everything leaves nothing to write.
    queue.push(packet(OutKind::Resend, 10, 3));
    // Without finishing the earlier write, the refusal below would come from that write and prove
    // nothing about dropping.
    ASSERT_TRUE(queue.finishWrite(std::nullopt));
    EXPECT_FALSE(takeWrite(queue, [](const Outgoing&) { return false; }));
    // Refused packets are removed from the queue, not kept for a later attempt.
    EXPECT_TRUE(queue.empty());
}

TEST(OutboundQueue, FirstPublishesLeaveWhenTheirHandOverDeadlinePasses) {
    OutboundQueue queue;
    queue.push(packet(OutKind::Publish, 10, 1, 30s));
    queue.push(packet(OutKind::Resend, 10, 2));  // re-sends have no deadline
    queue.push(packet(OutKind::Publish, 10, 3, 31s));
    EXPECT_EQ(queue.nextHandOverDeadline(), 30s);
    EXPECT_TRUE(queue.expireHandOvers(29s).empty());
    // The deadline is inclusive: 30 s expires packet 1, where 29 s expired nothing.
    EXPECT_EQ(queue.expireHandOvers(30s), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(queue.nextHandOverDeadline(), 31s);
    // Packet 1 is not reported again, because expiring takes it out of the queue; the re-send
    // between the two is passed over.
    EXPECT_EQ(queue.expireHandOvers(40s), (std::vector<std::uint16_t>{3}));
    EXPECT_EQ(queue.nextHandOverDeadline(), std::nullopt);
    auto write = takeWrite(queue, admitAll);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->size(), 10u);  // the re-send is still there
}

}  // namespace
}  // namespace mqtt
