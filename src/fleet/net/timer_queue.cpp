/*
 * A binary min-heap of keys ordered by their instants, with an array beside it telling the slot at
 * which each key sits. That array lets a key be changed or removed without a search, in O(log n)
 * steps. The arrays get their full size at construction, and keys are not range-checked. Each move
 * within the heap goes through place, which keeps slot and key pointing at each other.
 */
#include "net/timer_queue.h"

namespace fleet {

TimerQueue::TimerQueue(std::uint32_t keys) : heap_(keys), position_(keys, kAbsent), due_(keys) {}

void TimerQueue::set(std::uint32_t key, std::optional<mqtt::Time> due) {
    if (!due) {
        if (position_[key] != kAbsent) remove(key);
        return;
    }
    due_[key] = *due;
    if (position_[key] != kAbsent) {
        // The new instant may be earlier or later than the old, so the key may move either way.
        restore(position_[key]);
        return;
    }
    place(size_++, key);
    siftUp(size_ - 1);
}

std::optional<mqtt::Time> TimerQueue::due(std::uint32_t key) const {
    // due_ keeps its old value after a removal; only position_ tells whether the key is queued.
    if (position_[key] == kAbsent) return std::nullopt;
    return due_[key];
}

std::optional<mqtt::Time> TimerQueue::next() const {
    if (size_ == 0) return std::nullopt;
    return due_[heap_[0]];
}

std::optional<std::uint32_t> TimerQueue::takeDue(mqtt::Time now) {
    if (size_ == 0 || due_[heap_[0]] > now) return std::nullopt;
    const std::uint32_t key = heap_[0];
    remove(key);
    return key;
}

bool TimerQueue::earlier(std::uint32_t a, std::uint32_t b) const {
    // Ties go by key, so that the order never depends on the history of the heap.
    return due_[a] < due_[b] || (due_[a] == due_[b] && a < b);
}

void TimerQueue::place(std::uint32_t slot, std::uint32_t key) {
    heap_[slot] = key;
    position_[key] = slot;
}

void TimerQueue::restore(std::uint32_t slot) {
    if (slot > 0 && earlier(heap_[slot], heap_[(slot - 1) / 2])) {
        siftUp(slot);
    } else {
        siftDown(slot);
    }
}

void TimerQueue::siftUp(std::uint32_t slot) {
    const std::uint32_t key = heap_[slot];
    while (slot > 0) {
        const std::uint32_t parent = (slot - 1) / 2;
        if (!earlier(key, heap_[parent])) break;
        place(slot, heap_[parent]);
        slot = parent;
    }
    place(slot, key);
}

void TimerQueue::siftDown(std::uint32_t slot) {
    const std::uint32_t key = heap_[slot];
    for (;;) {
        std::uint32_t child = 2 * slot + 1;
        if (child >= size_) break;
        // The earlier child must rise, or it would end up below a later sibling.
        if (child + 1 < size_ && earlier(heap_[child + 1], heap_[child])) ++child;
        if (!earlier(heap_[child], key)) break;
        place(slot, heap_[child]);
        slot = child;
    }
    place(slot, key);
}

void TimerQueue::remove(std::uint32_t key) {
    const std::uint32_t slot = position_[key];
    position_[key] = kAbsent;
    --size_;
    // The key held the last slot: placing heap_[size_] would put the removed key back.
    if (slot == size_) return;
    // The last key fills the hole and moves whichever way its instant takes it.
    place(slot, heap_[size_]);
    restore(slot);
}

}  // namespace fleet
