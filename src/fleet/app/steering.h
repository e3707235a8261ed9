// Steering the running fleet by command lines: read from standard input, or from a scenario
// at the times it gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "app/control.h"
#include "app/fleet_options.h"
#include "model/scenario.h"

namespace fleet {

// Reads commands until standard input ends, answering each on standard output; the fleet goes
// on after that.
void steer(Fleet& fleet);

// The scenario of --scenario, checked whole before anything connects; none without one.
// Refused with exit status 2 when it cannot be read or does not hold.
std::shared_ptr<const Scenario> loadScenario(const FleetOptions& options);

// Carries out the scenario's steps from `next` on, each at its time after `start`, on the
// fleet's scenario timer; each answer goes to standard output after its time.
void runScenario(Fleet& fleet, std::shared_ptr<const Scenario> scenario, std::size_t next,
                 std::chrono::steady_clock::time_point start);

}  // namespace fleet
