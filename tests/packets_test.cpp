// Tests for the MQTT control packet encoders and the incremental decoder.
#include "mqtt/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt::packets {
namespace {

// ---- helpers -------------------------------------------------------------------------------

Bytes b(std::initializer_list<int> values) {
    // Arguments are int so that byte values and character literals can be mixed without casts:
    // b({0x01, 't'}) gives 01 74. The cast keeps only the low eight bits of a value.
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Copies the characters alone, with no length in front and no terminator, so callers write the
// two-byte length themselves. Zero bytes inside the view are kept.
Bytes s(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in order, letting a packet be written as header, length-prefixed strings and
// numbers. Empty parts add nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Turns bytes into text such as "0A FF" so that a failed comparison shows readable packets. No
// bytes give an empty string, which is how a refused encoding appears when it is compared.
std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t byte : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// Gives the numeric value of the type, so a PUBACK reads as "4" in the expected texts.
std::string typeName(Type type) { return std::to_string(static_cast<int>(type)); }

// A readable, comparable form of a decoder result.
std::string describe(const std::variant<Packet, Error>& result) {
    // The error has to be ruled out first, because std::get<Packet> below throws when the variant
    // holds an Error.
    if (const auto* error = std::get_if<Error>(&result)) {
        return "error(" + error->text + ")";
    }
    const Packet& packet = std::get<Packet>(result);
    if (const auto* connack = std::get_if<Connack>(&packet)) {
        return "connack(sp=" + std::to_string(connack->sessionPresent) +
               " rc=" + std::to_string(connack->returnCode) + ")";
    }
    if (const auto* publish = std::get_if<Publish>(&packet)) {
        // Payloads over 64 bytes are shown by size alone, so two long payloads of equal size look
        // the same here. Tests with large payloads must compare the bytes themselves.
        std::string payload = publish->payload.size() <= 64
                                  ? hex(s(publish->payload))
                                  : "<" + std::to_string(publish->payload.size()) + " bytes>";
        return "publish(dup=" + std::to_string(publish->dup) +
               " qos=" + std::to_string(publish->qos) +
               " retain=" + std::to_string(publish->retain) + " topic=" + publish->topic +
               " id=" + std::to_string(publish->packetId) + " payload=[" + payload + "])";
    }
    if (const auto* ack = std::get_if<Ack>(&packet)) {
        std::string text =
            "ack(type=" + typeName(ack->type) + " id=" + std::to_string(ack->packetId);
        // The refusal count appears only when it is not zero, which keeps the expected text of
        // ordinary acknowledgements to type and id.
        if (ack->refused != 0) text += " refused=" + std::to_string(ack->refused);
        return text + ")";
    }
    if (std::holds_alternative<Pingresp>(packet)) {
        return "pingresp";
    }
    // Ignored is the last alternative left. A new kind of Packet needs its own branch above, or
    // std::get throws here.
    return "ignored(type=" + typeName(std::get<Ignored>(packet).type) + ")";
}

// Drains the decoder; stops at the first error since errors repeat forever.
void drain(Decoder& decoder, std::vector<std::string>& out) {
    // An earlier piece may already have ended in an error. Without this return each later feed
    // would add the same error again, and the result would depend on how many pieces there were.
    if (!out.empty() && out.back().starts_with("error(")) {
        return;
    }
    // An empty result means the decoder needs more bytes, so the loop ends there and the caller
    // feeds the next piece.
    while (auto result = decoder.next()) {
        out.push_back(describe(*result));
        if (std::holds_alternative<Error>(*result)) {
            return;
        }
    }
}

// Feeds `stream` in pieces that end at each of `cuts`, draining after every piece.
std::vector<std::string> decodeWithCuts(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    // Cuts are offsets from the start of the stream and must not descend, since to - from is
    // unsigned and would wrap. A cut at 0, or one equal to the cut before it, feeds an empty
    // piece.
    Decoder decoder;
    std::vector<std::string> out;
    std::size_t from = 0;
    auto feedTo = [&](std::size_t to) {
        decoder.feed(std::span(stream.data() + from, to - from));
        from = to;
        drain(decoder, out);
    };
    for (std::size_t cut : cuts) {
        feedTo(cut);
    }
    // Feeds what follows the last cut, so callers need not list the end of the stream. With no
    // cuts this is the only feed.
    feedTo(stream.size());
    return out;
}

std::vector<std::string> decodeWhole(const Bytes& stream) { return decodeWithCuts(stream, {}); }

// Checks that every way of feeding `stream` (whole, byte by byte, every 2-way split) gives
// the same results as `expected`.
void expectAnySplit(const Bytes& stream, const std::vector<std::string>& expected) {
    EXPECT_EQ(decodeWhole(stream), expected) << "whole: " << hex(stream);
    std::vector<std::size_t> everyByte;
    // For a two-byte stream the cuts are 0 and 1: an empty feed, then the first byte, then the
    // last byte from the closing feed in decodeWithCuts.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        everyByte.push_back(i);
    }
    EXPECT_EQ(decodeWithCuts(stream, everyByte), expected) << "byte by byte: " << hex(stream);
    // Both ends are included, so an empty piece before the stream and one after it are tried as
    // well.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(decodeWithCuts(stream, {cut}), expected) << "split at " << cut;
    }
}

// It is 25 characters long. The golden CONNECT bytes below contain that length as 0x19 and count
// it in every remaining length, so a change here means changing them too.
const std::string clientId = "go_mqtt_bed_simulator_812";

// ---- remaining length ----------------------------------------------------------------------

struct LengthCase {
    std::size_t length;
    Bytes encoded;
};

// Values on both sides of each change in encoded size. Each byte carries seven bits, lowest first,
// and its top bit says that another follows: 128 is 80 01, meaning 0 + 1 * 128.
const std::vector<LengthCase> lengthCases = {
    {0, b({0x00})},
    {127, b({0x7F})},
    {128, b({0x80, 0x01})},
    {16'383, b({0xFF, 0x7F})},
    {16'384, b({0x80, 0x80, 0x01})},
    {2'097'151, b({0xFF, 0xFF, 0x7F})},
    {2'097'152, b({0x80, 0x80, 0x80, 0x01})},
    {268'435'455, b({0xFF, 0xFF, 0xFF, 0x7F})},
};

TEST(RemainingLength, EncodesBoundaries) {
    for (const auto& c : lengthCases) {
        // Starting with a byte already in the buffer shows that the length is appended and that
        // what was there stays as it was.
        Bytes out = b({0xAA});
        appendRemainingLength(out, c.length);
        EXPECT_EQ(hex(out), hex(cat({b({0xAA}), c.encoded}))) << c.length;
    }
}

TEST(RemainingLength, RefusesMoreThanFourBytes) {
    Bytes out;
    // One above the limit must add nothing, neither a shortened length nor a fifth byte.
    appendRemainingLength(out, kMaxRemainingLength + 1);
    EXPECT_TRUE(out.empty());
}

// A PUBLISH whose size forces each boundary length, encoded and decoded again.
TEST(RemainingLength, RoundTripsThroughDecoder) {
    for (const auto& c : lengthCases) {
        SCOPED_TRACE(c.length);
        // A PUBLISH needs at least its two-byte topic length, so it cannot have a body of 0.
        // PINGRESP stands in, which also keeps c.length - 5 below from wrapping.
        if (c.length == 0) {
            Decoder decoder(kMaxRemainingLength);
            Bytes ping = cat({b({0xD0}), c.encoded});
            decoder.feed(ping);
            auto result = decoder.next();
            ASSERT_TRUE(result);
            EXPECT_EQ(describe(*result), "pingresp");
            continue;
        }
        if (c.length > 2'097'152) {
            // 256 MiB is impractical here; the decoder must simply wait for the body.
            Decoder decoder(kMaxRemainingLength);
            // Announces 268,435,455 bytes but supplies six: topic "t", packet id 1 and one byte of
            // payload.
            decoder.feed(cat({b({0x32}), c.encoded, b({0x00, 0x01, 't', 0x00, 0x01, 'x'})}));
            EXPECT_FALSE(decoder.next());
            // Asking again without new bytes must give the same answer, so waiting does not
            // disturb the decoder's state.
            EXPECT_FALSE(decoder.next());
            continue;
        }
        Publish publish;
        publish.qos = 1;
        publish.topic = "t";
        publish.packetId = 0x1234;
        // Topic length (2) + topic (1) + packet id (2) + payload == c.length.
        publish.payload.assign(c.length - 5, '\0');
        // The pattern repeats every 251 bytes, which is not a power of two, so blocks lost or
        // swapped at common buffer sizes would show in the comparison.
        for (std::size_t i = 0; i < publish.payload.size(); ++i) {
            publish.payload[i] = static_cast<char>(i * 7 % 251);
        }
        const Bytes wire = encodePublish(publish);
        // One byte for type and flags, then the encoded length, then the body. For 128 that is 1 +
        // 2 + 128 = 131.
        ASSERT_EQ(wire.size(), 1 + c.encoded.size() + c.length);
        EXPECT_EQ(hex(Bytes(wire.begin() + 1,
                            wire.begin() + 1 + static_cast<std::ptrdiff_t>(c.encoded.size()))),
                  hex(c.encoded));

        Decoder decoder(kMaxRemainingLength);
        // Feed in uneven chunks so the body arrives across many calls.
        std::size_t at = 0;
        // Chunks grow as 1, 4, 13, 40 and so on. The first holds only the type byte, and the
        // growth lets the case of 2,097,152 bytes finish in 14 feeds.
        std::size_t chunk = 1;
        std::optional<std::variant<Packet, Error>> result;
        while (at < wire.size()) {
            // Checked before every feed, so no packet may appear while even one byte is still to
            // come.
            ASSERT_FALSE(decoder.next());
            const std::size_t n = std::min(chunk, wire.size() - at);
            decoder.feed(std::span(wire.data() + at, n));
            at += n;
            chunk = chunk * 3 + 1;
        }
        result = decoder.next();
        ASSERT_TRUE(result);
        // The assertions on these pointers end the test before a wrong alternative is
        // dereferenced.
        const auto* packet = std::get_if<Packet>(&*result);
        ASSERT_TRUE(packet);
        const auto* decoded = std::get_if<Publish>(packet);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->qos, 1);
        EXPECT_EQ(decoded->topic, "t");
        EXPECT_EQ(decoded->packetId, 0x1234);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two payloads of up to 2
        // MiB.
        EXPECT_TRUE(decoded->payload == publish.payload);
        EXPECT_FALSE(decoder.next());
    }
}

// ---- CONNECT -------------------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    ConnectFields fields;
    Bytes expected;
};

// Fixes clean session and a keep-alive of 60 seconds, seen on the wire as flag 0x02 and as 00 3C.
// An empty user or password means that the field is absent.
ConnectFields connectFields(int level, std::string user, std::string password) {
    ConnectFields fields;
    fields.protocolLevel = level;
    fields.clientId = clientId;
    fields.cleanSession = true;
    fields.keepAliveSeconds = 60;
    fields.userName = std::move(user);
    fields.password = std::move(password);
    return fields;
}

TEST(EncodeConnect, GoldenBytes) {
    // The protocol name depends on the level: level 4 is sent as "MQTT" and level 3 as "MQIsdp",
    // each behind its two-byte length and followed by the level byte.
    const Bytes mqtt = cat({b({0x00, 0x04}), s("MQTT"), b({0x04})});
    const Bytes mqisdp = cat({b({0x00, 0x06}), s("MQIsdp"), b({0x03})});
    const Bytes keepAlive = b({0x00, 0x3C});
    const Bytes id = cat({b({0x00, 0x19}), s(clientId)});
    const Bytes user = cat({b({0x00, 0x04}), s("user")});
    const Bytes pass = cat({b({0x00, 0x06}), s("p@ss:w")});

    // In the flags byte 0x02 is clean session, 0x80 user name and 0x40 password, hence 0x02, 0x82
    // and 0xC2. The first remaining length is 7 + 1 + 2 + 27 = 37 = 0x25; the user adds 6 and the
    // password 8. A password without a user is left out together with its flag, giving the same
    // bytes as no user.
    const std::vector<ConnectCase> cases = {
        {"level 4, no user", connectFields(4, "", ""),
         cat({b({0x10, 0x25}), mqtt, b({0x02}), keepAlive, id})},
        {"level 4, user only", connectFields(4, "user", ""),
         cat({b({0x10, 0x2B}), mqtt, b({0x82}), keepAlive, id, user})},
        {"level 4, user and password", connectFields(4, "user", "p@ss:w"),
         cat({b({0x10, 0x33}), mqtt, b({0xC2}), keepAlive, id, user, pass})},
        {"level 4, password without user", connectFields(4, "", "p@ss:w"),
         cat({b({0x10, 0x25}), mqtt, b({0x02}), keepAlive, id})},
        {"level 3, no user", connectFields(3, "", ""),
         cat({b({0x10, 0x27}), mqisdp, b({0x02}), keepAlive, id})},
        {"level 3, user only", connectFields(3, "user", ""),
         cat({b({0x10, 0x2D}), mqisdp, b({0x82}), keepAlive, id, user})},
        {"level 3, user and password", connectFields(3, "user", "p@ss:w"),
         cat({b({0x10, 0x35}), mqisdp, b({0xC2}), keepAlive, id, user, pass})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(encodeConnect(c.fields)), hex(c.expected)) << c.name;
    }
}

TEST(EncodeConnect, OtherFields) {
    // With clean session off the flags are 0, and 0x1234 shows that the keep-alive goes high byte
    // first. An empty client id is still sent, as the length 00 00, making the body 12 bytes.
    ConnectFields fields = connectFields(4, "", "");
    fields.cleanSession = false;
    fields.keepAliveSeconds = 0x1234;
    fields.clientId = "";
    EXPECT_EQ(hex(encodeConnect(fields)), hex(cat({b({0x10, 0x0C, 0x00, 0x04}), s("MQTT"),
                                                   b({0x04, 0x00, 0x12, 0x34, 0x00, 0x00})})));
}

TEST(EncodeConnect, LongClientIdIsNeitherShortenedNorRefused) {
    ConnectFields fields = connectFields(3, "", "");
    fields.clientId = std::string(300, 'x');
    const Bytes wire = encodeConnect(fields);
    // 2 + 6 + 1 + 1 + 2 + 2 + 300 = 314 = 0xBA 0x02
    ASSERT_EQ(wire.size(), 1 + 2 + 314u);
    EXPECT_EQ(hex(Bytes(wire.begin(), wire.begin() + 3)), "10 BA 02");
    // The client id length sits at offset 15: 3 header bytes, 8 for the protocol name with its
    // length, 1 for the level, 1 for the flags and 2 for the keep-alive. 300 is 0x012C.
    EXPECT_EQ(hex(Bytes(wire.begin() + 15, wire.begin() + 17)), "01 2C");
}

TEST(EncodeConnect, FieldTooLongGivesNoBytes) {
    ConnectFields fields = connectFields(4, "", "");
    // A string's length travels in two bytes, so 65,535 is the longest that can be sent. One more
    // makes the encoder return nothing at all, not a cut-off packet.
    fields.clientId = std::string(65'536, 'x');
    EXPECT_TRUE(encodeConnect(fields).empty());
    fields.clientId = std::string(65'535, 'x');
    // The body of 65,547 bytes is above 16,383, so its remaining length takes three bytes. The 10
    // is everything before the client id, and the 2 is the id's own length.
    EXPECT_EQ(encodeConnect(fields).size(), 1 + 3 + 10 + 2 + 65'535u);
}

// ---- PUBLISH and the small packets ---------------------------------------------------------

struct PublishCase {
    const char* name;
    Publish publish;
    Bytes expected;
};

// Accepts an id at every QoS, which lets the tests show that the encoder leaves it out at QoS 0.
Publish makePublish(bool dup, std::uint8_t qos, bool retain, std::string topic, std::uint16_t id,
                    std::string payload) {
    Publish p;
    p.dup = dup;
    p.qos = qos;
    p.retain = retain;
    p.topic = std::move(topic);
    p.packetId = id;
    p.payload = std::move(payload);
    return p;
}

TEST(EncodePublish, GoldenBytes) {
    const Bytes topic = cat({b({0x00, 0x0A}), s("bed/sensor")});
    const std::string json = "{\"mode\":1}";
    // The first byte is 0x30 plus 0x08 for dup, the QoS times two, and 0x01 for retain, so QoS 1
    // with dup is 0x3A and QoS 2 with retain is 0x35. For the first case 0x18 = 24 is 12 for the
    // topic, 2 for the id and 10 for the JSON; at QoS 0 the id is missing, so 22. The binary
    // payload is built with an explicit length because it begins with a zero byte.
    const std::vector<PublishCase> cases = {
        {"qos 1 (0x32)", makePublish(false, 1, false, "bed/sensor", 0x0102, json),
         cat({b({0x32, 0x18}), topic, b({0x01, 0x02}), s(json)})},
        {"qos 1 dup (0x3A)", makePublish(true, 1, false, "bed/sensor", 0xFFFF, json),
         cat({b({0x3A, 0x18}), topic, b({0xFF, 0xFF}), s(json)})},
        {"qos 0, id not sent", makePublish(false, 0, false, "bed/sensor", 77, json),
         cat({b({0x30, 0x16}), topic, s(json)})},
        {"qos 2 retain", makePublish(false, 2, true, "bed/sensor", 1, ""),
         cat({b({0x35, 0x0E}), topic, b({0x00, 0x01})})},
        {"binary payload unchanged", makePublish(false, 0, true, "", 0, std::string("\0\xff\n", 3)),
         b({0x31, 0x05, 0x00, 0x00, 0x00, 0xFF, 0x0A})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(encodePublish(c.publish)), hex(c.expected)) << c.name;
    }
}

TEST(EncodePublish, RefusesWhatCannotBeCarried) {
    EXPECT_TRUE(topicFits(std::string(65'535, 't')));
    EXPECT_FALSE(topicFits(std::string(65'536, 't')));
    EXPECT_TRUE(
        encodePublish(makePublish(false, 1, false, std::string(65'536, 't'), 1, "x")).empty());
    // QoS has two bits in the header, so 3 could be written, but MQTT reserves it and the encoder
    // returns nothing.
    EXPECT_TRUE(encodePublish(makePublish(false, 3, false, "t", 1, "x")).empty());
    const Bytes longest =
        encodePublish(makePublish(false, 0, false, std::string(65'535, 't'), 0, ""));
    // Type byte, three bytes of remaining length for 65,537, two bytes of topic length, then the
    // topic. No payload or id follows.
    EXPECT_EQ(longest.size(), 1 + 3 + 2 + 65'535u);
}

TEST(EncodeSmallPackets, GoldenBytes) {
    // Holds the encoded bytes and not the arguments, because the cases call different encoders
    // with different parameters.
    struct Case {
        const char* name;
        Bytes actual;
        Bytes expected;
    };
    // PUBREL and SUBSCRIBE begin with 0x62 and 0x82 because MQTT fixes their low four bits at 2.
    // The SUBSCRIBE body is 2 for the id plus 2 * (2 + 3 + 1) for the filters = 14 = 0x0E, with
    // the requested QoS repeated after each filter. Empty expected bytes mean that the encoder
    // refuses the input.
    const std::vector<Case> cases = {
        {"puback", encodeAck(Type::Puback, 0x0102), b({0x40, 0x02, 0x01, 0x02})},
        {"pubrec", encodeAck(Type::Pubrec, 0xFFFF), b({0x50, 0x02, 0xFF, 0xFF})},
        {"pubrel", encodeAck(Type::Pubrel, 1), b({0x62, 0x02, 0x00, 0x01})},
        {"pubcomp", encodeAck(Type::Pubcomp, 0x8000), b({0x70, 0x02, 0x80, 0x00})},
        {"not an ack", encodeAck(Type::Connect, 1), b({})},
        {"pingreq", encodePingreq(), b({0xC0, 0x00})},
        {"disconnect", encodeDisconnect(), b({0xE0, 0x00})},
        {"subscribe", encodeSubscribe(0x0102, std::vector<std::string>{"a/b", "c/+"}, 1),
         b({0x82, 0x0E, 0x01, 0x02, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x00, 0x03, 'c', '/', '+',
            0x01})},
        {"subscribe without a filter", encodeSubscribe(1, {}, 1), b({})},
        {"subscribe to an empty filter", encodeSubscribe(1, std::vector<std::string>{""}, 1),
         b({})},
        {"subscribe at QoS 3", encodeSubscribe(1, std::vector<std::string>{"a"}, 3), b({})},
        {"subscribe to a filter over 65535 bytes",
         encodeSubscribe(1, std::vector<std::string>{std::string(65'536, 'x')}, 0), b({})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.actual), hex(c.expected)) << c.name;
    }
}

TEST(EncodePublish, DecodesBackToTheSameMessage) {
    for (std::uint8_t qos = 0; qos <= 2; ++qos) {
        // Dup is set only at QoS 2 and retain only at QoS 1, so each flag is seen both on and off
        // over the three rounds.
        const Publish p = makePublish(qos == 2, qos, qos == 1, "a/b", 42, "payload");
        Decoder decoder;
        // The encoded bytes are a temporary that is gone before next() runs, so this relies on
        // feed() keeping its own copy.
        decoder.feed(encodePublish(p));
        auto result = decoder.next();
        ASSERT_TRUE(result);
        // The id does not travel at QoS 0, so the decoded message has 0 there and not the 42 that
        // was given to the encoder.
        const auto id = static_cast<std::uint16_t>(qos > 0 ? 42 : 0);
        const Publish expected = makePublish(qos == 2, qos, qos == 1, "a/b", id, "payload");
        EXPECT_EQ(describe(*result), describe(Packet{expected}));
    }
}

// ---- decoding ------------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    Bytes stream;
    // Texts in the form describe() produces, one for each result in stream order. An error can
    // only be the last, as decoding stops there.
    std::vector<std::string> expected;
};

// Must match the PUBLISH text in describe() character for character. The payload is given as hex,
// "68 69" for "hi", so this suits payloads of up to 64 bytes.
std::string publishText(int dup, int qos, int retain, std::string topic, int id,
                        std::string payloadHex) {
    return "publish(dup=" + std::to_string(dup) + " qos=" + std::to_string(qos) +
           " retain=" + std::to_string(retain) + " topic=" + topic + " id=" + std::to_string(id) +
           " payload=[" + payloadHex + "])";
}

// These also fix what the decoder tolerates. Only the lowest bit of the CONNACK flags counts, so
// 0xFE reads as no session present. Bytes beyond the needed ones are skipped, but still belong to
// the packet. Each 0x80 in a SUBACK counts as one refusal. A length of 80 00 means 0 although one
// byte would do.
const std::vector<DecodeCase> wellFormedCases = {
    {"connack accepted", b({0x20, 0x02, 0x00, 0x00}), {"connack(sp=0 rc=0)"}},
    {"connack session present, refused", b({0x20, 0x02, 0x01, 0x05}), {"connack(sp=1 rc=5)"}},
    {"connack other ack flag bits ignored", b({0x20, 0x02, 0xFE, 0x00}), {"connack(sp=0 rc=0)"}},
    {"connack extra bytes skipped",
     b({0x20, 0x04, 0x01, 0xFF, 0xAA, 0xBB}),
     {"connack(sp=1 rc=255)"}},
    {"connack header flags not examined", b({0x2F, 0x02, 0x00, 0x06}), {"connack(sp=0 rc=6)"}},
    {"publish qos 0",
     cat({b({0x30, 0x05, 0x00, 0x01}), s("t"), s("hi")}),
     {publishText(0, 0, 0, "t", 0, "68 69")}},
    {"publish qos 0 empty payload",
     cat({b({0x30, 0x03, 0x00, 0x01}), s("t")}),
     {publishText(0, 0, 0, "t", 0, "")}},
    {"publish qos 0 empty topic and payload",
     b({0x30, 0x02, 0x00, 0x00}),
     {publishText(0, 0, 0, "", 0, "")}},
    {"publish qos 1 (0x32)",
     cat({b({0x32, 0x07, 0x00, 0x01}), s("t"), b({0x12, 0x34}), s("hi")}),
     {publishText(0, 1, 0, "t", 0x1234, "68 69")}},
    {"publish qos 1 dup (0x3A)",
     cat({b({0x3A, 0x07, 0x00, 0x01}), s("t"), b({0x00, 0x01}), s("hi")}),
     {publishText(1, 1, 0, "t", 1, "68 69")}},
    {"publish qos 2 retain",
     cat({b({0x35, 0x05, 0x00, 0x01}), s("t"), b({0xFF, 0xFF})}),
     {publishText(0, 2, 1, "t", 0xFFFF, "")}},
    {"publish qos 2 dup",
     cat({b({0x3C, 0x06, 0x00, 0x01}), s("t"), b({0x00, 0x09, 0x00})}),
     {publishText(1, 2, 0, "t", 9, "00")}},
    {"publish qos 0 dup retain",
     cat({b({0x39, 0x04, 0x00, 0x01}), s("t"), b({0xFF})}),
     {publishText(1, 0, 1, "t", 0, "FF")}},
    {"puback", b({0x40, 0x02, 0x00, 0x07}), {"ack(type=4 id=7)"}},
    {"pubrec", b({0x50, 0x02, 0x01, 0x00}), {"ack(type=5 id=256)"}},
    {"pubrel", b({0x62, 0x02, 0xFF, 0xFE}), {"ack(type=6 id=65534)"}},
    {"pubcomp", b({0x70, 0x02, 0x00, 0x01}), {"ack(type=7 id=1)"}},
    {"suback granted", b({0x90, 0x04, 0x00, 0x03, 0x01, 0x00}), {"ack(type=9 id=3)"}},
    {"suback refusals counted",
     b({0x90, 0x05, 0x00, 0x03, 0x80, 0x01, 0x80}),
     {"ack(type=9 id=3 refused=2)"}},
    {"unsuback", b({0xB0, 0x02, 0x00, 0x02}), {"ack(type=11 id=2)"}},
    {"pingresp", b({0xD0, 0x00}), {"pingresp"}},
    {"pingresp body skipped", b({0xD0, 0x02, 0xAA, 0xBB}), {"pingresp"}},
    {"connect ignored",
     cat({b({0x10, 0x0C, 0x00, 0x04}), s("MQTT"), b({4, 2, 0, 60, 0, 0})}),
     {"ignored(type=1)"}},
    {"subscribe ignored", b({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x01}), {"ignored(type=8)"}},
    {"unsubscribe ignored", b({0xA2, 0x05, 0x00, 0x01, 0x00, 0x01, 't'}), {"ignored(type=10)"}},
    {"pingreq ignored", b({0xC0, 0x00}), {"ignored(type=12)"}},
    {"disconnect ignored", b({0xE0, 0x00}), {"ignored(type=14)"}},
    {"ignored body not decoded", b({0x10, 0x01, 0xFF}), {"ignored(type=1)"}},
    {"non-minimal remaining length accepted", b({0xD0, 0x80, 0x00}), {"pingresp"}},
};

TEST(Decoder, WellFormedPacketsInAnySplit) {
    for (const auto& c : wellFormedCases) {
        SCOPED_TRACE(c.name);
        expectAnySplit(c.stream, c.expected);
    }
}

// An unsupported type is an error from its first byte, so some of these streams have no length at
// all. A PUBLISH fails when its body cannot hold the topic length, the topic and, above QoS 0, the
// id: with QoS 1 and topic "t" that is 5 bytes, so a body of 3 is too short. The last case has a
// valid PINGRESP after the error, which must not be reported.
const std::vector<DecodeCase> malformedCases = {
    {"type 0", b({0x00, 0x00}), {"error(unsupported packet type 0x0)"}},
    {"type 0 with flags", b({0x0F}), {"error(unsupported packet type 0x0)"}},
    {"type 15", b({0xF0, 0x00}), {"error(unsupported packet type 0xf)"}},
    {"type 15 with flags and a long body",
     b({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
     {"error(unsupported packet type 0xf)"}},
    {"type 0 after a good packet",
     b({0xD0, 0x00, 0x00}),
     {"pingresp", "error(unsupported packet type 0x0)"}},
    {"remaining length of five bytes",
     b({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
     {"error(malformed remaining length)"}},
    {"remaining length 0x80 x4",
     b({0xD0, 0x80, 0x80, 0x80, 0x80, 0x00}),
     {"error(malformed remaining length)"}},
    {"connack empty body", b({0x20, 0x00}), {"error(unexpected EOF)"}},
    {"connack one-byte body", b({0x20, 0x01, 0x00}), {"error(unexpected EOF)"}},
    {"publish empty body", b({0x30, 0x00}), {"error(error unpacking publish, payload length < 0)"}},
    {"publish half a topic length",
     b({0x30, 0x01, 0x00}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish topic longer than body",
     b({0x30, 0x03, 0x00, 0x02, 't'}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish topic length 0xFFFF",
     b({0x30, 0x03, 0xFF, 0xFF, 't'}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish qos 1 without packet id",
     b({0x32, 0x03, 0x00, 0x01, 't'}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish qos 2 half a packet id",
     b({0x34, 0x04, 0x00, 0x01, 't', 0x00}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish qos 1 dup too short",
     b({0x3A, 0x02, 0x00, 0x01}),
     {"error(error unpacking publish, payload length < 0)"}},
    {"publish qos 3",
     b({0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}),
     {"error(malformed publish: QoS 3)"}},
    {"puback empty", b({0x40, 0x00}), {"error(unexpected EOF)"}},
    {"pubrec one byte", b({0x50, 0x01, 0x00}), {"error(unexpected EOF)"}},
    {"pubrel one byte", b({0x62, 0x01, 0x00}), {"error(unexpected EOF)"}},
    {"pubcomp empty", b({0x70, 0x00}), {"error(unexpected EOF)"}},
    {"suback one byte", b({0x90, 0x01, 0x00}), {"error(unexpected EOF)"}},
    {"unsuback empty", b({0xB0, 0x00}), {"error(unexpected EOF)"}},
    {"error stops decoding", b({0x20, 0x00, 0xD0, 0x00}), {"error(unexpected EOF)"}},
};

TEST(Decoder, MalformedPacketsInAnySplit) {
    for (const auto& c : malformedCases) {
        SCOPED_TRACE(c.name);
        expectAnySplit(c.stream, c.expected);
    }
}

TEST(Decoder, ErrorIsSticky) {
    for (const auto& c : malformedCases) {
        SCOPED_TRACE(c.name);
        Decoder decoder;
        decoder.feed(c.stream);
        std::optional<std::variant<Packet, Error>> result;
        // Passes over good packets ahead of the error, as in the case with a PINGRESP first. The
        // loop also ends when no result is left, which the assertion after it catches.
        while ((result = decoder.next()) && std::holds_alternative<Packet>(*result)) {
        }
        ASSERT_TRUE(result);
        const std::string first = describe(*result);
        // A complete PINGRESP and CONNACK: neither may be decoded once the decoder has failed.
        decoder.feed(b({0xD0, 0x00, 0x20, 0x02, 0x00, 0x00}));
        for (int i = 0; i < 3; ++i) {
            auto again = decoder.next();
            ASSERT_TRUE(again);
            EXPECT_EQ(describe(*again), first);
        }
    }
}

TEST(Decoder, UnsupportedTypeReportedOnFirstByte) {
    // Types 0 and 15 with several low four bits, to show that those bits do not affect the
    // refusal. Only one byte is fed, so the decoder cannot wait for a length.
    for (int first : {0x00, 0x01, 0x0F, 0xF0, 0xF2, 0xFF}) {
        Decoder decoder;
        decoder.feed(b({first}));
        auto result = decoder.next();
        ASSERT_TRUE(result) << first;
        EXPECT_EQ(describe(*result), first < 0x10 ? "error(unsupported packet type 0x0)"
                                                  : "error(unsupported packet type 0xf)");
    }
}

TEST(Decoder, FiveByteLengthReportedWithoutWaitingForMore) {
    Decoder decoder;
    // After three length bytes with the top bit set, a fourth could still end the length, so the
    // decoder waits. When the fourth has the bit set too, a fifth would be needed, and the error
    // comes at once.
    decoder.feed(b({0x32, 0x80, 0x80, 0x80}));
    EXPECT_FALSE(decoder.next());
    decoder.feed(b({0x80}));
    auto result = decoder.next();
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), "error(malformed remaining length)");
}

// Ten packets in 52 bytes, the longest being the QoS 1 PUBLISH of 13. The last CONNACK has a spare
// byte in its body, so it is complete only after a byte that adds nothing to its meaning. Other
// tests depend on these sizes and on the order.
Bytes severalPackets() {
    return cat({
        b({0x20, 0x02, 0x01, 0x00}),                                               // CONNACK
        cat({b({0x32, 0x0B, 0x00, 0x03}), s("a/b"), b({0x00, 0x05}), s("xyzw")}),  // QoS 1
        b({0x40, 0x02, 0x00, 0x05}),                                               // PUBACK
        b({0xD0, 0x00}),                                                           // PINGRESP
        cat({b({0x3C, 0x06, 0x00, 0x01}), s("q"), b({0x00, 0x06, 0x00})}),         // QoS 2 DUP
        b({0x30, 0x03, 0x00, 0x01, 'z'}),                                          // QoS 0
        b({0x62, 0x02, 0x00, 0x06}),                                               // PUBREL
        b({0x90, 0x03, 0x00, 0x08, 0x00}),                                         // SUBACK
        b({0xE0, 0x00}),                                                           // DISCONNECT
        b({0x20, 0x03, 0x00, 0x00, 0x00}),                                         // 2nd CONNACK
    });
}

// One text for each packet of severalPackets(), in the same order; the two must be changed
// together.
const std::vector<std::string> severalExpected = {
    "connack(sp=1 rc=0)",
    publishText(0, 1, 0, "a/b", 5, "78 79 7A 77"),
    "ack(type=4 id=5)",
    "pingresp",
    publishText(1, 2, 0, "q", 6, "00"),
    publishText(0, 0, 0, "z", 0, ""),
    "ack(type=6 id=6)",
    "ack(type=9 id=8)",
    "ignored(type=14)",
    "connack(sp=0 rc=0)",
};

TEST(Decoder, StreamOfSeveralPacketsInAnySplit) {
    expectAnySplit(severalPackets(), severalExpected);
}

TEST(Decoder, StreamOfSeveralPacketsInEveryThreeWaySplit) {
    const Bytes stream = severalPackets();
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        // Starting at i keeps the cuts in order, as decodeWithCuts needs, and includes an empty
        // middle piece. The 52 bytes give 1,431 pairs, and ASSERT stops at the first that fails.
        for (std::size_t j = i; j <= stream.size(); ++j) {
            ASSERT_EQ(decodeWithCuts(stream, {i, j}), severalExpected) << i << "," << j;
        }
    }
}

TEST(Decoder, StreamFollowedByErrorInAnySplit) {
    std::vector<std::string> expected = severalExpected;
    expected.push_back("error(unsupported packet type 0xf)");
    // The error is followed by a valid PINGRESP, which must be missing from the results in every
    // split.
    expectAnySplit(cat({severalPackets(), b({0xF0, 0x00}), b({0xD0, 0x00})}), expected);
}

TEST(Decoder, StreamStoppedMidPacketWaits) {
    const Bytes stream = severalPackets();
    // The full length is left out, so the first part always lacks at least the final byte and at
    // least one packet stays incomplete.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Decoder decoder;
        decoder.feed(std::span(stream.data(), cut));
        std::size_t count = 0;
        while (auto result = decoder.next()) {
            // Guards the index on the next line: a decoder that gave too many packets would
            // otherwise read past the expected texts.
            ASSERT_LT(count, severalExpected.size());
            EXPECT_EQ(describe(*result), severalExpected[count]);
            ++count;
        }
        EXPECT_LT(count, severalExpected.size());
        EXPECT_FALSE(decoder.next());
        EXPECT_FALSE(decoder.next());
        // The count carries on from the first part, so a packet lost or given twice at the cut
        // shifts every later comparison or changes the total.
        decoder.feed(std::span(stream.data() + cut, stream.size() - cut));
        while (auto result = decoder.next()) {
            ASSERT_LT(count, severalExpected.size());
            EXPECT_EQ(describe(*result), severalExpected[count]);
            ++count;
        }
        EXPECT_EQ(count, severalExpected.size());
    }
}

TEST(Decoder, EmptyDecoderAndEmptyFeed) {
    Decoder decoder;
    EXPECT_FALSE(decoder.next());
    // Empty feeds are tried before any byte has come and again between the two bytes of one
    // header. Neither may yield a packet or lose the type byte already held.
    decoder.feed({});
    EXPECT_FALSE(decoder.next());
    decoder.feed(b({0xD0}));
    decoder.feed({});
    EXPECT_FALSE(decoder.next());
    decoder.feed(b({0x00}));
    auto result = decoder.next();
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), "pingresp");
    EXPECT_FALSE(decoder.next());
}

// A long-lived decoder fed many packets with a partial one left over at every feed.
TEST(Decoder, LongRunWithLeftovers) {
    const Bytes stream = severalPackets();
    Bytes big;
    // The stream becomes 104,000 bytes. Since 7 and 52 have no common factor, the feed boundaries
    // move through every offset of the repeated stream.
    const int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        big.insert(big.end(), stream.begin(), stream.end());
    }
    Decoder decoder;
    std::size_t count = 0;
    for (std::size_t at = 0; at < big.size(); at += 7) {
        // The last piece is shorter: 14,857 feeds of 7 bytes leave one byte over, and the minimum
        // keeps the span inside the buffer.
        decoder.feed(std::span(big.data() + at, std::min<std::size_t>(7, big.size() - at)));
        while (auto result = decoder.next()) {
            // The expected texts repeat with every round, so packet 10 is compared with the first
            // text again.
            ASSERT_EQ(describe(*result), severalExpected[count % severalExpected.size()]);
            ++count;
        }
        // The consumed prefix is dropped: what is held is less than one feed plus the
        // longest packet of the stream.
        ASSERT_LE(decoder.buffered(), 7u + 13u);
    }
    EXPECT_EQ(count, severalExpected.size() * rounds);
    EXPECT_EQ(decoder.buffered(), 0u);
}

// Everything a decoder yields for a stream fed in the given pieces, up to its first error.
std::vector<std::string> decodeInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    // Unlike decodeWithCuts, this feeds nothing after the last cut, so callers must end the list
    // with the stream's size.
    Decoder decoder;
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        decoder.feed(std::span(stream.data() + from, to - from));
        from = to;
        while (auto result = decoder.next()) {
            out.push_back(describe(*result));
            if (std::holds_alternative<Error>(*result)) return out;
        }
    }
    return out;
}

// Random streams, most of them malformed somewhere, decode to the same packets and the same
// error however they are split.
TEST(Decoder, RandomStreamsDecodeAlikeInAnySplit) {
    // A fixed start value gives the same streams in each execution, so the run number in a failure
    // message is enough to find the stream again.
    std::uint32_t lcgState = 12345;
    auto random = [&lcgState]() {
        // Unsigned arithmetic wraps at 32 bits by definition, which the generator needs. The byte
        // comes from bits 16 to 23 because the lowest bits of such a generator repeat after short
        // periods.
        lcgState = lcgState * 1'103'515'245u + 12'345u;
        return static_cast<std::uint8_t>(lcgState >> 16);
    };
    for (int run = 0; run < 2000; ++run) {
        // Valid packets with random bytes between them.
        Bytes stream;
        for (int piece = 0; piece < 4; ++piece) {
            // Pieces 0 and 2 are the valid packets; pieces 1 and 3 are 0 to 5 bytes, created as
            // zeros and filled with random values once they are in the stream.
            const Bytes valid = piece % 2 == 0 ? severalPackets() : Bytes(random() % 6);
            stream.insert(stream.end(), valid.begin(), valid.end());
            if (piece % 2 == 1) {
                for (std::size_t k = stream.size() - valid.size(); k < stream.size(); ++k) {
                    stream[k] = random();
                }
            }
        }
        // The result of a single feed is the reference. The content of a random stream has no
        // expected text of its own; only agreement between the splits is checked.
        const auto whole = decodeInPieces(stream, {stream.size()});
        std::vector<std::size_t> cuts;
        // The first cut is at 0 to 4 and each later one is 1 to 9 bytes further on, so the cuts
        // rise strictly and stay below the end.
        for (std::size_t at = random() % 5u; at < stream.size(); at += 1u + random() % 9u) {
            cuts.push_back(at);
        }
        // Without this the bytes after the last random cut would not be fed, and the comparison
        // with the whole stream could fail.
        cuts.push_back(stream.size());
        ASSERT_EQ(decodeInPieces(stream, cuts), whole) << "run " << run;
    }
}

TEST(Decoder, RefusesAPacketAnnouncedOverItsLimitBeforeBufferingIt) {
    Decoder decoder(100);
    // A PUBLISH announcing 101 bytes: refused from its header alone, nothing kept.
    decoder.feed(b({0x30, 0x65, 0x00}));
    auto result = decoder.next();
    ASSERT_TRUE(result);
    const auto* error = std::get_if<Error>(&*result);
    ASSERT_NE(error, nullptr);
    // The kind lets code recognise this error without reading its text, which carries both sizes.
    EXPECT_EQ(error->kind, ErrorKind::PacketTooLarge);
    EXPECT_EQ(error->text, "packet of 101 bytes exceeds the limit of 100 bytes");
    EXPECT_EQ(decoder.capacity(), 0u);

    // At the limit it is a packet like any other.
    Decoder atLimit(100);
    Bytes publish = b({0x30, 0x64, 0x00, 0x01, 't'});
    // The limit applies to the remaining length and not to the whole packet: two header bytes and
    // a body of 100 make 102 bytes, and that is accepted.
    publish.resize(2 + 100, 'x');
    atLimit.feed(publish);
    result = atLimit.next();
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<Packet>(*result));
}

TEST(Decoder, GivesItsBufferBackOnceDrained) {
    Decoder decoder;
    const Bytes stream = severalPackets();
    // Leaves out only the final byte, so nine packets can be decoded and four bytes of the last
    // CONNACK remain.
    decoder.feed(std::span(stream.data(), stream.size() - 1));
    while (decoder.next()) {
    }
    EXPECT_GT(decoder.capacity(), 0u);  // holds the partial last packet
    decoder.feed(std::span(stream.data() + stream.size() - 1, 1));
    while (decoder.next()) {
    }
    EXPECT_EQ(decoder.buffered(), 0u);
    // Capacity and not just size must be 0: the memory itself is released, so an idle decoder
    // holds none.
    EXPECT_EQ(decoder.capacity(), 0u);
}

// The decoder reads its input where it lies: split in two anywhere, the stream decodes alike,
// and the decoder holds at most the start of the one packet the first part leaves incomplete.
TEST(Decoder, ReadsInPlaceAndHoldsOnlyAPacketNotYetComplete) {
    const Bytes stream = severalPackets();
    // Where each packet ends in the stream.
    std::vector<std::size_t> ends;
    {
        // A separate decoder finds the boundaries. This form of next() moves the span past the
        // bytes it has read, so the stream size less what remains is the end of the packet: 4, 17,
        // 21 and so on up to 52.
        Decoder lengths;
        std::span<const std::uint8_t> rest(stream);
        while (lengths.next(rest)) ends.push_back(stream.size() - rest.size());
    }
    ASSERT_EQ(ends.size(), severalExpected.size());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Decoder decoder;
        std::vector<std::string> decoded;
        std::span<const std::uint8_t> first(stream.data(), cut);
        while (auto packet = decoder.next(first)) decoded.push_back(describe(*packet));
        // The start of an incomplete packet is taken from the span as well, so the caller has
        // nothing left to keep or pass again.
        EXPECT_TRUE(first.empty());
        std::size_t wholeBefore = 0;
        for (const std::size_t end : ends) {
            // Ends rise, so the last match is the nearest boundary at or before the cut. For a cut
            // at 20 that is 17, and three bytes must be held.
            if (end <= cut) wholeBefore = end;
        }
        EXPECT_EQ(decoder.buffered(), cut - wholeBefore);
        // When the cut falls on a boundary nothing needs keeping, and the decoder must have no
        // buffer at all, which shows that whole packets were not copied into one that stayed.
        if (cut == wholeBefore) {
            EXPECT_EQ(decoder.capacity(), 0u);
        }
        // The second part first completes the held packet, if there is one, and then gives the
        // others. With the cut at the end of the stream it is empty and adds nothing.
        std::span<const std::uint8_t> second(stream.data() + cut, stream.size() - cut);
        while (auto packet = decoder.next(second)) decoded.push_back(describe(*packet));
        EXPECT_EQ(decoded, severalExpected);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

}  // namespace
}  // namespace mqtt::packets
