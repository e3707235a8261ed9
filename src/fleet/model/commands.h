// The steering language of the fleet, one command a line. "<pads> <mode>" switches pads to a
// mode as excute's console reads it; "cut", "stall", "off", "on" and "stop", as the first word,
// start the other commands. The pads are "all", a pad number or a range "K-L" of fleet-wide
// numbers. No I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mqtt/types.h"
#include "model/shards.h"

namespace fleet {

struct SwitchMode {
    PadRange pads;
    std::int64_t mode = 0;
};

// "cut <pads> <duration>": the pads' network is down that long, their connections broken.
struct CutNetwork {
    PadRange pads;
    mqtt::Duration duration{};
};

// "stall <pads> <duration>": the pads' connections stay open but carry nothing that long.
struct StallNetwork {
    PadRange pads;
    mqtt::Duration duration{};
};

// "off <pads>"
struct PowerOff {
    PadRange pads;
};

// "on <pads>"
struct PowerOn {
    PadRange pads;
};

// "stop"
struct StopRun {};

struct Blank {};

// What is wrong with a line, in one line.
struct CommandError {
    std::string text;
};

using Command =
    std::variant<Blank, SwitchMode, CutNetwork, StallNetwork, PowerOff, PowerOn, StopRun>;

// A fleet-wide pad number: ASCII digits alone, within 32 bits.
std::optional<std::uint32_t> parsePadNumber(std::string_view text);

// `fleetSize` bounds the pad numbers: a pad the fleet does not have is an error.
std::variant<Command, CommandError> parseCommand(std::string_view line, std::uint32_t fleetSize);

// The longest duration and the latest scenario time: far beyond any run, and short enough
// that every instant the loops compute from one stays well within their clocks' range.
inline constexpr mqtt::Duration kLongestDuration = std::chrono::hours(1000);

enum class DurationError : std::uint8_t {
    Malformed,
    TooLong,  // well formed, but over kLongestDuration
};

// Whole numbers of hours, minutes and seconds, each unit at most once and in that order, with
// nothing between them: "45s", "2m", "1h30m", "1m30s", "90s"; at most kLongestDuration.
std::variant<mqtt::Duration, DurationError> parseDuration(std::string_view text);

// The notation of parseDuration in its shortest form: 90 s is "1m30s", 3600 s "1h", 0 "0s".
// Needs a duration of 0 or more; a fraction of a second is left out.
std::string durationText(mqtt::Duration duration);

// `text` in double quotes, as an error line shows what was given: control characters are
// written as \n, \r, \t or \xNN, so that the error stays one line whatever the text holds.
std::string quotedText(std::string_view text);

// The one line a carried-out command answers with, given how many pads it reached. A blank
// command answers nothing: the empty text.
std::string answerLine(const Command& command, std::uint32_t pads);

}  // namespace fleet
