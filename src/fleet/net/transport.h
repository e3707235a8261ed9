// The bytes of one connection, over plain TCP or over TLS. The connection waits for its
// socket's readiness and calls the transport, which never blocks: each call moves what it can
// and says what it waits for next. Nothing above this asks which transport it has.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mqtt/types.h"

namespace fleet {

// What a transport waits for before the call can go on.
enum class Readiness : std::uint8_t { Read, Write };

// A failure below MQTT: the socket's own (its system error), or the transport's, complete with
// its kind and reason ("tls: ..."), which the connection words with the operation and the two
// ends.
struct TransportFailure {
    asio::error_code system;
    mqtt::ErrorKind kind = mqtt::ErrorKind::SystemError;
    std::string reason;
};

// One call's outcome: bytes moved, or a wait, or the peer's end of the stream, or a failure.
struct Progress {
    std::size_t bytes = 0;
    std::optional<Readiness> wait;
    bool ended = false;
    std::optional<TransportFailure> failure;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Brings the stream up: the TLS handshake; plain TCP is up at once. Done when the outcome
    // has no wait and no failure. A failure here is the whole error the try fails with.
    virtual Progress start() = 0;
    // Reads what is there into `into`.
    virtual Progress receive(std::span<std::uint8_t> into) = 0;
    // Writes what the socket takes of `bytes`; the rest goes with later calls.
    virtual Progress send(std::span<const std::uint8_t> bytes) = 0;
    // The connection holds nothing unread or unsent: memory kept for traffic may be given back.
    virtual void rest() {}
};

// Makes the transport of each new connection of a loop: on `socket` (which outlives it),
// for the pad numbered `pad`.
class TransportMaker {
public:
    virtual ~TransportMaker() = default;
    virtual std::unique_ptr<Transport> make(asio::ip::tcp::socket& socket, std::uint32_t pad) = 0;
};

}  // namespace fleet
