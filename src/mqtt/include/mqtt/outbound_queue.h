// The packets waiting to be written on one connection: whole packets queued together go out
// together in one write up to a bound, a DISCONNECT always alone; a failed write is charged
// to the packet it broke off, and the packets after it go back to the queue; a first
// PUBLISH not taken for writing by its deadline leaves the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mqtt/packets.h"
#include "mqtt/types.h"

namespace mqtt {

enum class OutKind : std::uint8_t { Control, Ping, Publish, Resend, Disconnect };

struct Outgoing {
    OutKind kind = OutKind::Control;
    packets::Bytes bytes;
    std::uint16_t packetId = 0;  // of a PUBLISH
    Time handOverDeadline{};     // of a first PUBLISH or the DISCONNECT
};

class OutboundQueue {
public:
    // Packets queued together are written together until a write holds this many bytes.
    static constexpr std::size_t kBatchLimit = 64 * 1024;

    void push(Outgoing outgoing) { queued_.push_back(std::move(outgoing)); }
    bool writing() const { return !inFlight_.empty(); }
    bool empty() const { return queued_.empty(); }

    // Takes the next write: whole packets from the front of the queue. `admit` is asked for
    // each one as it is taken and may drop it (false), e.g. a re-send acknowledged meanwhile.
    // None when nothing is to be written or a write is under way.
    template <typename Admit>
    std::optional<packets::Bytes> takeWrite(Admit&& admit);

    // The end of the write under way. On success, the kind of its first packet. On failure
    // after `bytesWritten` bytes, the packet the failure broke off; those after it are queued
    // again in front.
    struct Finished {
        OutKind first = OutKind::Control;
        std::optional<Outgoing> brokenOff;
    };
    std::optional<Finished> finishWrite(std::optional<std::size_t> failedAfter);

    // Removes the first PUBLISHes whose hand-over deadline has passed; their identifiers.
    std::vector<std::uint16_t> expireHandOvers(Time now);
    // The earliest hand-over deadline of a queued first PUBLISH or DISCONNECT.
    std::optional<Time> nextHandOverDeadline() const;
    // Drops the PUBLISHes still queued: they will not go out on this connection.
    void dropPublishes();
    // Forgets everything: the connection is gone.
    void clear();

private:
    std::vector<Outgoing> queued_;
    std::vector<Outgoing> inFlight_;  // taken as one write, not yet reported written
};

template <typename Admit>
std::optional<packets::Bytes> OutboundQueue::takeWrite(Admit&& admit) {
    if (writing()) return std::nullopt;
    std::size_t taken = 0;
    std::size_t batchBytes = 0;
    while (taken < queued_.size()) {
        Outgoing& next = queued_[taken];
        const bool alone = next.kind == OutKind::Disconnect;
        if (!inFlight_.empty() && (alone || batchBytes >= kBatchLimit)) break;
        ++taken;
        if (!admit(next)) continue;
        batchBytes += next.bytes.size();
        inFlight_.push_back(std::move(next));
        if (alone) break;
    }
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (inFlight_.empty()) return std::nullopt;
    if (inFlight_.size() == 1) {
        // A lone packet is never put back after a failure, so its bytes can move.
        return std::move(inFlight_.front().bytes);
    }
    packets::Bytes bytes;
    bytes.reserve(batchBytes);
    for (const auto& out : inFlight_) bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
    return bytes;
}

}  // namespace mqtt
