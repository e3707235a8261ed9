// The packets waiting to be written on one connection: whole packets queued together go out
// together in one write up to a bound, a DISCONNECT always alone; a failed write is charged
// to the packet it broke off, and the packets after it go back to the queue; a first
// PUBLISH not taken for writing by its deadline leaves the queue. A PUBLISH may be queued
// without bytes, to be encoded from its stored report only as it is written; the queue keeps
// its memory from write to write.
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
    packets::Bytes bytes;        // none for a packet encoded as it is written
    std::uint16_t packetId = 0;  // of a PUBLISH
    Time handOverDeadline{};     // of a first PUBLISH or the DISCONNECT
    std::size_t written = 0;     // its bytes in the write under way
};

class OutboundQueue {
public:
    // Packets queued together are written together until a write holds this many bytes.
    static constexpr std::size_t kBatchLimit = 64 * 1024;

    void push(Outgoing outgoing) { entries_.push_back(std::move(outgoing)); }
    bool writing() const { return inFlight_ != 0; }
    bool empty() const { return entries_.size() == inFlight_; }

    // Takes the next write into `into`, which it empties first: whole packets from the front
    // of the queue. `admit` is asked for each one as it is taken and may drop it (false), e.g.
    // a re-send acknowledged meanwhile. A packet queued without bytes is appended by
    // `encode(const Outgoing&, packets::Bytes& into)`. False when nothing is to be written or
    // a write is under way.
    template <typename Admit, typename Encode>
    bool takeWrite(packets::Bytes& into, Admit&& admit, Encode&& encode);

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
    // The packets of the write under way first, `inFlight_` of them, then those queued.
    std::vector<Outgoing> entries_;
    std::size_t inFlight_ = 0;
};

template <typename Admit, typename Encode>
bool OutboundQueue::takeWrite(packets::Bytes& into, Admit&& admit, Encode&& encode) {
    if (writing()) return false;
    into.clear();
    std::size_t next = 0;
    while (next < entries_.size()) {
        Outgoing& out = entries_[next];
        const bool alone = out.kind == OutKind::Disconnect;
        if (inFlight_ != 0 && (alone || into.size() >= kBatchLimit)) break;
        ++next;
        if (!admit(out)) continue;
        const std::size_t before = into.size();
        if (out.bytes.empty()) {
            encode(out, into);
        } else {
            into.insert(into.end(), out.bytes.begin(), out.bytes.end());
        }
        out.written = into.size() - before;
        // The write's packets gather at the front, closing the gaps of those dropped.
        if (inFlight_ != next - 1) entries_[inFlight_] = std::move(out);
        ++inFlight_;
        if (alone) break;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_),
                   entries_.begin() + static_cast<std::ptrdiff_t>(next));
    return writing();
}

}  // namespace mqtt
