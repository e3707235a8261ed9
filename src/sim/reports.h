// The two publishing operations of the simulator: build a report, publish it, wait for it
// and log the outcome.
#pragma once

#include <cstdint>
#include <string>

#include "mqtt/client.h"

namespace sim {

// Publish one report at QoS 1, wait for its completion without a time limit and log the
// outcome in exactly one line.
void publishMessage(mqtt::Client& client, const std::string& topic, std::int64_t dataType,
                    std::int64_t mode);
void publishOnlineMessage(mqtt::Client& client, const std::string& topic);

}  // namespace sim
