// The clock of the fleet's network: every instant a loop or a connection reads and every timer
// they arm. It is the steady clock, unless a test stops it: then it stands still and moves only
// when the test advances it, so that all a loop times (the ramp, the pads' deadlines and
// backoffs, the ends of the drills) happens at instants of the test's choosing, however fast or
// slow the machine runs the test. An offset of the steady clock alone would let the machine's
// own time leak in between the test's steps.
#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <atomic>
#include <chrono>
#include <limits>

#include "mqtt/types.h"

namespace fleet {

// A clock as Asio's timers take it.
class LoopClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<LoopClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        const rep stoppedAt = stoppedAt_.load(std::memory_order_relaxed);
        if (stoppedAt != kRunning) return time_point(duration(stoppedAt));
        return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                          duration(offset_.load(std::memory_order_relaxed)));
    }
    // The current instant as the pads take it.
    static mqtt::Time time() noexcept { return timeOf(now()); }

    // An instant of the pads' Time as the clock's own, held at its ends as mqtt::steadyInstant
    // holds it (the clock's ticks are finer), and back.
    static constexpr time_point instant(mqtt::Time t) noexcept {
        return time_point(mqtt::steadyInstant(t).time_since_epoch());
    }
    static constexpr mqtt::Time timeOf(time_point at) noexcept {
        return std::chrono::duration_cast<mqtt::Time>(at.time_since_epoch());
    }

    // For tests, called on the thread that runs the loops. stop: the clock stands still at its
    // reading; advance: it moves on by `by`; resume: it runs again from where it stands.
    static void stop() noexcept {
        if (stoppedAt_.load(std::memory_order_relaxed) != kRunning) return;
        stoppedAt_.store(now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    static void advance(duration by) noexcept {
        auto& moved = stoppedAt_.load(std::memory_order_relaxed) != kRunning ? stoppedAt_ : offset_;
        moved.fetch_add(by.count(), std::memory_order_relaxed);
    }
    static void resume() noexcept {
        const rep stoppedAt = stoppedAt_.load(std::memory_order_relaxed);
        if (stoppedAt == kRunning) return;
        offset_.store(stoppedAt - std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
        stoppedAt_.store(kRunning, std::memory_order_relaxed);
    }

private:
    static constexpr rep kRunning = std::numeric_limits<rep>::min();
    // The instant the clock stands at, or kRunning; and while it runs, what it adds to the
    // steady clock (zero unless a test has stopped it and let it run again).
    inline static std::atomic<rep> stoppedAt_{kRunning};
    inline static std::atomic<rep> offset_{0};
};

// Bound to the io_context's own executor, as the loop's sockets are.
using LoopTimer = asio::basic_waitable_timer<LoopClock, asio::wait_traits<LoopClock>,
                                             asio::io_context::executor_type>;

}  // namespace fleet
