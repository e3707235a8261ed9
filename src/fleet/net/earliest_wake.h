// One Asio timer that wakes at the earliest of the instants asked of it, rounded up to its
// granularity: asked for a later one while it waits, it keeps its wait, and whoever it wakes
// asks again for what is left.
#pragma once

#include <asio.hpp>
#include <optional>

#include "mqtt/types.h"
#include "net/loop_clock.h"

namespace fleet {

class EarliestWake {
public:
    // `granularity`: none, or what the instants are rounded up to, so that those close to
    // each other are served by one wake.
    explicit EarliestWake(asio::io_context& context,
                          mqtt::Duration granularity = mqtt::Duration::zero())
        : timer_(context), granularity_(granularity) {}

    // The instant a wake asked for `when` comes.
    static mqtt::Time roundedUp(mqtt::Time when, mqtt::Duration granularity) {
        if (granularity <= mqtt::Duration::zero()) return when;
        const mqtt::Duration past = (when % granularity + granularity) % granularity;
        return past == mqtt::Duration::zero() ? when : when - past + granularity;
    }

    template <typename Then>
    void at(mqtt::Time asked, Then then) {
        const mqtt::Time when = roundedUp(asked, granularity_);
        if (armedFor_ && *armedFor_ <= when) return;
        armedFor_ = when;
        timer_.expires_at(LoopClock::instant(when));
        timer_.async_wait([this, then = std::move(then)](const asio::error_code& code) {
            if (code) return;  // moved earlier: a newer wait is armed
            armedFor_.reset();
            then();
        });
    }

    void cancel() {
        timer_.cancel();
        armedFor_.reset();
    }

private:
    LoopTimer timer_;
    mqtt::Duration granularity_;
    std::optional<mqtt::Time> armedFor_;
};

}  // namespace fleet
