// MQTT 3.1.1 / 3.1 control packets: encoders and the incremental decoder.
#include "mqtt/packets.h"

#include <algorithm>
#include <string>
#include <utility>

namespace mqtt::packets {

namespace {

void appendU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFFu));
}

// Two-byte big-endian length, then the bytes. The caller has checked the length.
void appendString(Bytes& out, std::string_view text) {
    appendU16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::uint16_t readU16(std::span<const std::uint8_t> body, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(body[at]) << 8) | body[at + 1]);
}

std::string hexText(unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed.push_back(kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return std::string(reversed.rbegin(), reversed.rend());
}

using Result = std::variant<Packet, Error>;

Error protocolError(std::string text) { return {ErrorKind::ProtocolError, std::move(text)}; }

Result unexpectedEof() { return protocolError("unexpected EOF"); }

Result decodeConnack(std::span<const std::uint8_t> body) {
    if (body.size() < 2) {
        return unexpectedEof();
    }
    // Only Session Present is read; further bytes are skipped.
    return Packet{Connack{(body[0] & 0x01u) != 0, body[1]}};
}

Result decodePublish(std::uint8_t flags, std::span<const std::uint8_t> body) {
    Publish publish;
    publish.dup = (flags & 0x08u) != 0;
    publish.qos = static_cast<std::uint8_t>((flags >> 1) & 0x03u);
    publish.retain = (flags & 0x01u) != 0;
    if (publish.qos == 3) {
        return protocolError("malformed publish: QoS 3");
    }
    const Error tooShort = protocolError("error unpacking publish, payload length < 0");
    if (body.size() < 2) {
        return tooShort;
    }
    const std::size_t topicLength = readU16(body, 0);
    const std::size_t idLength = publish.qos > 0 ? 2 : 0;
    const std::size_t headerLength = 2 + topicLength + idLength;
    if (body.size() < headerLength) {
        return tooShort;
    }
    publish.topic.assign(reinterpret_cast<const char*>(body.data() + 2), topicLength);
    if (idLength != 0) {
        publish.packetId = readU16(body, 2 + topicLength);
    }
    publish.payload.assign(reinterpret_cast<const char*>(body.data() + headerLength),
                           body.size() - headerLength);
    return Packet{std::move(publish)};
}

Result decodeAck(Type type, std::span<const std::uint8_t> body) {
    if (body.size() < 2) {
        return unexpectedEof();
    }
    Ack ack{type, readU16(body, 0)};
    if (type == Type::Suback) {
        ack.refused = static_cast<std::size_t>(std::count(body.begin() + 2, body.end(), 0x80));
    }
    return Packet{ack};
}

Result decodeBody(std::uint8_t first, std::span<const std::uint8_t> body) {
    const auto type = static_cast<Type>(first >> 4);
    switch (type) {
    case Type::Connack:
        return decodeConnack(body);
    case Type::Publish:
        return decodePublish(static_cast<std::uint8_t>(first & 0x0Fu), body);
    case Type::Puback:
    case Type::Pubrec:
    case Type::Pubrel:
    case Type::Pubcomp:
    case Type::Suback:
    case Type::Unsuback:
        return decodeAck(type, body);
    case Type::Pingresp:
        return Packet{Pingresp{}};
    case Type::Connect:
    case Type::Subscribe:
    case Type::Unsubscribe:
    case Type::Pingreq:
    case Type::Disconnect:
        return Packet{Ignored{type}};
    }
    // Types 0 and 15 are refused before the body is awaited; this is not reached.
    return protocolError("unsupported packet type 0x" + hexText(static_cast<unsigned>(first >> 4)));
}

}  // namespace

void appendRemainingLength(Bytes& out, std::size_t length) {
    if (length > kMaxRemainingLength) {
        return;
    }
    do {
        auto digit = static_cast<std::uint8_t>(length % 128);
        length /= 128;
        if (length > 0) {
            digit = static_cast<std::uint8_t>(digit | 0x80u);
        }
        out.push_back(digit);
    } while (length > 0);
}

Bytes encodeConnect(const ConnectFields& fields) {
    if (fields.clientId.size() > kMaxFieldLength || fields.userName.size() > kMaxFieldLength ||
        fields.password.size() > kMaxFieldLength) {
        return {};
    }
    const bool level3 = fields.protocolLevel == 3;
    const std::string_view name = level3 ? "MQIsdp" : "MQTT";
    const bool withUser = !fields.userName.empty();
    const bool withPassword = withUser && !fields.password.empty();

    std::uint8_t flags = 0;
    if (fields.cleanSession) {
        flags |= 0x02u;
    }
    if (withUser) {
        flags |= 0x80u;
    }
    if (withPassword) {
        flags |= 0x40u;
    }

    Bytes body;
    appendString(body, name);
    body.push_back(level3 ? 3 : 4);
    body.push_back(flags);
    appendU16(body, fields.keepAliveSeconds);
    appendString(body, fields.clientId);
    if (withUser) {
        appendString(body, fields.userName);
    }
    if (withPassword) {
        appendString(body, fields.password);
    }

    Bytes out;
    out.reserve(body.size() + 5);
    out.push_back(0x10);
    appendRemainingLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes encodePublish(const Publish& publish) {
    Bytes out;
    appendPublish(out, {publish.dup, publish.qos, publish.retain, publish.topic, publish.packetId,
                        publish.payload});
    return out;
}

bool appendPublish(Bytes& out, const PublishView& publish) {
    if (!topicFits(publish.topic) || publish.qos > 2) {
        return false;
    }
    const std::size_t idLength = publish.qos > 0 ? 2 : 0;
    const std::size_t headerLength = 2 + publish.topic.size() + idLength;
    if (publish.payload.size() > kMaxRemainingLength - headerLength) {
        return false;
    }
    const std::size_t remaining = headerLength + publish.payload.size();

    std::uint8_t first = 0x30;
    if (publish.dup) {
        first |= 0x08u;
    }
    first = static_cast<std::uint8_t>(first | (publish.qos << 1));
    if (publish.retain) {
        first |= 0x01u;
    }

    out.reserve(out.size() + remaining + 5);
    out.push_back(first);
    appendRemainingLength(out, remaining);
    appendString(out, publish.topic);
    if (idLength != 0) {
        appendU16(out, publish.packetId);
    }
    out.insert(out.end(), publish.payload.begin(), publish.payload.end());
    return true;
}

Bytes encodeAck(Type type, std::uint16_t packetId) {
    std::uint8_t first = 0;
    switch (type) {
    case Type::Puback:
        first = 0x40;
        break;
    case Type::Pubrec:
        first = 0x50;
        break;
    case Type::Pubrel:
        first = 0x62;
        break;
    case Type::Pubcomp:
        first = 0x70;
        break;
    default:
        return {};
    }
    Bytes out{first, 0x02};
    appendU16(out, packetId);
    return out;
}

Bytes encodeSubscribe(std::uint16_t packetId, std::span<const std::string> filters,
                      std::uint8_t qos) {
    if (filters.empty() || qos > 2) return {};
    std::size_t remaining = 2;
    for (const auto& filter : filters) {
        if (filter.empty() || !topicFits(filter)) return {};
        remaining += 2 + filter.size() + 1;
        if (remaining > kMaxRemainingLength) return {};
    }
    Bytes out;
    out.reserve(remaining + 5);
    out.push_back(0x82);
    appendRemainingLength(out, remaining);
    appendU16(out, packetId);
    for (const auto& filter : filters) {
        appendString(out, filter);
        out.push_back(qos);
    }
    return out;
}

Bytes encodePingreq() { return {kPingreq.begin(), kPingreq.end()}; }

Bytes encodeDisconnect() { return {0xE0, 0x00}; }

bool topicFits(std::string_view topic) { return topic.size() <= kMaxFieldLength; }

void Decoder::feed(std::span<const std::uint8_t> data) {
    if (failed_ || data.empty()) {
        return;  // after an error nothing more is decoded, so nothing is kept
    }
    if (start_ != 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::variant<Packet, Error> Decoder::fail(Error error) {
    failed_ = std::make_unique<Error>(std::move(error));
    Bytes().swap(buffer_);  // nothing more is decoded, so nothing is kept
    start_ = 0;
    return *failed_;
}

std::optional<std::variant<Packet, Error>> Decoder::next() {
    std::span<const std::uint8_t> none;
    return next(none);
}

std::optional<std::variant<Packet, Error>> Decoder::next(std::span<const std::uint8_t>& input) {
    if (failed_) {
        return *failed_;
    }
    if (start_ < buffer_.size()) {
        // A packet is partly held: the input joins it.
        feed(input);
        input = {};
    }
    const bool fromBuffer = start_ < buffer_.size();
    const std::span<const std::uint8_t> view =
        fromBuffer ? std::span<const std::uint8_t>(buffer_).subspan(start_) : input;
    const std::size_t available = view.size();
    if (available == 0) {
        return std::nullopt;
    }
    // The start of a packet not yet complete is kept for the bytes that follow.
    auto waitForMore = [&]() -> std::optional<std::variant<Packet, Error>> {
        if (!fromBuffer) {
            feed(input);
            input = {};
        }
        return std::nullopt;
    };
    const std::uint8_t* const head = view.data();
    const std::uint8_t first = head[0];
    const unsigned type = static_cast<unsigned>(first >> 4);
    if (type == 0 || type == 15) {
        return fail(protocolError("unsupported packet type 0x" + hexText(type)));
    }

    // Remaining length: at most four bytes of seven bits each, least significant first.
    std::size_t remaining = 0;
    std::size_t headerLength = 1;
    std::size_t shift = 0;
    for (;;) {
        if (headerLength >= available) {
            return waitForMore();
        }
        const std::uint8_t digit = head[headerLength];
        ++headerLength;
        remaining |= static_cast<std::size_t>(digit & 0x7Fu) << shift;
        if ((digit & 0x80u) == 0) {
            break;
        }
        if (headerLength == 5) {
            return fail(protocolError("malformed remaining length"));
        }
        shift += 7;
    }
    if (remaining > maxPacket_) {
        return fail({ErrorKind::PacketTooLarge, "packet of " + std::to_string(remaining) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(maxPacket_) + " bytes"});
    }
    if (available - headerLength < remaining) {
        return waitForMore();
    }

    Result result = decodeBody(first, std::span(head + headerLength, remaining));
    if (fromBuffer) {
        start_ += headerLength + remaining;
        if (start_ == buffer_.size()) {
            // Drained: an idle connection holds no buffer.
            Bytes().swap(buffer_);
            start_ = 0;
        }
    } else {
        input = input.subspan(headerLength + remaining);
    }
    if (auto* error = std::get_if<Error>(&result)) {
        return fail(std::move(*error));
    }
    return result;
}

}  // namespace mqtt::packets
