// The test support's own sockets: loopback listeners and the scripted fake broker, driven by
// a raw client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/fake_broker.h"
#include "support/loopback.h"
#include "support/sockets.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 10s;

// Reads exactly `count` bytes, or fewer when the peer closes or the bound passes.
Bytes receiveBytes(platform::Socket socket, std::size_t count) {
    Bytes bytes;
    // One deadline for the whole call, so a peer that sends byte by byte cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (bytes.size() < count) {
        platform::PollEntry readable{socket, platform::readable, 0};
        // One entry is polled, so any result but 1 means that nothing became readable; the bytes
        // read so far are returned.
        if (pollUntil({&readable, 1}, deadline) != 1) break;
        std::uint8_t chunk[256];
        // Asks for no more than is still missing, so that bytes of a following packet stay in the
        // socket for the next call. For 300 bytes the largest requests are 256 and then 44.
        const std::size_t wanted = std::min(sizeof chunk, count - bytes.size());
        const platform::Transfer got = platform::receiveSome(socket, std::span(chunk, wanted));
        if (got.bytes == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got.bytes);
    }
    return bytes;
}

// The sockets of connectLoopback block, so one call sends all.
bool sendBytes(platform::Socket socket, const Bytes& bytes) {
    // A partial send counts as a failure, since nothing here would send the rest.
    const platform::Transfer sent = platform::sendSome(socket, bytes);
    return sent.error == 0 && sent.bytes == bytes.size();
}

// The address varies and the port stays the same, so several brokers can run side by side on the
// MQTT port that clients expect.
TEST(LoopbackTest, ListenersTakeDistinctAddressesOnTheSamePort) {
    LoopbackListener first = listenOnFreeLoopback();
    LoopbackListener second = listenOnFreeLoopback();
    EXPECT_NE(first.address, second.address);
    // No accept is needed for this: the system completes the connection while it waits in the
    // listener's queue.
    EXPECT_TRUE(connectLoopback(first.address, kMqttPort, kBound).valid());
    EXPECT_TRUE(connectLoopback(second.address, kMqttPort, kBound).valid());
    // Closing the listener must make its address refuse connections, which tests of unreachable
    // brokers depend on.
    first.socket.reset();
    EXPECT_FALSE(connectLoopback(first.address, kMqttPort, kBound).valid());
}

// CONNECT, MQTT 3.1.1, clean session, user name and password, keep-alive 60.
const Bytes kConnect = encodePacket(
    0x10, {0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60, 0, 2, 'i', 'd', 0, 1, 'u', 0, 2, 'p', 'w'});

TEST(FakeBrokerTest, RunsTheScriptAndRecordsWhatTheClientSent) {
    // Runs alongside the client code below, step for step: each read here waits for the matching
    // send there.
    FakeBroker broker([](FakeConnection& connection) {
        ASSERT_TRUE(connection.acceptConnect(kBound));
        auto publish = connection.readPacket(kBound);
        ASSERT_TRUE(publish.has_value());
        // Takes the packet id from the decoded PUBLISH, so the reply fits whatever id the client
        // chose.
        connection.sendPuback(decodePublish(*publish).value().packetId.value());
        ASSERT_TRUE(connection.readPacket(kBound).has_value());
        connection.sendPingresp();
        // The client's DISCONNECT is read and recorded in here, without a readPacket call of its
        // own; it is the fourth packet counted below.
        EXPECT_TRUE(connection.waitForClose(kBound));
    });
    UniqueSocket client = connectLoopback(broker.address(), kMqttPort, kBound);
    ASSERT_TRUE(client.valid());

    ASSERT_TRUE(sendBytes(client.get(), kConnect));
    // A CONNACK with a body of two bytes: no session present, and return code 0 for accepted.
    EXPECT_EQ(receiveBytes(client.get(), 4), (Bytes{0x20, 0x02, 0x00, 0x00}));
    // PUBLISH QoS 1, DUP, topic "a/b", packet id 0x1234, payload "hi".
    ASSERT_TRUE(
        sendBytes(client.get(), encodePacket(0x3A, {0, 3, 'a', '/', 'b', 0x12, 0x34, 'h', 'i'})));
    // The id 0x1234 must come back unchanged, high byte first.
    EXPECT_EQ(receiveBytes(client.get(), 4), (Bytes{0x40, 0x02, 0x12, 0x34}));
    ASSERT_TRUE(sendBytes(client.get(), {0xC0, 0x00}));
    EXPECT_EQ(receiveBytes(client.get(), 2), (Bytes{0xD0, 0x00}));
    ASSERT_TRUE(sendBytes(client.get(), {0xE0, 0x00}));
    client.reset();

    // Waits for the script to finish, not just for the connection to appear, so that the record is
    // complete when it is examined.
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) { return records.size() == 1 && records[0].finished; }, kBound));
    EXPECT_EQ(broker.acceptedCount(), 1u);
    EXPECT_TRUE(broker.errors().empty());
    FakeConnectionRecord record = broker.connections().at(0);
    EXPECT_TRUE(record.peerClosed);
    ASSERT_EQ(record.packets.size(), 4u);

    auto connect = decodeConnect(record.packets[0]);
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->protocolName, "MQTT");
    EXPECT_EQ(connect->level, 4);
    // 0xC2 is 0x80 for a user name, 0x40 for a password and 0x02 for a clean session. The will
    // flag 0x04 is not set, so there must be no will topic.
    EXPECT_EQ(connect->flags, 0xC2);
    EXPECT_EQ(connect->keepAlive, 60);
    EXPECT_EQ(connect->clientId, "id");
    EXPECT_EQ(connect->userName, "u");
    EXPECT_EQ(connect->password, "pw");
    EXPECT_FALSE(connect->willTopic.has_value());

    auto publish = decodePublish(record.packets[1]);
    ASSERT_TRUE(publish.has_value());
    // The first byte 0x3A splits into type 3, PUBLISH, and the flags 0xA: 8 for DUP and 2 for QoS
    // 1, with the retain bit 1 left clear.
    EXPECT_TRUE(publish->dup);
    EXPECT_EQ(publish->qos, 1);
    EXPECT_FALSE(publish->retain);
    EXPECT_EQ(publish->topic, "a/b");
    EXPECT_EQ(publish->packetId, 0x1234);
    EXPECT_EQ(publish->payload, "hi");

    EXPECT_EQ(record.packets[2].type(), PacketType::Pingreq);
    EXPECT_EQ(record.packets[3].type(), PacketType::Disconnect);
}

TEST(FakeBrokerTest, AcceptConnectAnswersNothingButAConnect) {
    FakeBroker broker([](FakeConnection& connection) {
        // The refused packet has been read all the same, so it still appears in the record below.
        EXPECT_FALSE(connection.acceptConnect(kBound));  // a PINGREQ comes first
    });
    UniqueSocket client = connectLoopback(broker.address(), kMqttPort, kBound);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(sendBytes(client.get(), {0xC0, 0x00}));
    // No CONNACK: the script ends and the broker closes the connection.
    EXPECT_EQ(receiveBytes(client.get(), 4), Bytes{});
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) { return records.size() == 1 && records[0].finished; }, kBound));
    const auto packets = broker.connections().at(0).packets;
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type(), PacketType::Pingreq);
    // A packet of the wrong type is reported by the return value alone and does not count as an
    // error of the broker.
    EXPECT_TRUE(broker.errors().empty());
}

TEST(FakeBrokerTest, AcceptsConnectionsOneAfterAnother) {
    FakeBroker broker([](FakeConnection& connection) {
        // Derives the return code from the connection's index, 0 giving 1 and 1 giving 2, so the
        // client can tell which run of the script answered.
        connection.sendConnack(false, static_cast<std::uint8_t>(connection.index() + 1));
    });
    for (std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}}) {
        UniqueSocket client = connectLoopback(broker.address(), kMqttPort, kBound);
        ASSERT_TRUE(client.valid());
        // Asks for one byte more than a CONNACK has. Getting just four shows that the broker
        // closed the connection after it and sent nothing else.
        EXPECT_EQ(receiveBytes(client.get(), 5), (Bytes{0x20, 0x02, 0x00, code}));
    }
    EXPECT_TRUE(broker.waitForConnections(2, kBound));
    EXPECT_EQ(broker.acceptedCount(), 2u);
}

TEST(FakeBrokerTest, FramesLongPacketsAndStopEndsAWaitingScript) {
    // PUBLISH QoS 0 on topic "t" with a 20000-byte payload: a 3-byte length.
    const std::string payload(20000, 'x');
    // The body has 20003 bytes: two for the topic length, one for the topic and the payload. MQTT
    // stores seven bits of the length per byte, so anything from 16384 up to 2097151 takes three.
    Bytes body(3 + payload.size(), 'x');
    body[0] = 0;
    body[1] = 1;
    body[2] = 't';
    // Waits far longer than the test may run: only stop() can end it.
    FakeBroker broker([](FakeConnection& connection) {
        // Goes on until readPacket returns nothing, which stop() has to bring about.
        while (connection.readPacket(std::chrono::hours(1))) {
        }
    });
    UniqueSocket client = connectLoopback(broker.address(), kMqttPort, kBound);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(sendBytes(client.get(), encodePacket(0x30, body)));
    ASSERT_TRUE(broker.waitForPackets(0, 1, kBound));
    EXPECT_EQ(decodePublish(broker.connections()[0].packets[0]).value().payload, payload);

    // Must end both the waiting script and the listener; the refused connection afterwards shows
    // the second.
    broker.stop();
    EXPECT_FALSE(connectLoopback(broker.address(), kMqttPort, kBound).valid());
}

}  // namespace
}  // namespace testsupport
