// The timers of a loop's pads, at most one a pad, earliest first: an indexed binary min-heap,
// each key knowing its place in the heap, so that moving or clearing a key's timer takes
// O(log n) and leaves nothing stale behind. All memory is taken at construction; nothing
// allocates afterwards, as the loop's steady path must not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mqtt/types.h"

namespace fleet {

class TimerQueue {
public:
    // Keys 0 .. keys-1, each a pad's index in its loop.
    explicit TimerQueue(std::uint32_t keys);

    // Sets, moves or, with none, clears the key's timer.
    void set(std::uint32_t key, std::optional<mqtt::Time> due);
    std::optional<mqtt::Time> due(std::uint32_t key) const;
    // The earliest instant set; none when no timer is.
    std::optional<mqtt::Time> next() const;
    // Removes and answers the key whose timer is earliest, if it is due at `now`; timers due at
    // the same instant come out by key, lowest first.
    std::optional<std::uint32_t> takeDue(mqtt::Time now);

private:
    static constexpr std::uint32_t kAbsent = UINT32_MAX;

    bool earlier(std::uint32_t a, std::uint32_t b) const;
    void place(std::uint32_t slot, std::uint32_t key);
    // Moves the key at `slot` up or down until the heap is in order again.
    void restore(std::uint32_t slot);
    void siftUp(std::uint32_t slot);
    void siftDown(std::uint32_t slot);
    void remove(std::uint32_t key);

    std::vector<std::uint32_t> heap_;      // keys, heap_[0] the earliest; the first size_ are used
    std::vector<std::uint32_t> position_;  // each key's slot in heap_, kAbsent without a timer
    std::vector<mqtt::Time> due_;          // each key's instant, while it has a timer
    std::uint32_t size_ = 0;
};

}  // namespace fleet
