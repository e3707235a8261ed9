#include "mqtt/outbound_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mqtt {

std::optional<OutboundQueue::Finished> OutboundQueue::finishWrite(
    std::optional<std::size_t> failedAfter) {
    if (inFlight_.empty()) return std::nullopt;
    Finished finished{inFlight_.front().kind, std::nullopt};
    if (failedAfter) {
        // Packets written whole before the failure went out; the one it broke off failed.
        std::size_t offset = 0;
        std::size_t failed = 0;
        while (failed + 1 < inFlight_.size() &&
               offset + inFlight_[failed].written <= *failedAfter) {
            offset += inFlight_[failed].written;
            ++failed;
        }
        const auto brokenOff = inFlight_.begin() + static_cast<std::ptrdiff_t>(failed);
        queued_.insert(queued_.begin(), std::make_move_iterator(brokenOff + 1),
                       std::make_move_iterator(inFlight_.end()));
        finished.brokenOff = std::move(*brokenOff);
    }
    inFlight_.clear();
    return finished;
}

std::vector<std::uint16_t> OutboundQueue::expireHandOvers(Time now) {
    std::vector<std::uint16_t> expired;
    std::erase_if(queued_, [&](const Outgoing& out) {
        if (out.kind != OutKind::Publish || out.handOverDeadline > now) return false;
        expired.push_back(out.packetId);
        return true;
    });
    return expired;
}

std::optional<Time> OutboundQueue::nextHandOverDeadline() const {
    std::optional<Time> next;
    for (const auto& out : queued_) {
        if (out.kind != OutKind::Publish && out.kind != OutKind::Disconnect) continue;
        if (!next || out.handOverDeadline < *next) next = out.handOverDeadline;
    }
    return next;
}

void OutboundQueue::dropPublishes() {
    std::erase_if(queued_, [](const Outgoing& out) {
        return out.kind == OutKind::Publish || out.kind == OutKind::Resend;
    });
}

void OutboundQueue::clear() {
    // Give the memory back too: an idle or lost connection holds none.
    std::vector<Outgoing>().swap(queued_);
    std::vector<Outgoing>().swap(inFlight_);
}

}  // namespace mqtt
