// A series of waits that doubles while it is used in quick succession and starts over
// after a long enough gap. No clock of its own: every use is given the time.
#pragma once

#include <chrono>
#include <optional>

#include "mqtt/types.h"

namespace mqtt {

class Backoff {
public:
    // `settings` outlive the series: a session's configuration, shared by many sessions.
    explicit Backoff(const BackoffSettings& settings) : settings_(&settings) {}
    explicit Backoff(BackoffSettings&&) = delete;

    // The wait for a use at `now`; zero means no wait.
    Duration next(std::chrono::microseconds now);

private:
    Duration startingDelay() const;

    const BackoffSettings* settings_;
    std::optional<std::chrono::microseconds> lastUse_;
    Duration lastDelay_{0};
};

}  // namespace mqtt
