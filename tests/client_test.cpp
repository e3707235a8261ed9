// The client with its I/O thread against a scripted fake broker, on scaled timeouts.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

#include "support/fake_broker.h"
#include "support/loopback.h"
#include "support/named_cases.h"
#include "support/scaled_options.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::PrintTo;

constexpr auto kBound = 10s;  // generous bound for anything that should happen promptly

// The user information goes straight in front of the host, so it has to bring its own "@". The
// short connect timeout keeps the tests of a silent broker quick.
mqtt::Options optionsFor(const std::string& host, const std::string& userInfo = "") {
    return testsupport::scaledOptions(
        userInfo + host, {.clientId = "go_mqtt_bed_simulator_4242", .connectTimeout = 300ms});
}

std::string connectError(const mqtt::Options& options) {
    mqtt::Client client(options);
    auto token = client.connect();
    EXPECT_TRUE(token->waitFor(kBound));
    return token->error().value_or("<none>");
}

TEST(ClientConnect, AcceptedConnectionCarriesTheSettingsAndPublishesUntilPuback) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        auto publish = c.readPacket(kBound);
        ASSERT_TRUE(publish);
        auto fields = testsupport::decodePublish(*publish);
        // A PUBLISH carries a packet id only above QoS 0, so this also rules out a report sent at
        // QoS 0.
        ASSERT_TRUE(fields && fields->packetId);
        c.sendPuback(*fields->packetId);
        // Keeps the connection open until the client goes; a script that returns ends its
        // connection.
        c.waitForClose(kBound);
    });
    mqtt::Client client(optionsFor(broker.address()));
    auto connected = client.connect();
    ASSERT_TRUE(connected->waitFor(kBound));
    EXPECT_EQ(connected->error(), std::nullopt);

    auto token = client.publish("Pelmar/x/online", R"({"online":1})");
    ASSERT_TRUE(token->waitFor(kBound));
    EXPECT_EQ(token->error(), std::nullopt);

    const auto records = broker.connections();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].packets.size(), 2u);  // nothing between CONNECT and the PUBLISH
    auto connect = testsupport::decodeConnect(records[0].packets[0]);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->protocolName, "MQTT");
    EXPECT_EQ(connect->level, 4);
    // Only the clean-session bit is set: no will, user name or password.
    EXPECT_EQ(connect->flags, 0x02);
    EXPECT_EQ(connect->keepAlive, 60);
    EXPECT_EQ(connect->clientId, "go_mqtt_bed_simulator_4242");
    // Type 3 in the high half is PUBLISH; the low half 2 means QoS 1 with neither DUP nor RETAIN.
    EXPECT_EQ(records[0].packets[1].firstByte, 0x32);
    auto publish = testsupport::decodePublish(records[0].packets[1]);
    ASSERT_TRUE(publish);
    EXPECT_EQ(publish->topic, "Pelmar/x/online");
    EXPECT_EQ(publish->packetId, 1);
    EXPECT_EQ(publish->payload, R"({"online":1})");
}

TEST(ClientConnect, RefusedLevel4IsRetriedAtLevel3OnANewConnection) {
    FakeBroker broker([](FakeConnection& c) {
        auto connect = c.readPacket(kBound);
        ASSERT_TRUE(connect);
        auto fields = testsupport::decodeConnect(*connect);
        ASSERT_TRUE(fields);
        // Return code 1 refuses the protocol level. The script runs anew for each connection, so
        // it decides by the CONNECT it has read and not by a count of tries.
        c.sendConnack(false, fields->level == 4 ? 1 : 0);
        c.waitForClose(kBound);
    });
    mqtt::Client client(optionsFor(broker.address()));
    auto token = client.connect();
    ASSERT_TRUE(token->waitFor(kBound));
    EXPECT_EQ(token->error(), std::nullopt);
    const auto records = broker.connections();
    ASSERT_EQ(records.size(), 2u);
    auto second = testsupport::decodeConnect(records[1].packets.at(0));
    ASSERT_TRUE(second);
    // MQTT 3.1 goes by this protocol name together with level 3, so both have to change on the
    // second try.
    EXPECT_EQ(second->protocolName, "MQIsdp");
    EXPECT_EQ(second->level, 3);
    EXPECT_EQ(second->clientId, "go_mqtt_bed_simulator_4242");
}

struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> answer;  // sent after reading the CONNECT
    bool closeAfterConnect;            // closed right after reading the CONNECT
    std::string error;
};

class ClientConnectFailure : public testing::TestWithParam<FailureCase> {};

// The broker gives the same answer on each connection, so the try at the second level fails like
// the first. The count of two accepted connections shows that every one of these failures, not
// just a refused level, leads to a second try.
TEST_P(ClientConnectFailure, EndsWithTheExactTextAfterBothLevels) {
    const auto& c = GetParam();
    FakeBroker broker([&c](FakeConnection& connection) {
        auto connect = connection.readPacket(kBound);
        // Returning closes the connection, which the client sees as the end of the stream.
        if (c.closeAfterConnect) return;
        connection.send(c.answer);
        connection.waitForClose(kBound);
    });
    const auto error = connectError(optionsFor(broker.address()));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(broker.acceptedCount(), 2u);
}

// The refusals are whole CONNACKs: type 2, a length of 2, the session-present byte and the return
// code. In the short PUBLISH the topic claims 9 bytes, but of the 3 bytes in the body only 1 is
// left after the length field: 3 - 2 - 9 = -8, the payload length below zero that the text speaks
// of. The other packets have a first byte whose high half is not the type of a CONNACK.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientConnectFailure,
    testing::Values(
        FailureCase{"Refused5Then5", {0x20, 0x02, 0x00, 0x05}, false, "not Authorized"},
        FailureCase{"ReservedCode",
                    {0x20, 0x02, 0x00, 0x06},
                    false,
                    "connection refused with reserved return code 6"},
        FailureCase{"PingrespFirst",
                    {0xD0, 0x00},
                    false,
                    "network Error : non-CONNACK first packet received"},
        FailureCase{
            "Type15First", {0xF0, 0x00}, false, "network Error : unsupported packet type 0xf"},
        FailureCase{"ShortPublishFirst",
                    {0x30, 0x03, 0x00, 0x09, 'a'},
                    false,
                    "network Error : error unpacking publish, payload length < 0"},
        FailureCase{
            "Garbage", {0x00, 0xFF, 0xFF}, false, "network Error : unsupported packet type 0x0"},
        FailureCase{"ClosesAfterConnect", {}, true, "network Error : EOF"}),
    testsupport::caseName);

TEST(ClientConnect, SessionPresentIsAcceptedLikeAnyConnack) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.readPacket(kBound));
        // The client asks for a clean session, to which a broker should answer with this flag off;
        // the client connects all the same.
        c.sendConnack(true, 0);
        c.waitForClose(kBound);
    });
    EXPECT_EQ(connectError(optionsFor(broker.address())), "<none>");
}

TEST(ClientConnect, SilentBrokerFailsEachStageAtTheConnectTimeout) {
    // The connection opens but no CONNACK ever comes, so the failure has to arise from the read
    // and not from the opening.
    FakeBroker broker([](FakeConnection& c) { c.waitForClose(kBound); });
    const auto start = std::chrono::steady_clock::now();
    const auto error = connectError(optionsFor(broker.address()));
    const auto took = std::chrono::steady_clock::now() - start;
    // The client's own port differs from run to run, so the text is checked in two parts around
    // it. Searching backwards from position 0 can match only at the start, which makes this a test
    // of the prefix.
    EXPECT_EQ(error.rfind("network Error : read tcp 127.0.0.1:", 0), 0u) << error;
    EXPECT_NE(error.find("->" + broker.address() + ":1883: i/o timeout"), std::string::npos)
        << error;
    // One connection for each protocol level, which accounts for the two timeouts in the time
    // below.
    EXPECT_EQ(broker.acceptedCount(), 2u);
    // Two stages of 300 ms each; the upper bound only catches a try that never ends.
    EXPECT_GE(took, 600ms);
}

TEST(ClientConnect, NothingListeningFailsAfterOneOpeningAttempt) {
    // A listener bound and closed again leaves an address nobody listens on.
    const auto address = testsupport::listenOnFreeLoopback().address;
    const auto error = connectError(optionsFor(address));
    EXPECT_EQ(error, "network Error : dial tcp " + address + ":1883: connect: connection refused");
}

TEST(ClientConnect, EmptyHostIsANetworkError) {
    mqtt::Options options;
    // Unlike the address in the next test this one is accepted with its empty host, so the failure
    // comes only when the connection is opened.
    options.setBroker("tcp://:1883");
    options.clientId = "c";
    EXPECT_EQ(connectError(options), "network Error : dial tcp :1883: missing address");
}

TEST(ClientConnect, AddressThatIsNoUriMeansNoServers) {
    mqtt::Options options;
    options.setBroker("tcp://192.168.0. 1:1883");
    // The space makes the address unusable. setBroker reports nothing itself: it leaves the broker
    // unset, and the connect is what fails.
    EXPECT_FALSE(options.broker);
    EXPECT_EQ(connectError(options), "no servers defined to connect to");
}

TEST(ClientConnect, UserInformationIsDecodedIntoConnect) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.waitForClose(kBound);
    });
    // %65 is "e" and %40 is "@". The encoded "@" belongs to the password and must not be taken for
    // the one that ends the user information.
    EXPECT_EQ(connectError(optionsFor(broker.address(), "us%65r:p%40ss@")), "<none>");
    auto connect = testsupport::decodeConnect(broker.connections().at(0).packets.at(0));
    ASSERT_TRUE(connect);
    // The user-name bit 80, the password bit 40 and the clean-session bit 02.
    EXPECT_EQ(connect->flags, 0xC2);
    EXPECT_EQ(connect->userName, "user");
    EXPECT_EQ(connect->password, "p@ss");
}

// Each body starts with the topic's length and the topic; above QoS 0 the packet id follows, and
// the rest is payload. The first message has no id and is not acknowledged, so four messages bring
// three answers before the PUBREL.
TEST(ClientIncoming, MessagesAreHandledInOrderAndAcknowledgedAfterTheHandler) {
    using testsupport::encodePacket;
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.send(encodePacket(0x30, {0x00, 0x01, 'a', '0'}));              // QoS 0
        c.send(encodePacket(0x32, {0x00, 0x01, 'b', 0x00, 0x07, '1'}));  // QoS 1
        // A repeat with the same id is handled and acknowledged again, since QoS 1 promises
        // delivery at least once. The expected list below therefore holds "b:1:1" twice.
        c.send(encodePacket(0x3A, {0x00, 0x01, 'b', 0x00, 0x07, '1'}));  // QoS 1, DUP
        c.send(encodePacket(0x34, {0x00, 0x01, 'c', 0x00, 0x08, '2'}));  // QoS 2
        // The two PUBACKs and the PUBREC, each once its handler has returned.
        for (int i = 0; i < 3; ++i) c.readPacket(kBound);
        // The low half of a PUBREL's first byte is fixed at 2, hence 62 and not 60.
        c.send(encodePacket(0x62, {0x00, 0x08}));  // PUBREL
        c.waitForClose(kBound);
    });
    std::mutex mutex;
    std::vector<std::string> handled;
    auto options = optionsFor(broker.address());
    options.defaultHandler = [&](const mqtt::Message& m) {
        // The handler runs on a thread of the client while the test reads the list from its own.
        std::lock_guard lock(mutex);
        handled.push_back(m.topic + ":" + m.payload + ":" + std::to_string(m.qos));
    };
    mqtt::Client client(options);
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    // CONNECT, two PUBACKs, PUBREC and PUBCOMP. Each answer is sent after its handler has
    // returned, so with the fifth packet the list is complete and can be compared without a
    // further wait.
    ASSERT_TRUE(broker.waitForPackets(0, 5, kBound));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(handled, (std::vector<std::string>{"a:0:0", "b:1:1", "b:1:1", "c:2:2"}));
    }
    const auto packets = broker.connections().at(0).packets;
    ASSERT_EQ(packets.size(), 5u);
    const std::vector<std::vector<std::uint8_t>> expected = {
        {0x00, 0x07}, {0x00, 0x07}, {0x00, 0x08}, {0x00, 0x08}};
    // PUBACK twice, PUBREC and PUBCOMP. The loop compares from index 1 because the CONNECT comes
    // first.
    const std::vector<std::uint8_t> firstBytes = {0x40, 0x40, 0x50, 0x70};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packets[i + 1].firstByte, firstBytes[i]) << i;
        EXPECT_EQ(packets[i + 1].body, expected[i]) << i;
    }
}

// The handler runs off the I/O thread: while it is blocked, reports are still written and
// acknowledged, and its own message is acknowledged only once it returns.
TEST(ClientIncoming, ABlockedHandlerHoldsUpNeitherTheConnectionNorItsOwnPublishes) {
    using testsupport::encodePacket;
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.send(encodePacket(0x32, {0x00, 0x01, 'b', 0x00, 0x07, '1'}));  // QoS 1
        for (;;) {
            auto packet = c.readPacket(kBound);
            if (!packet) return;
            // Acknowledges the client's reports and passes over its other packets, so the
            // connection keeps working while the handler is blocked.
            if (auto fields = testsupport::decodePublish(*packet); fields && fields->packetId) {
                c.sendPuback(*fields->packetId);
            }
        }
    });
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::optional<std::string> publishedFromHandler;
    auto options = optionsFor(broker.address());
    // The handler has to be in the options before the client exists, so it reaches the client
    // through this pointer. It is set before the connect, and no message can arrive earlier.
    mqtt::Client* client = nullptr;
    options.defaultHandler = [&](const mqtt::Message&) {
        // Publishing and waiting from the handler works too.
        auto token = client->publish("from/handler", "x");
        token->wait();
        // Locked only after the publish has completed; the wait below gives the mutex back, so the
        // test can read the outcome while the handler stays blocked.
        std::unique_lock lock(mutex);
        publishedFromHandler = token->error().value_or("<none>");
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    // Declared after the state the handler uses, so the client is destroyed before that state.
    mqtt::Client owned(options);
    client = &owned;
    ASSERT_TRUE(owned.connect()->waitFor(kBound));
    ASSERT_TRUE(broker.waitForPackets(0, 2, kBound));  // CONNECT, the handler's PUBLISH
    // Published from the test's thread while the handler has not returned; it completes only if
    // the connection is served independently of the handler.
    auto other = owned.publish("t", "p");
    ASSERT_TRUE(other->waitFor(kBound));
    EXPECT_EQ(other->error(), std::nullopt);
    {
        // Its token completes before the handler thread gets to note the outcome.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(
            changed.wait_for(lock, kBound, [&] { return publishedFromHandler.has_value(); }));
        EXPECT_EQ(publishedFromHandler, "<none>");
    }
    // CONNECT and two PUBLISHes; no PUBACK yet for the broker's message.
    EXPECT_EQ(broker.connections().at(0).packets.size(), 3u);
    {
        // Set under the mutex, so the change cannot slip in between the handler's check of the
        // flag and its going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(broker.waitForPackets(0, 4, kBound));
    const auto packets = broker.connections().at(0).packets;
    // The PUBACK for the broker's message with id 7 is the fourth packet, sent only after the
    // release.
    EXPECT_EQ(packets[3].firstByte, 0x40);
    EXPECT_EQ(packets[3].body, (std::vector<std::uint8_t>{0x00, 0x07}));
}

TEST(ClientIncomingDeathTest, DestroyingTheClientFromItsHandlerIsAClearError) {
    // The broker's thread already runs when the death test starts, and forking a process with
    // several threads is risky. In this style the child runs the test from its start in a fresh
    // process, with a broker of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using testsupport::encodePacket;
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.send(encodePacket(0x30, {0x00, 0x01, 'a', '0'}));
        c.waitForClose(kBound);
    });
    EXPECT_DEATH(
        {
            auto options = optionsFor(broker.address());
            std::unique_ptr<mqtt::Client> client;
            std::mutex mutex;
            options.defaultHandler = [&](const mqtt::Message&) {
                std::lock_guard lock(mutex);
                // Destroys the client while one of its own threads is still inside the handler.
                // The process is expected to end here with the message below; the long sleep only
                // keeps the child alive until then.
                client.reset();
            };
            {
                std::lock_guard lock(mutex);
                client = std::make_unique<mqtt::Client>(options);
            }
            client->connect();
            std::this_thread::sleep_for(kBound);
        },
        "mqtt::Client destroyed from its own message handler");
}

// Each case changes one setting of otherwise usable options, so the error can come from that
// setting alone. The lambdas capture nothing and so convert to plain function pointers.
struct UnusableCase {
    const char* name;
    void (*change)(mqtt::Options&);
    const char* error;
};

class ClientUnusableOptions : public testing::TestWithParam<UnusableCase> {};

// Nothing is sent anywhere: no broker listens at 127.0.0.1:1 to be reached.
TEST_P(ClientUnusableOptions, FailTheConnectAtOnce) {
    auto options = optionsFor("127.0.0.1");
    GetParam().change(options);
    EXPECT_EQ(connectError(options), GetParam().error);
}

// The keep-alive travels in a 16-bit field of the CONNECT, so 65536 is the first value that does
// not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUnusableOptions,
    testing::Values(
        UnusableCase{"KeepAliveOverTheMost",
                     [](mqtt::Options& o) { o.keepAlive = std::chrono::seconds(65536); },
                     "keep-alive must be from 0 (off) to 65535 s"},
        UnusableCase{"CheckIntervalZero",
                     [](mqtt::Options& o) { o.checkInterval = std::chrono::seconds(0); },
                     "keep-alive check interval must be above zero"},
        UnusableCase{"NoBroker", [](mqtt::Options& o) { o.setBroker("tcp://a b:1883"); },
                     "no servers defined to connect to"},
        // Plain TCP would carry the password in clear where TLS was asked for.
        UnusableCase{"TlsScheme",
                     [](mqtt::Options& o) { o.setBroker("ssl://user:pw@127.0.0.1:8883"); },
                     "unsupported scheme \"ssl\": only tcp and mqtt are supported"},
        // Only a bracketed IPv6 address opens; a bare one fails at opening.
        UnusableCase{"BareIpv6Address", [](mqtt::Options& o) { o.setBroker("tcp://::1:1883"); },
                     "network Error : dial tcp: address ::1:1883: too many colons in address"}),
    testsupport::caseName);

TEST(ClientDisconnect, SendsDisconnectAndClosesWhileConnectedAndNothingOtherwise) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.readPacket(kBound);
        c.waitForClose(kBound);
    });
    mqtt::Client client(optionsFor(broker.address()));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    client.disconnect(250ms);
    // Waits for the close before looking at the packets, so whatever the client sent before it has
    // been recorded.
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) { return !records.empty() && records[0].peerClosed; }, kBound));
    const auto packets = broker.connections().at(0).packets;
    ASSERT_EQ(packets.size(), 2u);
    // Type 14 is DISCONNECT, a packet without a body.
    EXPECT_EQ(packets[1].firstByte, 0xE0);
    EXPECT_TRUE(packets[1].body.empty());

    // Disconnected already: nothing is sent and a publish is refused.
    client.disconnect(250ms);
    auto token = client.publish("t", "p");
    ASSERT_TRUE(token->waitFor(kBound));
    EXPECT_EQ(token->error(), "not Connected");
    // Still the CONNECT and the one DISCONNECT: neither the second disconnect nor the refused
    // publish reached the broker.
    EXPECT_EQ(broker.connections().at(0).packets.size(), 2u);
}

TEST(ClientDisconnect, FailsReportsStillWaitingForTheirPuback) {
    FakeBroker broker([](FakeConnection& c) {
        ASSERT_TRUE(c.acceptConnect(kBound));
        c.readPacket(kBound);  // the PUBLISH, never acknowledged
        c.waitForClose(kBound);
    });
    mqtt::Client client(optionsFor(broker.address()));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    auto token = client.publish("t", "p");
    // Makes sure the report has reached the broker, so the disconnect meets one that waits for its
    // PUBACK and not one still to be written.
    ASSERT_TRUE(broker.waitForPackets(0, 2, kBound));
    EXPECT_FALSE(token->done());
    client.disconnect(250ms);
    // A thread waiting on the token without a time limit relies on this: the disconnect has to
    // complete the token with an error, since no PUBACK will come.
    ASSERT_TRUE(token->waitFor(kBound));
    EXPECT_EQ(token->error(), "connection lost before Publish completed");
}

}  // namespace
