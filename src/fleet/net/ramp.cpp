#include "net/ramp.h"

#include <algorithm>
#include <cmath>

namespace fleet {

namespace {
constexpr double kMicrosecondsPerSecond = 1e6;
// A tenth of a second's worth of turns may gather.
constexpr double kGatheringSpan = kMicrosecondsPerSecond / 10;
}  // namespace

Ramp::Ramp(double perSecond, std::uint32_t keys, mqtt::Time start) : start_(start), links_(keys) {
    if (perSecond <= 0) return;
    turnSpan_ = kMicrosecondsPerSecond / perSecond;
    capSpan_ = std::max(turnSpan_, kGatheringSpan);
    emptyAt_ = -turnSpan_;
}

void Ramp::request(std::uint32_t key) {
    if (links_[key].queued) unlink(key);
    append(key);
}

void Ramp::withdraw(std::uint32_t key) {
    if (links_[key].queued) unlink(key);
}

bool Ramp::waiting(std::uint32_t key) const { return links_[key].queued; }

std::optional<std::uint32_t> Ramp::takeTurn(mqtt::Time now) {
    if (first_ == kNone) return std::nullopt;
    if (paced()) {
        const double s = sinceStart(now);
        if (s < emptyAt_ + turnSpan_) return std::nullopt;
        // The cap: a budget idle for longer than capSpan_ has gathered no more.
        emptyAt_ = std::max(emptyAt_, s - capSpan_) + turnSpan_;
    }
    const std::uint32_t key = first_;
    unlink(key);
    return key;
}

std::optional<mqtt::Time> Ramp::nextTurn(mqtt::Time now) const {
    if (first_ == kNone) return std::nullopt;
    const double turn = emptyAt_ + turnSpan_;
    if (!paced() || sinceStart(now) >= turn) return now;
    // Up to the next whole microsecond, the first one at which takeTurn finds the turn come.
    return start_ + mqtt::Duration(static_cast<mqtt::Duration::rep>(std::ceil(turn)));
}

double Ramp::sinceStart(mqtt::Time t) const { return static_cast<double>((t - start_).count()); }

void Ramp::append(std::uint32_t key) {
    Link& link = links_[key];
    link = {last_, kNone, true};
    if (last_ == kNone) {
        first_ = key;
    } else {
        links_[last_].next = key;
    }
    last_ = key;
}

void Ramp::unlink(std::uint32_t key) {
    Link& link = links_[key];
    if (link.previous == kNone) {
        first_ = link.next;
    } else {
        links_[link.previous].next = link.next;
    }
    if (link.next == kNone) {
        last_ = link.previous;
    } else {
        links_[link.next].previous = link.previous;
    }
    link = {};
}

}  // namespace fleet
