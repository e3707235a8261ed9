// The steering language of the fleet, one command a line: "<pads> <mode>", the pads being
// "all", a pad number or a range "K-L" of fleet-wide numbers, the mode as excute's console
// reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "shards.h"

namespace fleet {

struct SwitchMode {
    PadRange pads;
    std::int64_t mode = 0;
};

struct Blank {};

// What is wrong with a line, in one line.
struct CommandError {
    std::string text;
};

using Command = std::variant<Blank, SwitchMode>;

// `fleetSize` bounds the pad numbers: a pad the fleet does not have is an error.
std::variant<Command, CommandError> parseCommand(std::string_view line, std::uint32_t fleetSize);

}  // namespace fleet
