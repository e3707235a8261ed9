// The ramp that paces a loop's new connections. Its budget of turns grows with time at the
// ramp's rate, up to a tenth of a second's worth (at least one turn), and starts at one turn;
// each connection opened spends one. Opens wait in first-come order: a key that asks again
// while waiting goes to the back, and one withdrawn leaves without spending anything. The
// queue is a doubly linked list threaded through arrays indexed by key, so that asking and
// withdrawing take O(1), and nothing allocates after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mqtt/types.h"

namespace fleet {

class Ramp {
public:
    // Keys 0 .. keys-1, each a pad's index in its loop; the budget holds one turn at `start`.
    // A rate of 0 or less paces nothing: every key's turn comes at once.
    Ramp(double perSecond, std::uint32_t keys, mqtt::Time start);

    // The key waits for its turn, behind every key waiting already; a request it had waiting
    // is superseded.
    void request(std::uint32_t key);
    // The key waits no more, and its request spends nothing.
    void withdraw(std::uint32_t key);
    bool waiting(std::uint32_t key) const;

    // The first waiting key, if its turn has come at `now`; it waits no more and spends one
    // turn of the budget. None when nobody waits or the budget is short of a turn.
    std::optional<std::uint32_t> takeTurn(mqtt::Time now);
    // The earliest instant, `now` or later, at which takeTurn would answer a key; none when
    // nobody waits.
    std::optional<mqtt::Time> nextTurn(mqtt::Time now) const;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Link {
        std::uint32_t previous = kNone;
        std::uint32_t next = kNone;
        bool queued = false;
    };

    bool paced() const { return turnSpan_ > 0; }
    // Microseconds from the start to `t`: the budget's arithmetic is done in those.
    double sinceStart(mqtt::Time t) const;
    void append(std::uint32_t key);
    void unlink(std::uint32_t key);

    mqtt::Time start_;
    // The time one turn takes to gather, and the longest time the budget gathers for (the cap),
    // both in microseconds; turnSpan_ is 0 without pacing.
    double turnSpan_ = 0;
    double capSpan_ = 0;
    // The budget is held as the instant, in microseconds from the start, at which it was or
    // will be empty: at instant s it holds (s - emptyAt_) / turnSpan_ turns, up to the cap.
    // A turn's instant is then one sum away, and nextTurn and takeTurn agree to the microsecond.
    double emptyAt_ = 0;
    std::vector<Link> links_;
    std::uint32_t first_ = kNone;
    std::uint32_t last_ = kNone;
};

}  // namespace fleet
