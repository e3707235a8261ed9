/*
 * Turns one line of steering text into a Command or a one-line error, without touching a fleet.
 * parseCommand trims the line, splits it at the first space or tab, has parsePads read the left
 * part and pad::interpretLine the right. The pads are read first, so a line wrong in both parts
 * reports its pads. A blank line is a command of its own, not an error.
 */
#include "commands.h"

#include <charconv>

#include "pad/console_line.h"

namespace fleet {
namespace {

// The whole text must be the number: "7x" stops from_chars before the x, and a value past 32 bits
// sets error, so both give nullopt.
std::optional<std::uint32_t> padNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || at != end) return std::nullopt;
    return value;
}

std::variant<PadRange, CommandError> parsePads(std::string_view text, std::uint32_t fleetSize) {
    if (text == "all") return PadRange{0, fleetSize - 1};
    const auto dash = text.find('-');
    const auto first = padNumber(text.substr(0, dash));
    // With no dash, "7" becomes the range 7 to 7; in "3-4-5" the second part is "4-5" and is
    // refused.
    const auto last = dash == std::string_view::npos ? first : padNumber(text.substr(dash + 1));
    if (!first || !last) {
        return CommandError{"not pads: \"" + std::string(text) + "\" (all, K or K-L)"};
    }
    if (*first > *last) {
        return CommandError{"empty range \"" + std::string(text) + "\": " + std::to_string(*first) +
                            " is after " + std::to_string(*last)};
    }
    // Testing last is enough, since first is not above it by now.
    if (*last >= fleetSize) {
        return CommandError{"no pad " + std::to_string(*last) + " in a fleet of " +
                            std::to_string(fleetSize)};
    }
    return PadRange{*first, *last};
}

}  // namespace

std::variant<Command, CommandError> parseCommand(std::string_view line, std::uint32_t fleetSize) {
    const std::string_view text = pad::trimWhiteSpace(line);
    if (text.empty()) return Command{Blank{}};
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return CommandError{"expected \"<pads> <mode>\", got \"" + std::string(text) + "\""};
    }
    auto pads = parsePads(text.substr(0, space), fleetSize);
    if (auto* error = std::get_if<CommandError>(&pads)) return *error;
    const std::string_view modeText = text.substr(space + 1);
    const pad::ConsoleLine mode = pad::interpretLine(modeText);
    switch (mode.kind) {
    case pad::LineKind::Mode:
        return Command{SwitchMode{std::get<PadRange>(pads), mode.mode}};
    case pad::LineKind::OutOfRange:
        return CommandError{"mode " + std::string(pad::trimWhiteSpace(modeText)) +
                            " is outside 0 to 45"};
    case pad::LineKind::Blank:
    case pad::LineKind::NotANumber:
        break;
    }
    return CommandError{"not a mode: \"" + std::string(pad::trimWhiteSpace(modeText)) + "\""};
}

}  // namespace fleet
