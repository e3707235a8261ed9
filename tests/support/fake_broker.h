#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.h"
#include "support/unique_fd.h"

namespace testsupport {

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack,
    Publish,
    Puback,
    Pubrec,
    Pubrel,
    Pubcomp,
    Subscribe,
    Suback,
    Unsubscribe,
    Unsuback,
    Pingreq,
    Pingresp,
    Disconnect,
};

// One MQTT control packet as it came over the wire, framed by the fixed
// header's remaining length (decoded here, independently of the client).
struct RawPacket {
    std::uint8_t firstByte = 0;
    std::vector<std::uint8_t> body;  // variable header and payload

    PacketType type() const { return static_cast<PacketType>(firstByte >> 4); }
    std::uint8_t flags() const { return firstByte & 0x0F; }
};

// First byte, remaining length and body: the bytes of a whole packet.
std::vector<std::uint8_t> encodePacket(std::uint8_t firstByte,
                                       const std::vector<std::uint8_t>& body);

struct ConnectFields {
    std::string protocolName;
    std::uint8_t level = 0;
    std::uint8_t flags = 0;
    std::uint16_t keepAlive = 0;
    std::string clientId;
    std::optional<std::string> willTopic;
    std::optional<std::string> willMessage;
    std::optional<std::string> userName;
    std::optional<std::string> password;
};
// nullopt when the packet is no CONNECT or its fields do not fit its body.
std::optional<ConnectFields> decodeConnect(const RawPacket& packet);

struct PublishFields {
    bool dup = false;
    std::uint8_t qos = 0;
    bool retain = false;
    std::string topic;
    std::optional<std::uint16_t> packetId;  // present for QoS 1 and 2
    std::string payload;
};
// nullopt when the packet is no PUBLISH or its fields do not fit its body.
std::optional<PublishFields> decodePublish(const RawPacket& packet);

class FakeBroker;

// One accepted connection, handed to the script on the broker's thread.
// Every wait ends early (as a timeout would) when the broker is stopping.
class FakeConnection {
public:
    std::size_t index() const { return index_; }  // 0 for the first connection
    // The IPv4 address the connection comes from, "?" when unknown.
    std::string peerAddress() const;

    // The next packet, recorded for the test; nullopt on timeout, when the
    // peer has closed, or when the bytes cannot be framed as a packet.
    std::optional<RawPacket> readPacket(std::chrono::milliseconds timeout);
    bool send(const std::vector<std::uint8_t>& bytes);  // false when it cannot be written
    bool sendConnack(bool sessionPresent, std::uint8_t returnCode);
    bool sendPuback(std::uint16_t packetId);
    bool sendPingresp();
    // Reads the next packet and, when it is a CONNECT, accepts it (CONNACK, no session,
    // return code 0); false when no CONNECT comes. A CONNACK that cannot be written (the
    // client has gone, as at the end of a test) fails nothing here: the next read ends.
    bool acceptConnect(std::chrono::milliseconds timeout);
    // Accepts the CONNECT, then reads the first PUBLISH (a program's online report) and
    // acknowledges it; false when either does not come.
    bool acceptAndAcknowledgeFirstPublish(std::chrono::milliseconds timeout);
    void close();
    // True once the peer has closed; packets arriving meanwhile are recorded.
    bool waitForClose(std::chrono::milliseconds timeout);
    bool peerClosed() const { return peerClosed_; }

private:
    friend class FakeBroker;
    FakeConnection(FakeBroker& broker, UniqueSocket socket, std::size_t index);
    enum class Fill { Data, Closed, Timeout, Stopping };
    Fill fill(std::chrono::steady_clock::time_point deadline);
    std::optional<RawPacket> takeBufferedPacket();

    FakeBroker& broker_;
    UniqueSocket socket_;
    std::size_t index_;
    std::vector<std::uint8_t> buffer_;
    bool peerClosed_ = false;
    bool malformed_ = false;
};

// What the broker saw on one connection.
struct FakeConnectionRecord {
    std::vector<RawPacket> packets;  // as read by the script, in order
    bool peerClosed = false;         // the client closed the connection
    bool malformed = false;          // bytes that could not be framed arrived
    bool finished = false;           // the script has ended and the socket is closed
};

// A scripted MQTT broker for behaviour a real broker will not show. It
// listens on a free 127.0.0.x:1883 and, on its own thread, accepts one
// connection after another; for each it runs the script and then closes
// the connection. Exceptions thrown by the script are recorded, not
// propagated; gtest's EXPECT_* work inside a script.
class FakeBroker {
public:
    using Script = std::function<void(FakeConnection&)>;

    explicit FakeBroker(Script script);
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    const std::string& address() const { return server_.address(); }

    // Closes the listener (new connections are refused), ends a running
    // script's waits and joins the thread. Idempotent.
    void stop();

    std::size_t acceptedCount() const;
    std::vector<FakeConnectionRecord> connections() const;
    // Exceptions thrown by scripts, and a failed accept, as texts.
    std::vector<std::string> errors() const;

    // Waits (bounded) until the records satisfy a condition.
    bool waitUntil(const std::function<bool(const std::vector<FakeConnectionRecord>&)>& done,
                   std::chrono::milliseconds timeout) const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the first connection has ended; true when the client dropped it right after
    // its CONNECT and one PUBLISH, with no DISCONNECT.
    bool waitForDropAfterFirstPublish(std::chrono::milliseconds timeout) const;
    // Waits until connection `index` has recorded at least `count` packets.
    bool waitForPackets(std::size_t index, std::size_t count,
                        std::chrono::milliseconds timeout) const;

private:
    friend class FakeConnection;
    ScriptedServer<FakeConnection, FakeConnectionRecord> server_;
};

}  // namespace testsupport
