// Transports for the fleet's loop that the test scripts and watches. Each runs over a real
// loopback connection, so that what the connection waits for is its real socket's readiness,
// but moves no real bytes: it records what the pad sends and hands out the broker's bytes the
// test queues. Whenever the test changes a transport's script it writes a byte from its own
// end of the connection, which makes the client's socket readable and so wakes whatever the
// connection waits for; the transport drops such bytes before it waits again.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "net/transport.h"
#include "support/fake_broker.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// How a transport behaves when it is made; the test changes it later through FakeTransports.
struct FakeScript {
    // start() waits until the test finishes or fails it.
    bool startHeld = false;
    // send() waits until the test releases it, and takes at most `sendLimit` bytes a call.
    bool sendHeld = false;
    std::size_t sendLimit = std::numeric_limits<std::size_t>::max();
};

// One transport's script and what it saw, kept after the transport is gone.
struct FakeWire {
    std::uint32_t pad = 0;
    asio::ip::tcp::endpoint client;  // the client's end of the connection
    FakeScript script;
    std::optional<fleet::TransportFailure> startFailure;
    // The broker's bytes, one chunk a receive() call, then the end of the stream if `ended`.
    std::deque<Bytes> incoming;
    bool ended = false;
    bool alive = true;     // false once the connection has destroyed its transport
    bool started = false;  // start() has said it is done
    std::size_t sendCalls = 0;
    std::size_t receiveCalls = 0;
    Bytes written;  // what send() took, in order
};

class FakeTransports final : public fleet::TransportMaker {
public:
    // Listens on a free port of a loopback address 127.0.0.x.
    FakeTransports();

    // Where the loop's connections are to go.
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    std::unique_ptr<fleet::Transport> make(fleet::LoopSocket& socket, std::uint32_t pad) override;

    // What every transport made from now on starts with.
    FakeScript script;

    std::size_t made() const { return wires_.size(); }
    std::size_t alive() const;
    // The index-th transport made, first 0.
    FakeWire& wire(std::size_t index) { return *wires_.at(index); }

    // Script changes; the connection learns of each through its socket.
    void finishStart(std::size_t index);
    void failStart(std::size_t index, fleet::TransportFailure failure);
    void releaseSend(std::size_t index);
    void handOut(std::size_t index, Bytes chunk);
    void endStream(std::size_t index);

private:
    // Makes the client's socket readable, unless the transport is gone. Throws
    // std::runtime_error when the test's end of the connection is not accepted in time.
    void wake(std::size_t index);
    asio::ip::tcp::socket& peerOf(const asio::ip::tcp::endpoint& client);

    asio::io_context context_;  // runs nothing: the test's ends are used by direct calls only
    asio::ip::tcp::acceptor acceptor_{context_};
    std::vector<std::shared_ptr<FakeWire>> wires_;
    // The test's end of each connection accepted, by the client's end.
    std::map<asio::ip::tcp::endpoint, asio::ip::tcp::socket> peers_;
};

// The whole packets of `bytes`, in order.
std::vector<RawPacket> packetsOf(const Bytes& bytes);
// The first packet of `type` in `bytes`, if there is one.
std::optional<RawPacket> firstPacket(const Bytes& bytes, PacketType type);

// What a broker sends: a CONNACK without a session, a PUBACK.
Bytes connack(std::uint8_t returnCode);
Bytes puback(std::uint16_t packetId);

}  // namespace testsupport
