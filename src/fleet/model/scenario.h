// A scenario: the steering commands of a whole run written down beforehand, each with its
// time from the start of the run, one a line: "0s all 0", "2m cut 0-49 45s", "10m stop".
// '#' starts a comment to the end of its line. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/commands.h"
#include "mqtt/types.h"

namespace fleet {

struct ScenarioStep {
    mqtt::Duration at{};  // from the start of the run, in real time
    Command command;      // never Blank
    std::string text;     // the command as written, trimmed, without its time
    std::size_t lineNumber = 0;
};

// The steps in the order they are carried out: by time, those of equal times in file order.
struct Scenario {
    std::vector<ScenarioStep> steps;
};

// "FILE:LINE: what is wrong", or "FILE: no commands".
struct ScenarioError {
    std::string text;
};

// Checks the whole file and gives its first error: a malformed time or one over
// kLongestDuration, a time without a command, a command error, a time before the one of the
// step above, or no step at all.
// `fleetSize` bounds the pad numbers as in parseCommand.
std::variant<Scenario, ScenarioError> parseScenario(std::string_view fileName,
                                                    std::string_view contents,
                                                    std::uint32_t fleetSize);

}  // namespace fleet
