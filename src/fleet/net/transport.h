// The bytes of one connection, over plain TCP or over TLS. The connection waits for its
// socket's readiness and calls the transport, which never blocks: each call moves what it can
// and says what it waits for next. Nothing above this asks which transport it has.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "mqtt/types.h"

namespace fleet {

// A loop's sockets: bound to the io_context's own executor rather than a type-erased one, which
// keeps a socket and each operation waiting on it small (the one operation of every idle pad)
// and their completions direct.
using LoopSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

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

// What the connection read from the socket for its transport when the socket became readable:
// none when it only waited.
struct Arrival {
    std::span<const std::uint8_t> bytes;  // kept by the connection until the next arrival
    asio::error_code outcome;             // of that read: none, the stream's end or a failure
    bool drained = false;                 // the read left the socket with nothing more
};

// The socket's side of a transport's reads. What arrived comes first, then its outcome; a read
// that drained the socket, found short, is not followed by another before the socket is
// readable again: readiness comes on edges, and each arrival after a drain makes one.
class SocketReader {
public:
    explicit SocketReader(LoopSocket& socket) : socket_(socket) {}

    // The socket, for the transport's writes: it keeps no reference of its own.
    LoopSocket& socket() const { return socket_; }

    void readable(const Arrival& arrival) {
        taken_ = arrival.bytes;
        outcome_ = arrival.outcome;
        drained_ = arrival.drained;
    }

    std::size_t read(std::span<std::uint8_t> into, asio::error_code& code) {
        code.clear();
        if (!taken_.empty()) {
            const std::size_t count = std::min(into.size(), taken_.size());
            std::copy_n(taken_.begin(), count, into.begin());
            taken_ = taken_.subspan(count);
            return count;
        }
        if (outcome_) {
            code = std::exchange(outcome_, {});
            return 0;
        }
        if (drained_) {
            code = asio::error::would_block;
            return 0;
        }
        const std::size_t got = socket_.read_some(asio::buffer(into.data(), into.size()), code);
        drained_ = !code && got < into.size();
        return got;
    }

private:
    LoopSocket& socket_;
    std::span<const std::uint8_t> taken_;
    asio::error_code outcome_;
    bool drained_ = false;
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
    // The socket is readable after a wait for it: every wait for reading ends with this.
    virtual void readable(const Arrival& arrival) = 0;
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
    virtual std::unique_ptr<Transport> make(LoopSocket& socket, std::uint32_t pad) = 0;
};

}  // namespace fleet
