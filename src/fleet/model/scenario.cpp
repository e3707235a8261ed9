/*
 * Turns a scenario's text into time-ordered steps, or into the first error found. parseScenario
 * cuts the text into lines, drops comments and blank lines and hands the rest to parseStep, which
 * reads a time and then a command. parseStep knows nothing of where its line stands, so
 * parseScenario puts the file name and line number before its errors and fills in the step's line
 * number.
 */
#include "model/scenario.h"

#include <algorithm>

#include "pad/console_line.h"

namespace fleet {
namespace {

// One line's step, or what is wrong with it (without the file and line). The line is trimmed,
// its comment cut off, and not empty.
std::variant<ScenarioStep, std::string> parseStep(std::string_view line, std::uint32_t fleetSize) {
    // A line without a blank is all time: "30s" passes as a time and then fails for want of a
    // command, while "stop" fails as a malformed time.
    const auto timeEnd = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view timeText = line.substr(0, timeEnd);
    const auto at = parseDuration(timeText);
    if (const auto* error = std::get_if<DurationError>(&at)) {
        const std::string quoted = quotedText(timeText);
        switch (*error) {
        case DurationError::Malformed:
            return quoted + " is not a time from the start (as 0s, 30s, 2m)";
        case DurationError::TooLong:
            return "a time from the start of at most " + durationText(kLongestDuration) + ": " +
                   quoted;
        }
    }
    const std::string_view text = pad::trimWhiteSpace(line.substr(timeEnd));
    if (text.empty()) return "a time but no command";
    auto parsed = parseCommand(text, fleetSize);
    if (auto* error = std::get_if<CommandError>(&parsed)) return error->text;
    return ScenarioStep{std::get<mqtt::Duration>(at), std::get<Command>(std::move(parsed)),
                        std::string(text), 0};
}

}  // namespace

std::variant<Scenario, ScenarioError> parseScenario(std::string_view fileName,
                                                    std::string_view contents,
                                                    std::uint32_t fleetSize) {
    Scenario scenario;
    std::size_t lineNumber = 0;
    while (!contents.empty()) {
        const auto lineEnd = std::min(contents.find('\n'), contents.size());
        std::string_view line = contents.substr(0, lineEnd);
        // Steps over the '\n' too. A last line without one ends at the end of the text, where
        // lineEnd + 1 would be one too many for remove_prefix: for "0s stop", min(8, 7) removes 7.
        contents.remove_prefix(std::min(lineEnd + 1, contents.size()));
        ++lineNumber;
        // Trimming takes a Windows line end's '\r' too, being white space.
        line = pad::trimWhiteSpace(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto fail = [&](const std::string& what) {
            return ScenarioError{std::string(fileName) + ":" + std::to_string(lineNumber) + ": " +
                                 what};
        };
        auto parsed = parseStep(line, fleetSize);
        if (auto* error = std::get_if<std::string>(&parsed)) return fail(*error);
        auto& step = std::get<ScenarioStep>(parsed);
        step.lineNumber = lineNumber;
        // Comparing with the last step is enough, as those before it are already in order. Equal
        // times pass and keep their file order.
        if (!scenario.steps.empty() && step.at < scenario.steps.back().at) {
            const auto& before = scenario.steps.back();
            return fail(durationText(step.at) + " is before the " + durationText(before.at) +
                        " of line " + std::to_string(before.lineNumber));
        }
        scenario.steps.push_back(std::move(step));
    }
    if (scenario.steps.empty()) return ScenarioError{std::string(fileName) + ": no commands"};
    return scenario;
}

}  // namespace fleet
