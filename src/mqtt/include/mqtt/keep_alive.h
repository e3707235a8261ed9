// The keep-alive of one connection: checks on a fixed grid from the moment it came up, a
// PINGREQ after a keep-alive interval of silence in either direction, and a loss when the
// PINGREQ stays unanswered. The rule itself is a pure function of the instants and the time.
#pragma once

#include <optional>

#include "mqtt/types.h"

namespace mqtt {

struct KeepAliveRule {
    Duration interval = defaults::kKeepAlive;  // zero: keep-alive off, no checks at all
    Duration checkInterval = defaults::kCheckInterval;
    Duration pingTimeout = defaults::kPingTimeout;
};

struct KeepAliveInstants {
    Time lastWritten{};
    Time lastRead{};
    Time pingWritten{};
    bool pingOutstanding = false;
};

struct KeepAliveVerdict {
    bool sendPing = false;
    bool lost = false;
    bool operator==(const KeepAliveVerdict&) const = default;
};

// What a check made at `now` does: write a PINGREQ when a whole interval has passed since
// the last packet written or read and none is unanswered; then find the connection lost
// when a PINGREQ (perhaps the one just written) has gone unanswered for the ping timeout.
KeepAliveVerdict keepAliveVerdict(const KeepAliveInstants& instants, Time now,
                                  const KeepAliveRule& rule);

// The first point of the check grid, from `nextCheck` on, at which a check would act; none
// when keep-alive is off. Checks before it find nothing to do.
std::optional<Time> firstActingCheck(const KeepAliveInstants& instants, Time nextCheck,
                                     const KeepAliveRule& rule);

class KeepAlive {
public:
    KeepAlive(const KeepAliveRule& rule, Time connectedAt)
        : instants_{connectedAt, connectedAt, {}, false},
          nextCheck_(connectedAt + rule.checkInterval) {}

    void written(Time now) { instants_.lastWritten = now; }
    void read(Time now) { instants_.lastRead = now; }
    // Only a PINGRESP answers the PINGREQ.
    void pingAnswered() { instants_.pingOutstanding = false; }

    // When the next check that acts falls due.
    std::optional<Time> due(const KeepAliveRule& rule) const {
        return firstActingCheck(instants_, nextCheck_, rule);
    }
    // Runs the check that is due at `now` (late ones are not made up) and moves on to the
    // next grid point. A PINGREQ counts as written whether or not its write succeeds.
    KeepAliveVerdict check(Time now, const KeepAliveRule& rule);

private:
    KeepAliveInstants instants_;
    Time nextCheck_;
};

}  // namespace mqtt
