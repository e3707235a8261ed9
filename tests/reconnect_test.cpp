// Loss detection and reconnection on real sockets, with scaled timings, against the
// scripted fake broker and a real mosquitto that is stopped and started again.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#endif

#include <atomic>
#include <thread>

#include "support/fake_broker.h"
#ifndef _WIN32
#include "support/mosquitto.h"
#endif
#include "support/scaled_options.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::PacketType;
using testsupport::scaledOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 20s;

// Keep-alive 400 ms, checked every 100 ms, pings answered within 50 ms; reconnection waits
// of 20, 40, 80 ... ms.
const testsupport::ScaledTimings kScaled{.clientId = "reconnect-test",
                                         .keepAlive = 400ms,
                                         .pingTimeout = 50ms,
                                         .connectTimeout = 500ms,
                                         .lossBackoff = {20ms, 2s, 50ms, false},
                                         .attemptBackoff = {20ms, 2s, 500ms, true}};

// Every CONNECT the broker saw carries the same settings.
void expectSameConnects(const FakeBroker& broker) {
    for (const auto& record : broker.connections()) {
        ASSERT_FALSE(record.packets.empty());
        auto connect = testsupport::decodeConnect(record.packets.front());
        ASSERT_TRUE(connect);
        EXPECT_EQ(connect->protocolName, "MQTT");
        EXPECT_EQ(connect->clientId, "reconnect-test");
        EXPECT_EQ(connect->flags, 0x02);
        EXPECT_EQ(connect->keepAlive, 1);
    }
}

struct Accepts {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
    void note() {
        std::lock_guard lock(mutex);
        at.push_back(Clock::now());
    }
};

TEST(Reconnect, BrokerClosingTheSocketIsALossFollowedByATryAtOnce) {
    Accepts accepts;
    FakeBroker broker([&](FakeConnection& c) {
        accepts.note();
        ASSERT_TRUE(c.acceptConnect(kBound));
        if (c.index() == 0) return;  // closes the connection
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForPackets(1, 1, kBound));
    expectSameConnects(broker);
    // Reports flow on the new connection.
    auto token = client.publish("t", "after");
    ASSERT_TRUE(broker.waitForPackets(1, 2, kBound));
    EXPECT_EQ(testsupport::decodePublish(broker.connections()[1].packets[1])->payload, "after");
}

TEST(Reconnect, BrokerThatStopsAnsweringIsFoundByThePing) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        if (c.index() == 0) {
            // Reads the PINGREQ, never answers, and keeps the socket open.
            auto ping = c.readPacket(kBound);
            EXPECT_TRUE(ping && ping->type() == PacketType::Pingreq);
            c.waitForClose(kBound);
            EXPECT_TRUE(c.peerClosed());
            return;
        }
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForPackets(1, 1, kBound));
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) { return records.size() >= 2 && records[0].peerClosed; }, kBound));
    // The client closed the silent connection without DISCONNECT.
    const auto records = broker.connections();
    for (const auto& packet : records[0].packets) {
        EXPECT_NE(packet.type(), PacketType::Disconnect);
    }
    expectSameConnects(broker);
}

TEST(Reconnect, DisconnectFromTheBrokerIsDroppedUntilItClosesTheSocket) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        if (c.index() == 0) {
            c.send({0xE0, 0x00});  // DISCONNECT, socket kept open and pings answered
            for (int i = 0; i < 2; ++i) {
                auto ping = c.readPacket(kBound);
                ASSERT_TRUE(ping);
                EXPECT_EQ(ping->type(), PacketType::Pingreq);
                c.sendPingresp();
            }
            return;  // now closes: that is the loss
        }
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForPackets(1, 1, kBound));
    EXPECT_EQ(broker.connections()[0].packets.size(), 3u);  // CONNECT and two PINGREQs
    expectSameConnects(broker);
}

TEST(Reconnect, BrokerRefusingForAWhileGetsTriesOnTheAttemptSchedule) {
    Accepts accepts;
    FakeBroker broker([&](FakeConnection& c) {
        accepts.note();
        auto connect = c.readPacket(kBound);
        ASSERT_TRUE(connect);
        if (c.index() == 0 || c.index() >= 5) {
            c.sendConnack(false, 0);
            if (c.index() == 0) return;  // the loss
            c.waitForClose(kBound);
            return;
        }
        c.sendConnack(false, 3);  // server unavailable
        c.waitForClose(kBound);
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForPackets(5, 1, kBound));
    std::lock_guard lock(accepts.mutex);
    ASSERT_GE(accepts.at.size(), 6u);
    // The loss tries at once; then 20, 40, 80, 160 ms after each refusal (never less).
    const std::vector<std::chrono::milliseconds> waits = {20ms, 40ms, 80ms, 160ms};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(accepts.at[i + 2] - accepts.at[i + 1], waits[i]) << "try " << i + 2;
    }
    expectSameConnects(broker);
}

#ifndef _WIN32  // Wine reports no handle count, and Windows runs threads of its own at will
std::size_t countEntries(const char* directory) {
    std::size_t count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

TEST(Reconnect, ThousandLossesLeakNoDescriptorOrThread) {
    constexpr std::size_t kCycles = 1000;
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        if (c.index() >= kCycles) c.waitForClose(kBound);
    });
    auto options = scaledOptions(broker.address(), kScaled);
    options.lossBackoff = {1ms, 2ms, 1ms, false};  // quick successive losses wait 1-2 ms
    mqtt::Client client(options);
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForConnections(10, kBound));
    const auto descriptors = countEntries("/proc/self/fd");
    const auto threads = countEntries("/proc/self/task");
    ASSERT_TRUE(broker.waitForConnections(kCycles + 1, 120s));
    // Only the connection open at either moment may differ: its two ends, client and broker.
    EXPECT_LE(countEntries("/proc/self/fd"), descriptors + 2);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    // Still working after all that.
    auto token = client.publish("t", "p");
    ASSERT_TRUE(broker.waitForPackets(kCycles, 2, kBound));
}
#endif

#ifndef _WIN32  // mosquitto is a Linux-only test peer here
TEST(Reconnect, RealBrokerStoppedAndStartedAgainIsReconnectedEachTime) {
    testsupport::MosquittoBroker broker;
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        broker.stop();
        broker.restart();
        testsupport::Subscriber subscriber(broker.address(), "reconnect/test");
        const std::string payload = "round " + std::to_string(round);
        // Published while the client may still be reconnecting; delivered either way.
        auto token = client.publish("reconnect/test", payload);
        ASSERT_TRUE(token->waitFor(kBound));
        EXPECT_EQ(token->error(), std::nullopt);
        ASSERT_TRUE(subscriber.waitForLines(1, kBound));
        EXPECT_EQ(subscriber.lines().at(0), "reconnect/test " + payload);
        // mosquitto logs each client's protocol, clean session flag and keep-alive.
        EXPECT_NE(broker.log().find("as reconnect-test (p2, c1, k1)"), std::string::npos)
            << broker.log();
    }
}
#endif

}  // namespace
