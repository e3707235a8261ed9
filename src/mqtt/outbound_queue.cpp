#include "mqtt/outbound_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mqtt {

std::optional<OutboundQueue::Finished> OutboundQueue::finishWrite(
    std::optional<std::size_t> failedAfter) {
    if (!writing()) return std::nullopt;
    Finished finished{entries_.front().kind, std::nullopt};
    std::size_t ended = inFlight_;
    if (failedAfter) {
        // Packets written whole before the failure went out; the one it broke off failed, and
        // those after it stay, now at the front of the queue.
        std::size_t offset = 0;
        std::size_t failed = 0;
        while (failed + 1 < inFlight_ && offset + entries_[failed].written <= *failedAfter) {
            offset += entries_[failed].written;
            ++failed;
        }
        finished.brokenOff = std::move(entries_[failed]);
        ended = failed + 1;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(ended));
    inFlight_ = 0;
    return finished;
}

std::vector<std::uint16_t> OutboundQueue::expireHandOvers(Time now) {
    std::vector<std::uint16_t> expired;
    const auto queued = entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_);
    entries_.erase(
        std::remove_if(queued, entries_.end(),
                       [&](const Outgoing& out) {
                           if (out.kind != OutKind::Publish || out.handOverDeadline > now)
                               return false;
                           expired.push_back(out.packetId);
                           return true;
                       }),
        entries_.end());
    return expired;
}

std::optional<Time> OutboundQueue::nextHandOverDeadline() const {
    std::optional<Time> next;
    for (auto out = entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_);
         out != entries_.end(); ++out) {
        if (out->kind != OutKind::Publish && out->kind != OutKind::Disconnect) continue;
        if (!next || out->handOverDeadline < *next) next = out->handOverDeadline;
    }
    return next;
}

void OutboundQueue::dropPublishes() {
    const auto queued = entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_);
    entries_.erase(std::remove_if(queued, entries_.end(),
                                  [](const Outgoing& out) {
                                      return out.kind == OutKind::Publish ||
                                             out.kind == OutKind::Resend;
                                  }),
                   entries_.end());
}

void OutboundQueue::clear() {
    // Give the memory back too: an idle or lost connection holds none.
    std::vector<Outgoing>().swap(entries_);
    inFlight_ = 0;
}

}  // namespace mqtt
