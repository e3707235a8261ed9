// Feeds hostile bytes to the packet decoder in pieces and checks that the pieces do not
// change what it decodes, that it never holds more than it was fed, and that what it
// decodes encodes back to the same thing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "check.h"
#include "mqtt/packets.h"

namespace {

using namespace mqtt::packets;

using Result = std::variant<Packet, mqtt::Error>;

// One line per decoded packet or error, comparable across runs.
std::string describe(const Result& result) {
    if (const auto* error = std::get_if<mqtt::Error>(&result)) return "error " + error->text;
    return std::visit(
        [](const auto& packet) -> std::string {
            using T = std::decay_t<decltype(packet)>;
            if constexpr (std::is_same_v<T, Connack>) {
                return "connack " + std::to_string(packet.sessionPresent) + " " +
                       std::to_string(packet.returnCode);
            } else if constexpr (std::is_same_v<T, Publish>) {
                return "publish " + std::to_string(packet.dup) + std::to_string(packet.qos) +
                       std::to_string(packet.retain) + " " + std::to_string(packet.packetId) + " " +
                       std::to_string(packet.topic.size()) + ":" + packet.topic + " " +
                       packet.payload;
            } else if constexpr (std::is_same_v<T, Ack>) {
                return "ack " + std::to_string(static_cast<int>(packet.type)) + " " +
                       std::to_string(packet.packetId);
            } else if constexpr (std::is_same_v<T, Pingresp>) {
                return "pingresp";
            } else {
                static_assert(std::is_same_v<T, Ignored>);
                return "ignored " + std::to_string(static_cast<int>(packet.type));
            }
        },
        std::get<Packet>(result));
}

// Drains the decoder into `decoded`; true once it has reported an error.
bool drain(Decoder& decoder, std::vector<Result>& decoded) {
    while (auto result = decoder.next()) {
        decoded.push_back(std::move(*result));
        if (std::holds_alternative<mqtt::Error>(decoded.back())) return true;
    }
    return false;
}

std::vector<std::string> describeAll(const std::vector<Result>& results) {
    std::vector<std::string> described;
    for (const Result& result : results) described.push_back(describe(result));
    return described;
}

// The one packet that `bytes` holds, described.
std::string decodeAlone(const Bytes& bytes) {
    Decoder decoder;
    decoder.feed(bytes);
    const auto result = decoder.next();
    check(result.has_value(), "an encoded packet decodes whole");
    check(decoder.buffered() == 0, "an encoded packet leaves no bytes behind");
    return describe(*result);
}

void checkEncodesBack(const Result& result) {
    const auto* packet = std::get_if<Packet>(&result);
    if (packet == nullptr) return;
    if (const auto* publish = std::get_if<Publish>(packet)) {
        check(publish->qos <= 2, "a decoded publish has QoS 0 to 2");
        check(decodeAlone(encodePublish(*publish)) == describe(result),
              "a decoded publish encodes back to itself");
    } else if (const auto* ack = std::get_if<Ack>(packet)) {
        const Bytes encoded = encodeAck(ack->type, ack->packetId);
        // encodeAck covers the four acknowledgements of a publish, not SUBACK and UNSUBACK.
        if (!encoded.empty()) {
            check(decodeAlone(encoded) == describe(result),
                  "a decoded acknowledgement encodes back to itself");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    Decoder whole;
    whole.feed(input);
    std::vector<Result> fromWhole;
    drain(whole, fromWhole);

    // Each piece is as long as its first byte says, modulo 8, plus one: the split points
    // come from the input, and every length from 1 to 8 occurs.
    Decoder pieces;
    std::vector<Result> fromPieces;
    std::size_t fed = 0;
    bool failed = false;
    while (fed < input.size() && !failed) {
        const std::size_t length = std::min<std::size_t>(input[fed] % 8 + 1, input.size() - fed);
        pieces.feed(input.subspan(fed, length));
        fed += length;
        check(pieces.buffered() <= fed, "the decoder holds no more than it was fed");
        failed = drain(pieces, fromPieces);
    }
    check(describeAll(fromPieces) == describeAll(fromWhole),
          "splitting the input does not change what is decoded");

    for (const Result& result : fromWhole) checkEncodesBack(result);
    return 0;
}
