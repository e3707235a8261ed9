/*
 * Frames, decodes and records MQTT packets for scripts that play the broker's side of a
 * connection. Bytes read from the socket gather in a connection's buffer, from which whole packets
 * are cut, copied into that connection's record in the server and handed to the script. Tests wait
 * on those records from outside, so a packet counts for them only once the script has read it.
 * Waits for incoming bytes also watch the server's stop socket, which lets a stop cut a script
 * short.
 */
#include "support/fake_broker.h"

#include "support/loopback.h"
#include "support/sockets.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Each length byte carries seven bits, so four of them allow a body of at most 268,435,455 bytes.
constexpr std::size_t kMaxLengthBytes = 4;

// Reads the fields of a CONNECT or PUBLISH body front to back.
class BodyReader {
public:
    // Only a reference to the body is kept, so the packet must outlive the reader.
    explicit BodyReader(const std::vector<std::uint8_t>& body) : body_(body) {}

    bool ok() const { return ok_; }
    // After a failure nothing is left, so later reads of a byte or more fail too and callers need
    // to check ok() only once, at the end.
    std::size_t left() const { return ok_ ? body_.size() - position_ : 0; }

    std::uint8_t byte() {
        if (left() < 1) return fail();
        return body_[position_++];
    }
    std::uint16_t twoBytes() {
        // Two statements fix the order of the reads, which a single expression would leave open.
        // The high byte comes first: 0x01 0x2C gives 300.
        std::uint8_t high = byte();
        std::uint8_t low = byte();
        return static_cast<std::uint16_t>(high << 8 | low);
    }
    std::string bytes(std::size_t count) {
        if (left() < count) {
            fail();
            return {};
        }
        std::string text(body_.begin() + static_cast<std::ptrdiff_t>(position_),
                         body_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
        position_ += count;
        return text;
    }
    std::string lengthPrefixed() { return bytes(twoBytes()); }
    std::string rest() { return bytes(left()); }

private:
    std::uint8_t fail() {
        ok_ = false;
        return 0;
    }
    const std::vector<std::uint8_t>& body_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

}  // namespace

std::vector<std::uint8_t> encodePacket(std::uint8_t firstByte,
                                       const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes{firstByte};
    std::size_t length = body.size();
    // Seven bits at a time, lowest first, the top bit saying that more follow: 321 is 65 + 2 * 128
    // and becomes 0xC1 0x02. The body of the loop runs at least once, so an empty body still gets
    // its length byte 0.
    do {
        auto digit = static_cast<std::uint8_t>(length % 128);
        length /= 128;
        bytes.push_back(length > 0 ? static_cast<std::uint8_t>(digit | 0x80) : digit);
    } while (length > 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::optional<ConnectFields> decodeConnect(const RawPacket& packet) {
    if (packet.type() != PacketType::Connect) return std::nullopt;
    BodyReader reader(packet.body);
    ConnectFields fields;
    fields.protocolName = reader.lengthPrefixed();
    fields.level = reader.byte();
    fields.flags = reader.byte();
    fields.keepAlive = reader.twoBytes();
    fields.clientId = reader.lengthPrefixed();
    // The optional fields carry no tag of their own; the flags alone tell which are present, and
    // they must be read in this order: will, user name, password.
    if (fields.flags & 0x04) {
        fields.willTopic = reader.lengthPrefixed();
        fields.willMessage = reader.lengthPrefixed();
    }
    if (fields.flags & 0x80) fields.userName = reader.lengthPrefixed();
    if (fields.flags & 0x40) fields.password = reader.lengthPrefixed();
    // A field running past the body and bytes left over after the last field are both rejected.
    if (!reader.ok() || reader.left() != 0) return std::nullopt;
    return fields;
}

std::optional<PublishFields> decodePublish(const RawPacket& packet) {
    if (packet.type() != PacketType::Publish) return std::nullopt;
    BodyReader reader(packet.body);
    PublishFields fields;
    // Flags 0x0B, binary 1011, mean a repeated, retained message of QoS 1.
    fields.dup = (packet.flags() & 0x08) != 0;
    fields.qos = static_cast<std::uint8_t>((packet.flags() >> 1) & 0x03);
    fields.retain = (packet.flags() & 0x01) != 0;
    fields.topic = reader.lengthPrefixed();
    if (fields.qos > 0) fields.packetId = reader.twoBytes();
    fields.payload = reader.rest();
    if (!reader.ok()) return std::nullopt;
    return fields;
}

FakeConnection::FakeConnection(FakeBroker& broker, UniqueSocket socket, std::size_t index)
    : broker_(broker), socket_(std::move(socket)), index_(index) {}

std::optional<RawPacket> FakeConnection::takeBufferedPacket() {
    std::size_t length = 0;
    std::size_t headerSize = 1;
    for (std::size_t shift = 0;; shift += 7) {
        // Nothing is removed before the packet is whole, so an incomplete one is simply parsed
        // again from its first byte after more data arrives.
        if (buffer_.size() <= headerSize) return std::nullopt;
        std::uint8_t digit = buffer_[headerSize++];
        length += static_cast<std::size_t>(digit & 0x7F) << shift;
        if ((digit & 0x80) == 0) break;
        // headerSize counts the packet's first byte too, so it is 5 after the fourth length byte;
        // a continuation bit there makes the length invalid.
        if (headerSize > kMaxLengthBytes) {
            malformed_ = true;
            broker_.server_.update(index_,
                                   [](FakeConnectionRecord& record) { record.malformed = true; });
            return std::nullopt;
        }
    }
    if (buffer_.size() < headerSize + length) return std::nullopt;
    auto bodyStart = buffer_.begin() + static_cast<std::ptrdiff_t>(headerSize);
    auto bodyEnd = bodyStart + static_cast<std::ptrdiff_t>(length);
    RawPacket packet{buffer_[0], std::vector<std::uint8_t>(bodyStart, bodyEnd)};
    // Bytes behind this packet stay for the next call, as one receive may bring several packets.
    buffer_.erase(buffer_.begin(), bodyEnd);
    broker_.server_.update(index_,
                           [&](FakeConnectionRecord& record) { record.packets.push_back(packet); });
    return packet;
}

FakeConnection::Fill FakeConnection::fill(Clock::time_point deadline) {
    if (peerClosed_ || !socket_.valid()) return Fill::Closed;
    // The stop socket is polled along with the connection and looked at first, so stopping wins
    // over data that is ready at the same time.
    platform::PollEntry entries[2] = {{broker_.server_.stopSocket(), platform::readable, 0},
                                      {socket_.get(), platform::readable, 0}};
    int ready = pollUntil(entries, deadline);
    // A failed poll ends the wait without setting peerClosed_, since it says nothing about the
    // peer.
    if (ready < 0) return Fill::Closed;
    if (entries[0].revents != 0) return Fill::Stopping;
    if (ready == 0) return Fill::Timeout;
    std::uint8_t chunk[65536];
    const platform::Transfer got = platform::receiveSome(socket_.get(), chunk);
    if (got.bytes > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + got.bytes);
        return Fill::Data;
    }
    // No bytes after all, but no close either: the caller loops and polls again under the same
    // deadline.
    if (platform::wouldBlock(got.error)) return Fill::Data;
    peerClosed_ = true;  // orderly close, or a reset
    broker_.server_.update(index_, [](FakeConnectionRecord& record) { record.peerClosed = true; });
    return Fill::Closed;
}

std::optional<RawPacket> FakeConnection::readPacket(std::chrono::milliseconds timeout) {
    // One deadline covers all the reads, so a packet trickling in piece by piece cannot stretch
    // the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer comes before the socket, so packets already received are still delivered
        // after the peer has closed.
        if (auto packet = takeBufferedPacket()) return packet;
        if (malformed_ || fill(deadline) != Fill::Data) return std::nullopt;
    }
}

bool FakeConnection::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (takeBufferedPacket()) {
        }
        if (malformed_) buffer_.clear();  // nothing more can be framed; only watch for the close
        switch (fill(deadline)) {
        case Fill::Data:
            break;
        case Fill::Closed:
            // False when the wait ended because of a failed poll or a socket closed on this side,
            // not by the peer.
            return peerClosed_;
        case Fill::Timeout:
        case Fill::Stopping:
            return false;
        }
    }
}

bool FakeConnection::send(const std::vector<std::uint8_t>& bytes) {
    return sendAll(socket_.get(), broker_.server_.stopSocket(), bytes);
}

bool FakeConnection::sendConnack(bool sessionPresent, std::uint8_t returnCode) {
    return send(
        encodePacket(0x20, {static_cast<std::uint8_t>(sessionPresent ? 1 : 0), returnCode}));
}

bool FakeConnection::sendPuback(std::uint16_t packetId) {
    return send(encodePacket(0x40, {static_cast<std::uint8_t>(packetId >> 8),
                                    static_cast<std::uint8_t>(packetId & 0xFF)}));
}

bool FakeConnection::sendPingresp() { return send(encodePacket(0xD0, {})); }

bool FakeConnection::acceptConnect(std::chrono::milliseconds timeout) {
    const auto connect = readPacket(timeout);
    if (!connect || connect->type() != PacketType::Connect) return false;
    sendConnack(false, 0);
    return true;
}

bool FakeConnection::acceptAndAcknowledgeFirstPublish(std::chrono::milliseconds timeout) {
    if (!acceptConnect(timeout)) return false;
    const auto publish = readPacket(timeout);
    if (!publish) return false;
    const auto decoded = decodePublish(*publish);
    // A PUBLISH of QoS 0 has no packet identifier to acknowledge, so it gives false.
    return decoded && decoded->packetId && sendPuback(*decoded->packetId);
}

void FakeConnection::close() { socket_.reset(); }

std::string FakeConnection::peerAddress() const {
    sockaddr_in peer{};
    SocketLength length = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
        return "?";
    }
    return text;
}

// The server gets a factory because the connection's constructor is private and open to the broker
// as a friend.
FakeBroker::FakeBroker(Script script)
    : server_(kMqttPort, std::move(script), [this](UniqueSocket socket, std::size_t index) {
          return FakeConnection(*this, std::move(socket), index);
      }) {}

// Stops the server while the broker is still whole, as running connections hold a reference to it.
FakeBroker::~FakeBroker() { stop(); }

void FakeBroker::stop() { server_.stop(); }

std::size_t FakeBroker::acceptedCount() const { return server_.records().size(); }

std::vector<FakeConnectionRecord> FakeBroker::connections() const { return server_.records(); }

std::vector<std::string> FakeBroker::errors() const { return server_.errors(); }

bool FakeBroker::waitUntil(
    const std::function<bool(const std::vector<FakeConnectionRecord>&)>& done,
    std::chrono::milliseconds timeout) const {
    return server_.waitUntil(done, timeout);
}

bool FakeBroker::waitForDropAfterFirstPublish(std::chrono::milliseconds timeout) const {
    // Waits for the script's end, not just for the close, so that the record examined below is
    // complete.
    const bool ended = waitUntil(
        [](const auto& records) { return !records.empty() && records[0].finished; }, timeout);
    if (!ended) return false;
    const auto record = connections().at(0);
    // The close is noticed only by reading, so the script must keep reading until then, as
    // waitForClose does. Exactly two packets are allowed: a DISCONNECT read before the close would
    // be a third.
    return record.peerClosed && record.packets.size() == 2 &&
           record.packets[0].type() == PacketType::Connect &&
           record.packets[1].type() == PacketType::Publish;
}

bool FakeBroker::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&](const auto& records) { return records.size() >= count; }, timeout);
}

bool FakeBroker::waitForPackets(std::size_t index, std::size_t count,
                                std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const auto& records) {
            // The connection may not have been accepted yet, so its index is checked before its
            // record is used.
            return records.size() > index && records[index].packets.size() >= count;
        },
        timeout);
}

}  // namespace testsupport
