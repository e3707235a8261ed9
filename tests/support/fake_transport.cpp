/*
 * Plays the network side of the fleet's connections from memory. Each transport answers start,
 * receive and send from a FakeWire it shares with FakeTransports, and asks to wait for a readable
 * socket when the wire holds it back or has nothing to give. The test's calls change the wire
 * first and then send one byte from the other end, so that the connection, once woken, finds the
 * change in place. The wires carry no lock, so the test and the loop must not use them at the same
 * time. The functions at the end split recorded bytes into MQTT packets and build a broker's
 * replies.
 */
#include "support/fake_transport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "support/loopback.h"

namespace testsupport {
namespace {

using fleet::Progress;
using fleet::Readiness;

// How long the test's end of a connection may take to be accepted.
constexpr std::chrono::milliseconds kAcceptBound{20'000};

// Holds the socket by reference, so the socket must outlive it, but shares the wire, which the
// test can still read afterwards.
class FakeTransport final : public fleet::Transport {
public:
    FakeTransport(fleet::LoopSocket& socket, std::shared_ptr<FakeWire> wire)
        : socket_(socket), wire_(std::move(wire)) {}
    ~FakeTransport() override { wire_->alive = false; }
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    Progress start() override {
        // The hold is looked at before the failure, so a failure set on a held start shows only
        // when the hold is lifted. This is why failStart sets the failure first and then calls
        // finishStart.
        if (wire_->script.startHeld) return waitForTheTest();
        Progress progress;
        if (wire_->startFailure) {
            progress.failure = wire_->startFailure;
        } else {
            wire_->started = true;
        }
        return progress;
    }

    Progress receive(std::span<std::uint8_t> into) override {
        ++wire_->receiveCalls;
        Progress progress;
        if (!wire_->incoming.empty()) {
            Bytes& chunk = wire_->incoming.front();
            // Never joins two chunks, so the test decides where reads break. A chunk larger than
            // the buffer comes in parts: 10 bytes read into room for 4 arrive as 4, 4 and 2.
            progress.bytes = std::min(chunk.size(), into.size());
            std::copy_n(chunk.begin(), progress.bytes, into.begin());
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(progress.bytes));
            if (chunk.empty()) wire_->incoming.pop_front();
            return progress;
        }
        // Reached only with the queue empty, so queued chunks are delivered before the end is
        // reported. From then on each call with nothing queued reports it again.
        if (wire_->ended) {
            progress.ended = true;
            return progress;
        }
        return waitForTheTest();
    }

    Progress send(std::span<const std::uint8_t> bytes) override {
        ++wire_->sendCalls;
        // A held call is counted in sendCalls but takes no bytes.
        if (wire_->script.sendHeld) return waitForTheTest();
        Progress progress;
        // With a limit of 3, a caller that offers 8 bytes and then each time the rest gets rid of
        // them as 3, 3 and 2.
        progress.bytes = std::min(bytes.size(), wire_->script.sendLimit);
        wire_->written.insert(wire_->written.end(), bytes.begin(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(progress.bytes));
        return progress;
    }

    // What the connection read while it waited are the test's wake-up bytes.
    void readable(const fleet::Arrival&) override {}

private:
    // Drops the bytes the test wrote to wake the connection, then waits for the next: every
    // byte written after this makes the socket readable anew.
    Progress waitForTheTest() {
        std::array<std::uint8_t, 64> dropped{};
        asio::error_code code;
        // With an error code read_some returns 0 on any error, so the loop ends when the socket is
        // drained and also when the peer has gone. The socket must be non-blocking, or the last
        // read would hang the loop.
        while (socket_.read_some(asio::buffer(dropped), code) > 0) {
        }
        Progress progress;
        // Also for a held send: the test's byte can only make the socket readable, while a wait
        // for writing would usually end at once and have the connection spin.
        progress.wait = Readiness::Read;
        return progress;
    }

    fleet::LoopSocket& socket_;
    std::shared_ptr<FakeWire> wire_;
};

}  // namespace

FakeTransports::FakeTransports() {
    // Port 0 lets the system pick a free one, which endpoint() then reports.
    const asio::ip::tcp::endpoint where(asio::ip::make_address(randomLoopbackAddress()), 0);
    acceptor_.open(where.protocol());
    acceptor_.bind(where);
    acceptor_.listen();
    // Lets accept return when nobody is queued, so that peerOf can bound the wait itself.
    acceptor_.non_blocking(true);
}

std::unique_ptr<fleet::Transport> FakeTransports::make(fleet::LoopSocket& socket,
                                                       std::uint32_t pad) {
    auto wire = std::make_shared<FakeWire>();
    wire->pad = pad;
    // The key by which peerOf later finds the other end, so the socket must be connected before
    // its transport is made.
    wire->client = socket.local_endpoint();
    wire->script = script;
    wires_.push_back(wire);
    return std::make_unique<FakeTransport>(socket, std::move(wire));
}

std::size_t FakeTransports::alive() const {
    return static_cast<std::size_t>(
        std::count_if(wires_.begin(), wires_.end(), [](const auto& wire) { return wire->alive; }));
}

void FakeTransports::finishStart(std::size_t index) {
    wire(index).script.startHeld = false;
    wake(index);
}

void FakeTransports::failStart(std::size_t index, fleet::TransportFailure failure) {
    wire(index).startFailure = std::move(failure);
    finishStart(index);
}

void FakeTransports::releaseSend(std::size_t index) {
    wire(index).script.sendHeld = false;
    wake(index);
}

void FakeTransports::handOut(std::size_t index, Bytes chunk) {
    wire(index).incoming.push_back(std::move(chunk));
    wake(index);
}

void FakeTransports::endStream(std::size_t index) {
    wire(index).ended = true;
    wake(index);
}

void FakeTransports::wake(std::size_t index) {
    const FakeWire& woken = wire(index);
    if (!woken.alive) return;
    const std::array<std::uint8_t, 1> byte{'w'};
    asio::error_code ignored;  // a connection reset meanwhile has nothing to wake
    peerOf(woken.client).send(asio::buffer(byte), 0, ignored);
}

// Accepts whatever is queued and files it by its remote end until the wanted client turns up.
// Connections may therefore be accepted in another order than their transports were made, and each
// stays open in peers_ for later calls.
asio::ip::tcp::socket& FakeTransports::peerOf(const asio::ip::tcp::endpoint& client) {
    const auto deadline = std::chrono::steady_clock::now() + kAcceptBound;
    for (;;) {
        if (const auto found = peers_.find(client); found != peers_.end()) return found->second;
        asio::error_code code;
        asio::ip::tcp::socket peer = acceptor_.accept(code);
        if (!code) {
            const asio::ip::tcp::endpoint from = peer.remote_endpoint(code);
            // A client that has already gone may have no remote end to ask for; its socket is
            // dropped and the search goes on.
            if (!code) peers_.emplace(from, std::move(peer));
            continue;
        }
        if (code != asio::error::would_block) throw std::runtime_error("accept: " + code.message());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pending{acceptor_.native_handle(), POLLIN, 0};
        // The time left is tested first because poll takes a negative timeout as waiting without
        // end.
        if (left.count() <= 0 || ::poll(&pending, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("the connection from " + client.address().to_string() +
                                     " was never accepted");
    }
}

// Stops at the first packet that is not whole, so bytes recorded in the middle of a send can be
// read too. A length field of more than four bytes ends the list in the same way.
std::vector<RawPacket> packetsOf(const Bytes& bytes) {
    std::vector<RawPacket> packets;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The remaining length: seven bits a byte, low first, at most four bytes.
        std::size_t length = 0;
        // `at` stays on the packet's first byte while `body` moves past the length digits.
        std::size_t body = at + 1;
        for (int shift = 0;; shift += 7) {
            if (body >= bytes.size() || shift > 21) return packets;
            const std::uint8_t digit = bytes[body++];
            // The digits C1 02 give 0x41 + (2 << 7) = 65 + 256 = 321.
            length |= static_cast<std::size_t>(digit & 0x7F) << shift;
            if ((digit & 0x80) == 0) break;
        }
        // Subtracting cannot wrap, since `body` is at most the size here.
        if (bytes.size() - body < length) return packets;
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(body);
        packets.push_back({bytes[at], Bytes(first, first + static_cast<std::ptrdiff_t>(length))});
        at = body + length;
    }
    return packets;
}

std::optional<RawPacket> firstPacket(const Bytes& bytes, PacketType type) {
    for (RawPacket& packet : packetsOf(bytes)) {
        if (packet.type() == type) return std::move(packet);
    }
    return std::nullopt;
}

Bytes connack(std::uint8_t returnCode) { return encodePacket(0x20, {0x00, returnCode}); }

Bytes puback(std::uint16_t packetId) {
    // MQTT sends the high byte first: packet id 258 becomes 01 02.
    return encodePacket(0x40, {static_cast<std::uint8_t>(packetId >> 8),
                               static_cast<std::uint8_t>(packetId & 0xFF)});
}

}  // namespace testsupport
