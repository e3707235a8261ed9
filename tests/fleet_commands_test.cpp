// The fleet's steering lines.
#include <gtest/gtest.h>

#include "commands.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using testsupport::PrintTo;

struct SteeringCase {
    const char* name;
    const char* line;
    std::uint32_t first;
    std::uint32_t last;
    std::int64_t mode;
};

class SteeringLines : public testing::TestWithParam<SteeringCase> {};

TEST_P(SteeringLines, SelectPadsAndAModeAsExcutesConsoleReadsIt) {
    const auto& c = GetParam();
    const auto parsed = parseCommand(c.line, 200);
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << std::get<CommandError>(parsed).text;
    const auto* command = std::get_if<SwitchMode>(&std::get<Command>(parsed));
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->pads.first, c.first);
    EXPECT_EQ(command->pads.last, c.last);
    EXPECT_EQ(command->mode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SteeringLines,
    testing::Values(SteeringCase{"All", "all 3", 0, 199, 3},
                    SteeringCase{"OnePad", "5 41", 5, 5, 41},
                    SteeringCase{"Range", "0-9 44", 0, 9, 44},
                    SteeringCase{"LastPad", "199 0", 199, 199, 0},
                    SteeringCase{"ModeWithSignAndZeros", "all +044", 0, 199, 44},
                    SteeringCase{"MinusZero", "all -0", 0, 199, 0},
                    SteeringCase{"ModeAbove4WithoutARow", "7 45", 7, 7, 45},
                    SteeringCase{"WhiteSpaceAround", " \t3-4   2\r\n", 3, 4, 2}),
    testsupport::caseName);

struct BadLineCase {
    const char* name;
    const char* line;
    const char* error;
};

class BadSteeringLines : public testing::TestWithParam<BadLineCase> {};

TEST_P(BadSteeringLines, SayWhatIsWrong) {
    const auto parsed = parseCommand(GetParam().line, 200);
    ASSERT_TRUE(std::holds_alternative<CommandError>(parsed));
    EXPECT_EQ(std::get<CommandError>(parsed).text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSteeringLines,
    testing::Values(BadLineCase{"ModeAlone", "3", "expected \"<pads> <mode>\", got \"3\""},
                    BadLineCase{"UnknownPads", "some 3", "not pads: \"some\" (all, K or K-L)"},
                    BadLineCase{"NegativePad", "-1 3", "not pads: \"-1\" (all, K or K-L)"},
                    BadLineCase{"PadOutsideTheFleet", "200 3", "no pad 200 in a fleet of 200"},
                    BadLineCase{"RangeOutsideTheFleet", "150-250 3",
                                "no pad 250 in a fleet of 200"},
                    BadLineCase{"BackwardRange", "9-0 3", "empty range \"9-0\": 9 is after 0"},
                    BadLineCase{"ModeTooHigh", "all 46", "mode 46 is outside 0 to 45"},
                    BadLineCase{"ModeNegative", "all -1", "mode -1 is outside 0 to 45"},
                    BadLineCase{"ModeNotANumber", "all 4.0", "not a mode: \"4.0\""},
                    BadLineCase{"TwoModes", "all 3 4", "not a mode: \"3 4\""},
                    BadLineCase{"ModeBeyond64Bits", "all 99999999999999999999",
                                "not a mode: \"99999999999999999999\""}),
    testsupport::caseName);

TEST(SteeringLines, BlankLinesAreNothing) {
    for (const char* line : {"", "   ", "\t\r\n"}) {
        const auto parsed = parseCommand(line, 200);
        ASSERT_TRUE(std::holds_alternative<Command>(parsed));
        EXPECT_TRUE(std::holds_alternative<Blank>(std::get<Command>(parsed)));
    }
}

}  // namespace
}  // namespace fleet
