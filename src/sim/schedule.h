// The two periodic reporters: the minute report, and the ten-minute report followed by a
// fresh online report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "mqtt/client.h"
#include "shared_mode.h"

namespace sim {

using SteadyDuration = std::chrono::steady_clock::duration;

struct ReportPeriods {
    SteadyDuration minute = std::chrono::seconds(60);
    SteadyDuration tenMinutes = std::chrono::seconds(600);
};

// Runs both reporters, each on a thread of its own, until destroyed. Destruction stops them,
// each after the report it may be publishing.
class Reporters {
public:
    // Starts the minute reporter, then the ten-minute reporter. The client and the shared
    // mode must outlive the reporters.
    Reporters(mqtt::Client& client, SharedMode& shared, const std::string& sensorTopic,
              const std::string& onlineTopic, ReportPeriods periods = {});

private:
    std::jthread minute_;
    std::jthread tenMinutes_;
};

}  // namespace sim
