// MQTT 3.1.1 / 3.1 control packets: encoders for what the client sends and an
// incremental decoder for what a broker may send. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/types.h"

namespace mqtt::packets {

using Bytes = std::vector<std::uint8_t>;

enum class Type : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// Longest string field (topic, client id, user name, password): its length takes two bytes.
inline constexpr std::size_t kMaxFieldLength = 65'535;

// Largest value the four-byte remaining-length field can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
    int protocolLevel = 4;  // 4: "MQTT" (3.1.1); 3: "MQIsdp" (3.1)
    std::string clientId;
    bool cleanSession = true;
    std::uint16_t keepAliveSeconds = 60;
    std::string userName;  // the user name flag is set only when non-empty
    std::string password;  // sent only with a non-empty user name and when non-empty itself
};

struct Publish {
    bool dup = false;
    std::uint8_t qos = 0;
    bool retain = false;
    std::string topic;
    std::uint16_t packetId = 0;  // present on the wire only for QoS 1 and 2
    std::string payload;         // bytes
};

// A PUBLISH to encode from the caller's bytes, copying them only into the packet.
struct PublishView {
    bool dup = false;
    std::uint8_t qos = 0;
    bool retain = false;
    std::string_view topic;
    std::uint16_t packetId = 0;
    std::string_view payload;
};

struct Connack {
    bool sessionPresent = false;
    std::uint8_t returnCode = 0;
};

// PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK and UNSUBACK: what matters is the identifier, and
// of a SUBACK the filters the broker refused.
struct Ack {
    Type type = Type::Puback;
    std::uint16_t packetId = 0;
    std::size_t refused = 0;  // SUBACK return codes 0x80
};

struct Pingresp {};

// A packet of a valid type the client reads and drops (CONNECT, SUBSCRIBE, PINGREQ, ...).
struct Ignored {
    Type type = Type::Connect;
};

using Packet = std::variant<Connack, Publish, Ack, Pingresp, Ignored>;

// Appends the variable-length encoding of `length` (one to four bytes); appends nothing
// when `length` exceeds kMaxRemainingLength.
void appendRemainingLength(Bytes& out, std::size_t length);

// Protocol level 3 gives "MQIsdp" level 3; any other value "MQTT" level 4. Returns no
// bytes when the client id, user name or password exceeds 65,535 bytes.
Bytes encodeConnect(const ConnectFields& fields);
// Throws nothing; a topic longer than 65,535 bytes cannot be carried and must be refused
// by the caller before encoding (see topicFits). Such a topic, a QoS above 2 or a packet
// longer than kMaxRemainingLength gives no bytes.
Bytes encodePublish(const Publish& publish);
// The same packet appended to `out`; false, with nothing appended, where encodePublish gives
// no bytes.
bool appendPublish(Bytes& out, const PublishView& publish);
// PUBACK, PUBREC, PUBREL (first byte 0x62) and PUBCOMP; no bytes for any other type.
Bytes encodeAck(Type type, std::uint16_t packetId);
// SUBSCRIBE to every filter at `qos`; no bytes without a filter, for an empty one or one
// longer than 65,535 bytes, a QoS above 2, or a packet longer than kMaxRemainingLength.
Bytes encodeSubscribe(std::uint16_t packetId, std::span<const std::string> filters,
                      std::uint8_t qos);
Bytes encodePingreq();
// The same bytes, for appending without an allocation of their own.
inline constexpr std::array<std::uint8_t, 2> kPingreq{0xC0, 0x00};
Bytes encodeDisconnect();

bool topicFits(std::string_view topic);

// Turns a byte stream, split anywhere, into packets. It holds only the part of a packet not
// yet complete, gives its buffer back once drained, and refuses a packet announced larger
// than its limit before buffering it. A malformed or oversized packet is an error of kind
// ProtocolError or PacketTooLarge.
class Decoder {
public:
    explicit Decoder(std::size_t maxPacket = defaults::kMaxIncomingPacket)
        : maxPacket_(maxPacket) {}

    void feed(std::span<const std::uint8_t> data);
    // The next whole packet; nullopt while more bytes are needed. After an error the
    // decoder keeps returning that error.
    std::optional<std::variant<Packet, Error>> next();
    // The same, reading `input` (the bytes that follow those fed) and advancing it past what
    // it took. With no partial packet held, packets are decoded where they lie; only the
    // start of one not yet complete is copied, and then `input` is emptied.
    std::optional<std::variant<Packet, Error>> next(std::span<const std::uint8_t>& input);
    // Bytes held now, decoded or not, and the memory reserved for them.
    std::size_t buffered() const noexcept { return buffer_.size(); }
    std::size_t capacity() const noexcept { return buffer_.capacity(); }

private:
    std::variant<Packet, Error> fail(Error error);

    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t maxPacket_;
    std::unique_ptr<Error> failed_;  // rare: held apart from the session it is part of
};

}  // namespace mqtt::packets
