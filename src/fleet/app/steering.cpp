/*
 * Feeds commands to execute from two sources: a loop that blocks its thread on standard input, and
 * a chain of timer waits that walks a scenario. Both answer through say, so their lines do not
 * mix. A scenario is parsed in full at loading, so runScenario meets only steps that parsed.
 */
#include "app/steering.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/output.h"
#include "model/commands.h"
#include "pad/console_line.h"

namespace fleet {

void steer(Fleet& fleet) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto parsed = parseCommand(line, fleet.options.pads);
        if (auto* error = std::get_if<CommandError>(&parsed)) {
            say(error->text);
            continue;
        }
        const Command& command = std::get<Command>(parsed);
        // A blank line is skipped without an answer.
        if (!std::holds_alternative<Blank>(command)) {
            execute(fleet, command, std::string(pad::trimWhiteSpace(line)), say);
        }
    }
}

std::shared_ptr<const Scenario> loadScenario(const FleetOptions& options) {
    if (!options.scenario) return nullptr;
    const std::string& path = *options.scenario;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    // This catches a file that did not open. An empty file marks only the string stream as failed,
    // so it reaches the parser as empty text.
    if (!file) refuse("cannot read the scenario " + path, 2);
    auto parsed = parseScenario(path, contents.str(), options.pads);
    if (auto* error = std::get_if<ScenarioError>(&parsed)) refuse(error->text, 2);
    return std::make_shared<Scenario>(std::get<Scenario>(std::move(parsed)));
}

void runScenario(Fleet& fleet, std::shared_ptr<const Scenario> scenario, std::size_t next,
                 std::chrono::steady_clock::time_point start) {
    // Ends the chain, at once for a scenario without steps. The pointer is dereferenced first, so
    // the null that loadScenario returns without --scenario must not be passed in.
    if (next == scenario->steps.size()) return;
    // Each deadline counts from start, not from the previous step, so delays do not add up: steps
    // at 10 and 15 seconds stay 5 apart even if the first runs late.
    fleet.scenarioTimer->expires_at(mqtt::steadyInstant(
        mqtt::laterBy(std::chrono::duration_cast<mqtt::Time>(start.time_since_epoch()),
                      scenario->steps[next].at)));
    // The handler's copy of the shared pointer keeps the steps alive during the wait; the fleet is
    // held by reference and must outlive it.
    fleet.scenarioTimer->async_wait([&fleet, scenario, next, start](const asio::error_code& code) {
        if (code) return;
        const ScenarioStep& step = scenario->steps[next];
        execute(fleet, step.command, step.text,
                [at = durationText(step.at)](const std::string& answer) {
                    say("[" + at + "] " + answer);
                });
        runScenario(fleet, scenario, next + 1, start);
    });
}

}  // namespace fleet
