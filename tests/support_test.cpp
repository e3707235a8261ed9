#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "support/fake_broker.h"
#include "support/loopback.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 10s;

// Reads exactly `count` bytes, or fewer when the peer closes or the bound passes.
Bytes receiveBytes(int fd, std::size_t count) {
  Bytes bytes;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (bytes.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
    std::uint8_t chunk[256];
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

bool sendBytes(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(ProcessTest, CapturesStdoutStderrAndExitStatus) {
  ProcessResult result = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, kBound);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.exit.code, 3);
  EXPECT_EQ(result.exit.signal, 0);
  EXPECT_FALSE(result.exit.timedOut);
}

TEST(ProcessTest, PassesStdinBytesAndEnvironment) {
  ProcessOptions options;
  options.stdinData = std::string("a\0b\n", 4);
  options.environment = {"SUPPORT_TEST_VALUE=xyz", "HOME=/nowhere"};
  ProcessResult result = runProcess(
      {"/bin/sh", "-c", "cat; printf '%s %s' \"$SUPPORT_TEST_VALUE\" \"$HOME\""}, options, kBound);
  EXPECT_EQ(result.out, std::string("a\0b\nxyz /nowhere", 16));
  EXPECT_EQ(result.exit.code, 0);
}

TEST(ProcessTest, StdinPipeFeedsARunningChild) {
  ProcessOptions options;
  options.stdinPipe = true;
  Process cat({"cat"}, options);
  cat.writeStdin("first\n");
  ASSERT_TRUE(cat.waitForStdout("first\n", kBound));
  EXPECT_FALSE(cat.exitStatus().has_value());
  cat.writeStdin("second\n");
  cat.closeStdin();
  ProcessExit exit = cat.waitForExit(kBound);
  EXPECT_EQ(exit.code, 0) << describe(exit);
  EXPECT_EQ(cat.stdoutText(), "first\nsecond\n");
}

TEST(ProcessTest, WaitForOutputFailsAtOnceWhenOutputEnds) {
  Process shell({"/bin/sh", "-c", "echo done"});
  EXPECT_FALSE(shell.waitForStdout("never printed", kBound));
  EXPECT_EQ(shell.stdoutText(), "done\n");
}

TEST(ProcessTest, TimeoutKillsTheChildAndWhatItStarted) {
  // The background sleep keeps the output pipe open; only killing the whole
  // group lets the wait end.
  Process shell({"/bin/sh", "-c", "sleep 60 & echo started; wait"});
  ASSERT_TRUE(shell.waitForStdout("started\n", kBound));
  ProcessExit exit = shell.waitForExit(100ms);
  EXPECT_TRUE(exit.timedOut);
  EXPECT_EQ(exit.signal, SIGKILL);
}

TEST(ProcessTest, SignalEndsTheChild) {
  ProcessOptions options;
  options.stdinPipe = true;
  Process cat({"cat"}, options);
  ASSERT_TRUE(cat.signal(SIGTERM));
  ProcessExit exit = cat.waitForExit(kBound);
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_FALSE(exit.timedOut);
  EXPECT_FALSE(cat.signal(SIGTERM));
}

TEST(ProcessTest, MissingProgramThrows) {
  EXPECT_THROW(Process({"/nonexistent/program"}), std::system_error);
}

TEST(LoopbackTest, ListenersTakeDistinctAddressesOnTheSamePort) {
  LoopbackListener first = listenOnFreeLoopback();
  LoopbackListener second = listenOnFreeLoopback();
  EXPECT_NE(first.address, second.address);
  EXPECT_TRUE(connectLoopback(first.address, kMqttPort, kBound).valid());
  EXPECT_TRUE(connectLoopback(second.address, kMqttPort, kBound).valid());
  first.fd.reset();
  EXPECT_FALSE(connectLoopback(first.address, kMqttPort, kBound).valid());
}

TEST(MosquittoTest, SubscriberReceivesExactBytes) {
  MosquittoBroker broker;
  EXPECT_GT(broker.pid(), 0);
  Subscriber subscriber(broker.address(), "support/+/topic");
  const std::string payload = "{\"a\":1} \t\xc3\xa9";
  ProcessResult published = publishWithMosquittoPub(broker.address(), "support/x/topic", payload);
  ASSERT_EQ(published.exit.code, 0) << published.err;
  ASSERT_TRUE(subscriber.waitForLines(1, kBound)) << subscriber.output();
  EXPECT_EQ(subscriber.lines(), std::vector<std::string>{"support/x/topic " + payload});
  EXPECT_EQ(subscriber.output(), "support/x/topic " + payload + "\n");
}

TEST(MosquittoTest, StopsAndRestartsOnTheSameAddress) {
  MosquittoBroker broker;
  const std::string address = broker.address();
  const pid_t firstPid = broker.pid();
  // A connected client leaves a socket behind that must not block the restart.
  UniqueFd client = connectLoopback(address, kMqttPort, kBound);
  ASSERT_TRUE(client.valid());

  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_EQ(broker.pid(), -1);
  EXPECT_FALSE(connectLoopback(address, kMqttPort, kBound).valid());
  EXPECT_NE(broker.log().find("terminating"), std::string::npos) << broker.log();

  broker.restart();
  EXPECT_EQ(broker.address(), address);
  EXPECT_NE(broker.pid(), firstPid);
  Subscriber subscriber(address, "support/restart");
  ASSERT_EQ(publishWithMosquittoPub(address, "support/restart", "again").exit.code, 0);
  ASSERT_TRUE(subscriber.waitForLines(1, kBound));
  EXPECT_EQ(subscriber.output(), "support/restart again\n");
}

TEST(MosquittoTest, BrokersRunSideBySide) {
  MosquittoBroker first;
  MosquittoBroker second;
  EXPECT_NE(first.address(), second.address());
  Subscriber onSecond(second.address(), "support/side");
  ASSERT_EQ(publishWithMosquittoPub(first.address(), "support/side", "first").exit.code, 0);
  ASSERT_EQ(publishWithMosquittoPub(second.address(), "support/side", "second").exit.code, 0);
  ASSERT_TRUE(onSecond.waitForLines(1, kBound));
  EXPECT_EQ(onSecond.lines(), std::vector<std::string>{"support/side second"});
}

// CONNECT, MQTT 3.1.1, clean session, user name and password, keep-alive 60.
const Bytes kConnect = encodePacket(
    0x10, {0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60, 0, 2, 'i', 'd', 0, 1, 'u', 0, 2, 'p', 'w'});

TEST(FakeBrokerTest, RunsTheScriptAndRecordsWhatTheClientSent) {
  FakeBroker broker([](FakeConnection& connection) {
    auto connect = connection.readPacket(kBound);
    ASSERT_TRUE(connect.has_value());
    connection.sendConnack(false, 0);
    auto publish = connection.readPacket(kBound);
    ASSERT_TRUE(publish.has_value());
    connection.sendPuback(decodePublish(*publish).value().packetId.value());
    ASSERT_TRUE(connection.readPacket(kBound).has_value());
    connection.sendPingresp();
    EXPECT_TRUE(connection.waitForClose(kBound));
  });
  UniqueFd client = connectLoopback(broker.address(), kMqttPort, kBound);
  ASSERT_TRUE(client.valid());

  ASSERT_TRUE(sendBytes(client.get(), kConnect));
  EXPECT_EQ(receiveBytes(client.get(), 4), (Bytes{0x20, 0x02, 0x00, 0x00}));
  // PUBLISH QoS 1, DUP, topic "a/b", packet id 0x1234, payload "hi".
  ASSERT_TRUE(sendBytes(client.get(), encodePacket(0x3A, {0, 3, 'a', '/', 'b', 0x12, 0x34, 'h', 'i'})));
  EXPECT_EQ(receiveBytes(client.get(), 4), (Bytes{0x40, 0x02, 0x12, 0x34}));
  ASSERT_TRUE(sendBytes(client.get(), {0xC0, 0x00}));
  EXPECT_EQ(receiveBytes(client.get(), 2), (Bytes{0xD0, 0x00}));
  ASSERT_TRUE(sendBytes(client.get(), {0xE0, 0x00}));
  client.reset();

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
  EXPECT_EQ(connect->flags, 0xC2);
  EXPECT_EQ(connect->keepAlive, 60);
  EXPECT_EQ(connect->clientId, "id");
  EXPECT_EQ(connect->userName, "u");
  EXPECT_EQ(connect->password, "pw");
  EXPECT_FALSE(connect->willTopic.has_value());

  auto publish = decodePublish(record.packets[1]);
  ASSERT_TRUE(publish.has_value());
  EXPECT_TRUE(publish->dup);
  EXPECT_EQ(publish->qos, 1);
  EXPECT_FALSE(publish->retain);
  EXPECT_EQ(publish->topic, "a/b");
  EXPECT_EQ(publish->packetId, 0x1234);
  EXPECT_EQ(publish->payload, "hi");

  EXPECT_EQ(record.packets[2].type(), PacketType::Pingreq);
  EXPECT_EQ(record.packets[3].type(), PacketType::Disconnect);
}

TEST(FakeBrokerTest, AcceptsConnectionsOneAfterAnother) {
  FakeBroker broker([](FakeConnection& connection) {
    connection.sendConnack(false, static_cast<std::uint8_t>(connection.index() + 1));
  });
  for (std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}}) {
    UniqueFd client = connectLoopback(broker.address(), kMqttPort, kBound);
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(receiveBytes(client.get(), 5), (Bytes{0x20, 0x02, 0x00, code}));
  }
  EXPECT_TRUE(broker.waitForConnections(2, kBound));
  EXPECT_EQ(broker.acceptedCount(), 2u);
}

TEST(FakeBrokerTest, FramesLongPacketsAndStopEndsAWaitingScript) {
  // PUBLISH QoS 0 on topic "t" with a 20000-byte payload: a 3-byte length.
  const std::string payload(20000, 'x');
  Bytes body(3 + payload.size(), 'x');
  body[0] = 0;
  body[1] = 1;
  body[2] = 't';
  // Waits far longer than the test may run: only stop() can end it.
  FakeBroker broker([](FakeConnection& connection) {
    while (connection.readPacket(std::chrono::hours(1))) {
    }
  });
  UniqueFd client = connectLoopback(broker.address(), kMqttPort, kBound);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(sendBytes(client.get(), encodePacket(0x30, body)));
  ASSERT_TRUE(broker.waitForPackets(0, 1, kBound));
  EXPECT_EQ(decodePublish(broker.connections()[0].packets[0]).value().payload, payload);

  broker.stop();
  EXPECT_FALSE(connectLoopback(broker.address(), kMqttPort, kBound).valid());
}

}  // namespace
}  // namespace testsupport
