// One Asio timer that wakes at the earliest of the instants asked of it: asked for a later one
// while it waits, it keeps its wait, and whoever it wakes asks again for what is left.
#pragma once

#include <asio.hpp>
#include <optional>

#include "mqtt/types.h"
#include "net/loop_clock.h"

namespace fleet {

class EarliestWake {
public:
    explicit EarliestWake(asio::io_context& context) : timer_(context) {}

    template <typename Then>
    void at(mqtt::Time when, Then then) {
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
    std::optional<mqtt::Time> armedFor_;
};

}  // namespace fleet
