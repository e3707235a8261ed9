// Client options with shortened timings, so that tests of keep-alive, losses and
// reconnection run in milliseconds rather than minutes.
#pragma once

#include <string>

#include "mqtt/client.h"

namespace testsupport {

// What a test shortens; anything it leaves out keeps the client's default.
struct ScaledTimings {
    std::string clientId;
    mqtt::Duration keepAlive = mqtt::defaults::kKeepAlive;
    mqtt::Duration pingTimeout = mqtt::defaults::kPingTimeout;
    // Bounds a whole stage of a connection try and the TCP dial within it alike.
    mqtt::Duration connectTimeout = mqtt::defaults::kConnectTimeout;
    mqtt::Duration handOverLimit = mqtt::defaults::kHandOverLimit;
    mqtt::BackoffSettings lossBackoff = mqtt::defaults::kLossBackoff;
    mqtt::BackoffSettings attemptBackoff = mqtt::defaults::kAttemptBackoff;
};

// Options for a broker on port 1883 of `address`, a host optionally preceded by user
// information ("user:password@host").
inline mqtt::Options scaledOptions(const std::string& address, const ScaledTimings& timings) {
    mqtt::Options options;
    options.setBroker("tcp://" + address + ":1883");
    options.clientId = timings.clientId;
    options.keepAlive = timings.keepAlive;
    options.pingTimeout = timings.pingTimeout;
    options.connectTimeout = timings.connectTimeout;
    options.dialTimeout = timings.connectTimeout;
    options.handOverLimit = timings.handOverLimit;
    options.lossBackoff = timings.lossBackoff;
    options.attemptBackoff = timings.attemptBackoff;
    return options;
}

}  // namespace testsupport
