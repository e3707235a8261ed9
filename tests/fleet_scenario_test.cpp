// Scenario files: the fleet's steering commands, each with its time from the start of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/scenario.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using testsupport::PrintTo;
using namespace std::chrono_literals;

Scenario parsed(std::string_view contents) {
    auto result = parseScenario("night.scenario", contents, 200);
    if (auto* scenario = std::get_if<Scenario>(&result)) return std::move(*scenario);
    ADD_FAILURE() << std::get<ScenarioError>(result).text;
    return {};
}

struct ExpectedStep {
    mqtt::Duration at;
    std::size_t kind;  // index in Command
    std::string text;
    std::size_t lineNumber;
};

void expectSteps(const Scenario& scenario, const std::vector<ExpectedStep>& expected) {
    ASSERT_EQ(scenario.steps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto& step = scenario.steps[i];
        EXPECT_EQ(step.at, expected[i].at);
        EXPECT_EQ(step.command.index(), expected[i].kind);
        EXPECT_EQ(step.text, expected[i].text);
        EXPECT_EQ(step.lineNumber, expected[i].lineNumber);
    }
}

const std::size_t kSwitch = Command{SwitchMode{}}.index();
const std::size_t kCut = Command{CutNetwork{}}.index();
const std::size_t kStall = Command{StallNetwork{}}.index();
const std::size_t kOff = Command{PowerOff{}}.index();
const std::size_t kStop = Command{StopRun{}}.index();

TEST(Scenarios, StepsKeepTimeTextAndLineAndSkipCommentsAndBlankLines) {
    const Scenario scenario = parsed(
        "# Evening\n"
        "\n"
        "0s all 0\n"
        "  30s\t0-99   41  # restless\n"
        "   # the night round\n"
        "2m cut 0-49 45s\n"
        "2m off 150\n"
        "10m stop\n");
    expectSteps(scenario, {{0s, kSwitch, "all 0", 3},
                           {30s, kSwitch, "0-99   41", 4},
                           {2min, kCut, "cut 0-49 45s", 6},
                           {2min, kOff, "off 150", 7},
                           {10min, kStop, "stop", 8}});
    const auto& cut = std::get<CutNetwork>(scenario.steps[2].command);
    EXPECT_EQ(cut.pads.first, 0u);
    EXPECT_EQ(cut.pads.last, 49u);
    EXPECT_EQ(cut.duration, 45s);
}

TEST(Scenarios, WindowsLineEndsAndNoFinalLineEnd) {
    const Scenario scenario = parsed("# Evening\r\n0s all 0\r\n\r\n1m30s all 3 # up\r\n5m stop");
    expectSteps(scenario,
                {{0s, kSwitch, "all 0", 2}, {90s, kSwitch, "all 3", 4}, {5min, kStop, "stop", 5}});
}

TEST(Scenarios, TheLatestTimeAndTheLongestDrillAreAccepted) {
    const Scenario scenario = parsed("0s stall all 1000h\n1000h stop\n");
    expectSteps(scenario, {{0s, kStall, "stall all 1000h", 1}, {1000h, kStop, "stop", 2}});
    EXPECT_EQ(std::get<StallNetwork>(scenario.steps[0].command).duration, 1000h);
}

struct BadScenarioCase {
    const char* name;
    const char* contents;
    const char* error;
};

class BadScenarios : public testing::TestWithParam<BadScenarioCase> {};

TEST_P(BadScenarios, GiveTheFirstErrorWithFileAndLine) {
    const auto result = parseScenario("night.scenario", GetParam().contents, 200);
    ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
    EXPECT_EQ(std::get<ScenarioError>(result).text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadScenarios,
    testing::Values(
        BadScenarioCase{"MalformedTime", "0s all 0\nsoon all 1\n",
                        "night.scenario:2: \"soon\" is not a time from the start (as 0s, 30s, "
                        "2m)"},
        BadScenarioCase{"CommandWithoutTime", "# Evening\n\nall 0\n",
                        "night.scenario:3: \"all\" is not a time from the start (as 0s, 30s, "
                        "2m)"},
        BadScenarioCase{"CarriageReturnInATime", "0\r5s all 1\n",
                        "night.scenario:1: \"0\\r5s\" is not a time from the start (as 0s, 30s, "
                        "2m)"},
        BadScenarioCase{"TimeWithoutCommand", "0s all 0\n30s   # later\n",
                        "night.scenario:2: a time but no command"},
        BadScenarioCase{"CommandError", "0s all 0\r\n1m cut 0-49 5x\r\n",
                        "night.scenario:2: not a duration: \"5x\" (as 45s, 2m, 1h30m)"},
        BadScenarioCase{"MalformedTimeDespiteAHugeNumber", "99999999999999999999x stop\n",
                        "night.scenario:1: \"99999999999999999999x\" is not a time from the "
                        "start (as 0s, 30s, 2m)"},
        BadScenarioCase{"TimeASecondOverTheLatest", "0s all 0\n1000h1s stop\n",
                        "night.scenario:2: a time from the start of at most 1000h: \"1000h1s\""},
        BadScenarioCase{"TimeAnHourOverTheLatest", "1001h stop\n",
                        "night.scenario:1: a time from the start of at most 1000h: \"1001h\""},
        BadScenarioCase{"TimeOfCenturies", "0s all 0\n\n2600000h stop\n",
                        "night.scenario:3: a time from the start of at most 1000h: \"2600000h\""},
        BadScenarioCase{"TimeBeyond64Bits", "99999999999999999999s stop\n",
                        "night.scenario:1: a time from the start of at most 1000h: "
                        "\"99999999999999999999s\""},
        BadScenarioCase{"StallOfCenturies", "0s all 0\n1m stall all 2600000h\n",
                        "night.scenario:2: a duration of at most 1000h: \"2600000h\""},
        BadScenarioCase{"PadOutsideTheFleet", "0s 200 1\n",
                        "night.scenario:1: no pad 200 in a fleet of 200"},
        BadScenarioCase{"TimeGoingBack", "0s all 0\n2m all 1\n2m all 2\n1m30s all 3\n",
                        "night.scenario:4: 1m30s is before the 2m of line 3"},
        BadScenarioCase{"FirstOfTwoErrors", "5s all 99\n1s stop now\n",
                        "night.scenario:1: mode 99 is outside 0 to 45"},
        BadScenarioCase{"Empty", "", "night.scenario: no commands"},
        BadScenarioCase{"OnlyCommentsAndBlanks", "# nothing yet\n\n  \t\r\n",
                        "night.scenario: no commands"}),
    testsupport::caseName);

struct ExampleCase {
    const char* name;
    const char* file;
};

class ExampleScenarios : public testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleScenarios, AreAcceptedForAFleetOf200AndEndTheRun) {
    const std::string path = std::string(EXAMPLES_DIR) + "/" + GetParam().file;
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    std::ostringstream contents;
    contents << file.rdbuf();
    const auto result = parseScenario(path, contents.str(), 200);
    ASSERT_TRUE(std::holds_alternative<Scenario>(result)) << std::get<ScenarioError>(result).text;
    const auto& steps = std::get<Scenario>(result).steps;
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(std::holds_alternative<StopRun>(steps.back().command));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExampleScenarios,
                         testing::Values(ExampleCase{"WardNight", "ward-night.scenario"},
                                         ExampleCase{"GatewayOutage", "gateway-outage.scenario"},
                                         ExampleCase{"PowerCut", "power-cut.scenario"}),
                         testsupport::caseName);

}  // namespace
}  // namespace fleet
