// Hands hostile text to the fleet's command language, as one command line and as a whole
// scenario file: every bad input gets its one line saying what is wrong, every command it
// takes is within the fleet and the duration limit and answers in one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "model/commands.h"
#include "model/scenario.h"

namespace {

constexpr std::string_view kFileName = "fuzz.scenario";

// A carriage return counts as a line break too. Empty text passes, so callers that need words test
// for them separately.
bool oneLine(std::string_view text) { return text.find_first_of("\n\r") == std::string_view::npos; }

// The pads a command reaches, none for those without pads.
struct PadsOf {
    const fleet::PadRange* operator()(const fleet::Blank&) const { return nullptr; }
    const fleet::PadRange* operator()(const fleet::StopRun&) const { return nullptr; }
    // Taken by each command type without an overload above. A new type that has no `pads` member
    // fails to compile here until it gets an overload of its own.
    template <typename WithPads>
    const fleet::PadRange* operator()(const WithPads& command) const {
        return &command.pads;
    }
};

void checkDuration(mqtt::Duration duration) {
    check(duration > mqtt::Duration::zero() && duration <= fleet::kLongestDuration,
          "a drill lasts longer than 0s and at most the longest duration");
    // The whole variant is compared, so a text that parses to an error fails the check just as a
    // different duration does.
    const auto again = fleet::parseDuration(fleet::durationText(duration));
    check(again == std::variant<mqtt::Duration, fleet::DurationError>{duration},
          "a drill's duration reads back from its text");
}

void checkCommand(const fleet::Command& command, std::uint32_t fleetSize) {
    if (const auto* pads = std::visit(PadsOf{}, command)) {
        // `last` is itself one of the pads, so it must be below the size: in a fleet of 200 the
        // highest is 199.
        check(pads->first <= pads->last && pads->last < fleetSize,
              "a command's pads are a range within the fleet");
    }
    if (const auto* cut = std::get_if<fleet::CutNetwork>(&command)) checkDuration(cut->duration);
    if (const auto* stall = std::get_if<fleet::StallNetwork>(&command)) {
        checkDuration(stall->duration);
    }
    const std::string answer = fleet::answerLine(command, fleetSize);
    check(oneLine(answer), "an answer is one line");
    // The equality binds both ways: a blank command must answer with nothing, and any other must
    // not.
    check(answer.empty() == std::holds_alternative<fleet::Blank>(command),
          "every command but a blank one answers");
}

void commandLine(std::string_view line, std::uint32_t fleetSize) {
    // The result holds either an error or a command, and the error branch returns, so the std::get
    // below cannot throw.
    const auto parsed = fleet::parseCommand(line, fleetSize);
    if (const auto* error = std::get_if<fleet::CommandError>(&parsed)) {
        check(!error->text.empty() && oneLine(error->text), "a bad line gets one line");
        return;
    }
    checkCommand(std::get<fleet::Command>(parsed), fleetSize);
}

void scenarioFile(std::string_view contents, std::uint32_t fleetSize) {
    const auto parsed = fleet::parseScenario(kFileName, contents, fleetSize);
    if (const auto* error = std::get_if<fleet::ScenarioError>(&parsed)) {
        check(error->text.starts_with(std::string(kFileName) + ":"),
              "a scenario error starts with the file name and a colon");
        check(oneLine(error->text), "a scenario error is one line");
        return;
    }
    const auto& steps = std::get<fleet::Scenario>(parsed).steps;
    check(!steps.empty(), "an accepted scenario has steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        check(steps[i].at <= fleet::kLongestDuration, "a step comes at most at the latest time");
        // The first step has no predecessor, and testing `i == 0` first keeps `steps[i - 1]`
        // within the vector. Steps at the same time are allowed.
        check(i == 0 || steps[i - 1].at <= steps[i].at, "the steps come in time order");
        // Blank is a valid result for a single command line, but a scenario must drop such lines
        // instead of keeping them as steps.
        check(!std::holds_alternative<fleet::Blank>(steps[i].command), "no step is blank");
        checkCommand(steps[i].command, fleetSize);
    }
}

}  // namespace

// The first byte picks the fleet's size, the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no fleet size to pick, and `size - 1` below would wrap round
    // to a huge length.
    if (size == 0) return 0;
    constexpr std::uint32_t kFleetSizes[] = {1, 200, 5000, 1000000};
    // The remainder maps any byte to one of the four sizes: 6 % 4 is 2, a fleet of 5000.
    const std::uint32_t fleetSize = kFleetSizes[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    commandLine(text, fleetSize);
    scenarioFile(text, fleetSize);
    return 0;
}
