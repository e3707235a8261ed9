/*
 * Derives each wait from the previous one and the time since: a long gap restarts the series, a
 * short one doubles it up to the cap.
 */
#include "mqtt/backoff.h"

#include <algorithm>

namespace mqtt {

Duration Backoff::startingDelay() const {
    return settings_->firstUseWaits ? settings_->firstDelay : Duration{0};
}

Duration Backoff::next(std::chrono::microseconds now) {
    Duration delay;
    if (!lastUse_ || now - *lastUse_ > lastDelay_ + 2 * settings_->processTime) {
        delay = startingDelay();
    } else if (lastDelay_ == Duration{0}) {
        // Doubling zero would stay at zero, so a series begun without waiting continues from
        // firstDelay.
        delay = settings_->firstDelay;
    } else {
        delay = std::min(2 * lastDelay_, settings_->cap);
    }
    lastUse_ = now;
    lastDelay_ = delay;
    return delay;
}

}  // namespace mqtt
