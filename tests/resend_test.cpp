// Reports across outages on real sockets: stored, re-sent with DUP under their identifier
// after the reconnection, callers released by the re-send; against the scripted fake broker.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_broker.h"
#include "support/scaled_options.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::PacketType;
using testsupport::PublishFields;
using testsupport::scaledOptions;

constexpr auto kBound = 20s;

const testsupport::ScaledTimings kScaled{.clientId = "resend-test",
                                         .keepAlive = 400ms,
                                         .pingTimeout = 50ms,
                                         .connectTimeout = 2s,
                                         .handOverLimit = 300ms,
                                         .lossBackoff = {20ms, 2s, 50ms, false},
                                         .attemptBackoff = {20ms, 2s, 2s, true}};

// A flag the test raises and a broker script waits for.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

PublishFields publishAt(const FakeBroker& broker, std::size_t connection, std::size_t packet) {
    const auto records = broker.connections();
    auto fields = testsupport::decodePublish(records.at(connection).packets.at(packet));
    EXPECT_TRUE(fields);
    return fields.value_or(PublishFields{});
}

TEST(Resend, WrittenButUnacknowledgedReportGoesAgainWithDupAndReleasesItsCaller) {
    Gate acknowledge;
    FakeBroker broker([&](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        auto publish = c.readPacket(kBound);
        ASSERT_TRUE(publish);
        if (c.index() == 0) return;  // dropped without a PUBACK
        ASSERT_TRUE(acknowledge.waitOpen());
        c.sendPuback(testsupport::decodePublish(*publish)->packetId.value());
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    auto token = client.publish("r/t", "report");
    // Released by the re-send, before the new connection's PUBACK.
    ASSERT_TRUE(token->waitFor(kBound));
    EXPECT_EQ(token->error(), std::nullopt);
    ASSERT_TRUE(broker.waitForPackets(1, 2, kBound));
    const auto first = publishAt(broker, 0, 1);
    const auto again = publishAt(broker, 1, 1);
    EXPECT_FALSE(first.dup);
    EXPECT_TRUE(again.dup);
    EXPECT_EQ(broker.connections()[1].packets[1].firstByte, 0x3A);
    EXPECT_EQ(again.packetId, first.packetId);
    EXPECT_EQ(again.payload, "report");
    acknowledge.open();
}

TEST(Resend, ReportPublishedWhileReconnectingIsWrittenOnlyAfterTheReconnection) {
    Gate connack;
    FakeBroker broker([&](FakeConnection& c) {
        ASSERT_TRUE(c.readPacket(kBound));
        if (c.index() == 1) {
            ASSERT_TRUE(connack.waitOpen());
        }
        c.sendConnack(false, 0);
        auto publish = c.readPacket(kBound);
        ASSERT_TRUE(publish);
        c.sendPuback(testsupport::decodePublish(*publish)->packetId.value());
        if (c.index() == 0) return;  // the loss, right after the first report's PUBACK
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    auto first = client.publish("r/t", "before");
    ASSERT_TRUE(first->waitFor(kBound));
    // The reconnection's CONNECT has arrived and waits for its CONNACK.
    ASSERT_TRUE(broker.waitForPackets(1, 1, kBound));
    auto during = client.publish("r/t", "during");
    EXPECT_FALSE(during->done());
    connack.open();
    ASSERT_TRUE(during->waitFor(kBound));
    EXPECT_EQ(during->error(), std::nullopt);
    ASSERT_TRUE(broker.waitForPackets(1, 2, kBound));
    EXPECT_EQ(broker.connections()[0].packets.size(), 2u);  // nothing more on the old one
    const auto resent = publishAt(broker, 1, 1);
    EXPECT_TRUE(resent.dup);
    EXPECT_EQ(resent.packetId, 2);  // taken during the outage, after the first report's 1
    EXPECT_EQ(resent.payload, "during");
}

TEST(Resend, UnacknowledgedReportOnAHealthyConnectionIsSentOnce) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        // Answers pings, never acknowledges the report.
        while (auto packet = c.readPacket(kBound)) {
            if (packet->type() == PacketType::Pingreq) c.sendPingresp();
        }
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    auto token = client.publish("r/t", "once");
    // Wait through three keep-alive pings: the connection stays healthy meanwhile.
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) {
            std::size_t pings = 0;
            for (const auto& packet : records.at(0).packets) {
                pings += packet.type() == PacketType::Pingreq;
            }
            return pings >= 3;
        },
        kBound));
    std::size_t publishes = 0;
    const auto records = broker.connections();
    for (const auto& packet : records.at(0).packets) {
        publishes += packet.type() == PacketType::Publish;
    }
    EXPECT_EQ(publishes, 1u);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_FALSE(token->done());
}

TEST(Resend, StrayAndRepeatedPubacksChangeNothing) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        for (int i = 0; i < 2; ++i) {
            auto publish = c.readPacket(kBound);
            ASSERT_TRUE(publish);
            const auto id = testsupport::decodePublish(*publish)->packetId.value();
            c.sendPuback(500);  // held by nobody
            c.sendPuback(id);
            c.sendPuback(id);  // a second time
        }
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    for (const char* payload : {"a", "b"}) {
        auto token = client.publish("r/t", payload);
        ASSERT_TRUE(token->waitFor(kBound));
        EXPECT_EQ(token->error(), std::nullopt);
    }
    EXPECT_EQ(publishAt(broker, 0, 1).packetId, 1);
    EXPECT_EQ(publishAt(broker, 0, 2).packetId, 2);
    EXPECT_EQ(broker.acceptedCount(), 1u);
}

TEST(Resend, ReportTheWriterCannotTakeInTimeFailsButIsDeliveredAfterTheReconnection) {
    Gate drop;
    FakeBroker broker([&](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        if (c.index() == 0) {
            // Reads nothing more, so the socket buffers fill and the writer blocks.
            ASSERT_TRUE(drop.waitOpen());
            return;
        }
        while (auto packet = c.readPacket(kBound)) {
            if (auto publish = testsupport::decodePublish(*packet)) {
                c.sendPuback(publish->packetId.value());
            }
        }
    });
    auto options = scaledOptions(broker.address(), kScaled);
    options.keepAlive = 10s;  // no ping finds the blocked connection out first
    mqtt::Client client(options);
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    // Large enough to stay stuck in the socket buffers of a broker that does not read.
    auto blocker = client.publish("r/big", std::string(16 << 20, 'x'));
    auto late = client.publish("r/t", "late");
    ASSERT_TRUE(late->waitFor(kBound));
    EXPECT_EQ(late->error(), "publish was broken by timeout");
    drop.open();
    // After the reconnection both go out again with DUP set; the late one is delivered.
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) {
            if (records.size() < 2) return false;
            for (const auto& packet : records[1].packets) {
                auto publish = testsupport::decodePublish(packet);
                if (publish && publish->payload == "late" && publish->dup) return true;
            }
            return false;
        },
        kBound));
    ASSERT_TRUE(blocker->waitFor(kBound));
}

}  // namespace
