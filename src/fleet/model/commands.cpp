/*
 * Turns a line of text into a Command, or into an error that says what is wrong with it.
 * parseCommand trims the line and chooses by its first word: cut and stall go to parseTrouble, off
 * and on to parsePower, and a line with no keyword to parseSwitch. Those three read their pads
 * through parsePads, and the first error found ends the parse. durationText and answerLine go the
 * other way, from values to text, and quotedText puts the input into error lines. Nothing is kept
 * between calls.
 */
#include "model/commands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "pad/console_line.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;

// Both ends of the result are inclusive: in a fleet of 10, "all" gives 0 to 9, "3" gives 3 to 3
// and "2-5" gives 2 to 5.
std::variant<PadRange, CommandError> parsePads(std::string_view text, std::uint32_t fleetSize) {
    if (text == "all") return PadRange{0, fleetSize - 1};
    const auto dash = text.find('-');
    const auto first = parsePadNumber(text.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : parsePadNumber(text.substr(dash + 1));
    // An open range such as "3-" or "-3" ends here, because its empty side is no number. So does
    // "1-2-3": only the first dash splits, which leaves "2-3" as the last pad.
    if (!first || !last) {
        return CommandError{"not pads: " + quotedText(text) + " (all, K or K-L)"};
    }
    if (*first > *last) {
        return CommandError{"empty range " + quotedText(text) + ": " + std::to_string(*first) +
                            " is after " + std::to_string(*last)};
    }
    // Checking the last pad is enough, since the first is not above it by now.
    if (*last >= fleetSize) {
        return CommandError{"no pad " + std::to_string(*last) + " in a fleet of " +
                            std::to_string(fleetSize)};
    }
    return PadRange{*first, *last};
}

std::variant<Command, CommandError> parseSwitch(std::string_view text, std::uint32_t fleetSize) {
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return CommandError{"expected \"<pads> <mode>\", got " + quotedText(text)};
    }
    auto pads = parsePads(text.substr(0, space), fleetSize);
    if (auto* error = std::get_if<CommandError>(&pads)) return *error;
    // Everything after the first blank is the mode text, further words and blanks included;
    // interpretLine decides whether it is a mode.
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
    return CommandError{"not a mode: " + quotedText(pad::trimWhiteSpace(modeText))};
}

// The words of a trimmed line, split at runs of spaces and tabs.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        // With no blank left, find_first_of gives npos, and the minimum turns that into the rest
        // of the text as the last word.
        const auto end = std::min(text.find_first_of(" \t"), text.size());
        found.push_back(text.substr(0, end));
        text.remove_prefix(end);
        // Skipping the whole run of blanks keeps empty words out, so "cut 3   45s" still counts as
        // three words.
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    }
    return found;
}

// "cut <pads> <duration>" and "stall <pads> <duration>".
template <typename Trouble>
std::variant<Command, CommandError> parseTrouble(const std::vector<std::string_view>& line,
                                                 std::uint32_t fleetSize) {
    // The messages take the keyword from the line itself, so one template serves both commands.
    const std::string keyword(line[0]);
    if (line.size() != 3) {
        return CommandError{keyword + " needs \"" + keyword + " <pads> <duration>\""};
    }
    auto pads = parsePads(line[1], fleetSize);
    if (auto* error = std::get_if<CommandError>(&pads)) return *error;
    const auto parsed = parseDuration(line[2]);
    if (const auto* error = std::get_if<DurationError>(&parsed)) {
        const std::string quoted = quotedText(line[2]);
        // Both cases return, so the std::get below only runs when a duration was parsed.
        switch (*error) {
        case DurationError::Malformed:
            return CommandError{"not a duration: " + quoted + " (as 45s, 2m, 1h30m)"};
        case DurationError::TooLong:
            return CommandError{"a duration of at most " + durationText(kLongestDuration) + ": " +
                                quoted};
        }
    }
    const auto duration = std::get<mqtt::Duration>(parsed);
    // "0s" is well formed to parseDuration, so it has to be refused here.
    if (duration == mqtt::Duration::zero()) {
        return CommandError{"a " + keyword + " must last longer than 0s"};
    }
    return Command{Trouble{std::get<PadRange>(pads), duration}};
}

// "off <pads>" and "on <pads>".
template <typename Power>
std::variant<Command, CommandError> parsePower(const std::vector<std::string_view>& line,
                                               std::uint32_t fleetSize) {
    const std::string keyword(line[0]);
    if (line.size() != 2) return CommandError{keyword + " needs \"" + keyword + " <pads>\""};
    auto pads = parsePads(line[1], fleetSize);
    if (auto* error = std::get_if<CommandError>(&pads)) return *error;
    return Command{Power{std::get<PadRange>(pads)}};
}

struct Unit {
    char letter;
    mqtt::Duration length;
};

// Largest first: parseDuration enforces this order by walking the table once, and durationText
// needs it to take out the hours before the minutes.
constexpr std::array<Unit, 3> kUnits{{{'h', 1h}, {'m', 1min}, {'s', 1s}}};

}  // namespace

std::optional<std::uint32_t> parsePadNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "12a" is caught by the end
    // check. It takes no sign or leading blank for an unsigned value, and 4294967296 fails as out
    // of range.
    if (text.empty() || error != std::errc{} || at != end) return std::nullopt;
    return value;
}

std::variant<Command, CommandError> parseCommand(std::string_view line, std::uint32_t fleetSize) {
    const std::string_view text = pad::trimWhiteSpace(line);
    if (text.empty()) return Command{Blank{}};
    // The words are views into the caller's line. The text is not empty here, so there is a first
    // word.
    const auto parts = words(text);
    const std::string_view keyword = parts[0];
    if (keyword == "cut") return parseTrouble<CutNetwork>(parts, fleetSize);
    if (keyword == "stall") return parseTrouble<StallNetwork>(parts, fleetSize);
    if (keyword == "off") return parsePower<PowerOff>(parts, fleetSize);
    if (keyword == "on") return parsePower<PowerOn>(parts, fleetSize);
    if (keyword == "stop") {
        if (parts.size() != 1) return CommandError{"stop needs \"stop\" alone"};
        return Command{StopRun{}};
    }
    // parseSwitch gets the trimmed text, not the words, as it splits the line itself.
    return parseSwitch(text, fleetSize);
}

std::variant<mqtt::Duration, DurationError> parseDuration(std::string_view text) {
    if (text.empty()) return DurationError::Malformed;
    using Count = mqtt::Duration::rep;
    // The form is checked to the end before the length: a malformed text is malformed
    // however large its numbers.
    bool tooLong = false;
    mqtt::Duration total{};
    // The position in the table only moves forward. In "1h30m" the h leaves it at m, which the
    // second part then finds; in "30m1h" it is already at s, so the h is not found and the text is
    // malformed.
    auto unit = kUnits.begin();
    while (!text.empty()) {
        const auto digits = std::min(text.find_first_not_of("0123456789"), text.size());
        // A part needs digits and a letter after them: "h" has no digits and "45" no unit.
        if (digits == 0 || digits == text.size()) return DurationError::Malformed;
        while (unit != kUnits.end() && unit->letter != text[digits]) ++unit;
        if (unit == kUnits.end()) return DurationError::Malformed;
        Count number = 0;
        // The digits were checked above, so the only error left is a number too large for Count.
        const auto read = std::from_chars(text.data(), text.data() + digits, number).ec;
        // Each part within the limit keeps the sum of the three far from overflowing.
        if (read != std::errc{} || number > kLongestDuration / unit->length) {
            tooLong = true;
        } else {
            total += number * unit->length;
        }
        // Stepping past the unit just used makes a repeat such as "1m2m" malformed.
        ++unit;
        text.remove_prefix(digits + 1);
    }
    // The parts can each be within the limit and their sum over it, as in "1000h1s".
    if (tooLong || total > kLongestDuration) return DurationError::TooLong;
    return total;
}

std::string durationText(mqtt::Duration duration) {
    std::string text;
    for (const auto& unit : kUnits) {
        const auto count = duration / unit.length;
        // Only the remainder goes on to the next unit: 5400 s gives 1h, then 30m, then no seconds,
        // which are left out.
        duration -= count * unit.length;
        if (count != 0) text += std::to_string(count) + unit.letter;
    }
    return text.empty() ? "0s" : text;
}

std::string quotedText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 would be negative and compare below 0x20. As
        // unsigned they pass through unchanged, which keeps UTF-8 text readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else {
            quoted += "\\x";
            // High half first: the escape byte 0x1B becomes \x1B.
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0xF];
        }
    }
    return quoted + '"';
}

std::string answerLine(const Command& command, std::uint32_t pads) {
    const std::string count = std::to_string(pads) + " pads";
    struct Answer {
        // A reference is enough, as count outlives the visit below.
        const std::string& count;
        std::string operator()(const Blank&) const { return {}; }
        std::string operator()(const SwitchMode& c) const {
            return "Switched " + count + " to Mode: " + std::to_string(c.mode);
        }
        std::string operator()(const CutNetwork& c) const {
            return "Cut the network of " + count + " for " + durationText(c.duration);
        }
        std::string operator()(const StallNetwork& c) const {
            return "Stalled the network of " + count + " for " + durationText(c.duration);
        }
        std::string operator()(const PowerOff&) const { return "Switched off " + count; }
        std::string operator()(const PowerOn&) const { return "Switched on " + count; }
        std::string operator()(const StopRun&) const { return "Stopping"; }
    };
    // std::visit needs an overload for each alternative, so a new command without an answer does
    // not compile.
    return std::visit(Answer{count}, command);
}

}  // namespace fleet
