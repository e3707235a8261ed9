// The fleet's steering lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "model/commands.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using testsupport::PrintTo;
using namespace std::chrono_literals;

// Pads count from 0 and both ends are included, so a single pad has first equal to last.
struct SteeringCase {
    const char* name;
    const char* line;
    std::uint32_t first;
    std::uint32_t last;
    std::int64_t mode;
};

class SteeringLines : public testing::TestWithParam<SteeringCase> {};

// The fleet has 200 pads here, which makes 199 the last valid number and "all" the range 0 to 199.
// The result nests two variants: first a command or an error, then the kind of command, so the
// test unpacks it in two steps.
TEST_P(SteeringLines, SelectPadsAndAModeAsExcutesConsoleReadsIt) {
    const auto& c = GetParam();
    const auto parsed = parseCommand(c.line, 200);
    // The text after << is evaluated only when the assertion fails, which is when the result does
    // hold a CommandError; reading it at any other time would throw.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << std::get<CommandError>(parsed).text;
    const auto* command = std::get_if<SwitchMode>(&std::get<Command>(parsed));
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->pads.first, c.first);
    EXPECT_EQ(command->pads.last, c.last);
    EXPECT_EQ(command->mode, c.mode);
}

// Modes are decimal numbers with an optional sign: "+044" is 44, not the octal 36, and "-0" is 0
// and not a negative mode. 45 is the highest mode accepted. Tabs, repeated spaces and a trailing
// "\r\n" around the parts are dropped, so lines with either kind of line ending work.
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

// The error is compared as a whole, so a change to the wording of a message in the parser has to
// be made here too.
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

// The first word picks the grammar: after a keyword a wrong number of words gives that command's
// usage, and otherwise everything after the pads is the mode, so "3 4" is one bad mode. Range
// errors name the offending number, 250 for "150-250". Quoted input has its control characters
// escaped, which keeps an error on one line; the last "\r" is trimmed before that. The literal is
// split after \x7f because the 4 would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSteeringLines,
    testing::Values(
        BadLineCase{"ModeAlone", "3", "expected \"<pads> <mode>\", got \"3\""},
        BadLineCase{"UnknownPads", "some 3", "not pads: \"some\" (all, K or K-L)"},
        BadLineCase{"NegativePad", "-1 3", "not pads: \"-1\" (all, K or K-L)"},
        BadLineCase{"PadOutsideTheFleet", "200 3", "no pad 200 in a fleet of 200"},
        BadLineCase{"RangeOutsideTheFleet", "150-250 3", "no pad 250 in a fleet of 200"},
        BadLineCase{"BackwardRange", "9-0 3", "empty range \"9-0\": 9 is after 0"},
        BadLineCase{"ModeTooHigh", "all 46", "mode 46 is outside 0 to 45"},
        BadLineCase{"ModeNegative", "all -1", "mode -1 is outside 0 to 45"},
        BadLineCase{"ModeNotANumber", "all 4.0", "not a mode: \"4.0\""},
        BadLineCase{"TwoModes", "all 3 4", "not a mode: \"3 4\""},
        BadLineCase{"ModeBeyond64Bits", "all 99999999999999999999",
                    "not a mode: \"99999999999999999999\""},
        BadLineCase{"CutWithoutDuration", "cut 0-49", "cut needs \"cut <pads> <duration>\""},
        BadLineCase{"StallWithAWordTooMany", "stall 0-49 5s now",
                    "stall needs \"stall <pads> <duration>\""},
        BadLineCase{"OffWithoutPads", "off", "off needs \"off <pads>\""},
        BadLineCase{"OnWithTwoSelectors", "on 1 2", "on needs \"on <pads>\""},
        BadLineCase{"StopWithAWord", "stop now", "stop needs \"stop\" alone"},
        BadLineCase{"CutOfBadPads", "cut some 5s", "not pads: \"some\" (all, K or K-L)"},
        BadLineCase{"OffOutsideTheFleet", "off 150-250", "no pad 250 in a fleet of 200"},
        BadLineCase{"CutOfUnknownUnit", "cut 0-49 5x",
                    "not a duration: \"5x\" (as 45s, 2m, 1h30m)"},
        BadLineCase{"CutOfASecondTooLong", "cut 0 1000h1s",
                    "a duration of at most 1000h: \"1000h1s\""},
        BadLineCase{"StallOfAnHourTooLong", "stall 0-9 1001h",
                    "a duration of at most 1000h: \"1001h\""},
        BadLineCase{"StallOfCenturies", "stall all 2600000h",
                    "a duration of at most 1000h: \"2600000h\""},
        BadLineCase{"StallBeyond64Bits", "stall 1 99999999999999999999s",
                    "a duration of at most 1000h: \"99999999999999999999s\""},
        BadLineCase{"CutMalformedDespiteAHugeNumber", "cut 1 99999999999999999999x",
                    "not a duration: \"99999999999999999999x\" (as 45s, 2m, 1h30m)"},
        BadLineCase{"CutOfNoTime", "cut 1 0s", "a cut must last longer than 0s"},
        BadLineCase{"StallOfNoTime", "stall all 0h0m", "a stall must last longer than 0s"},
        BadLineCase{"LineBreakInThePads", "cut 0\n1 5s", "not pads: \"0\\n1\" (all, K or K-L)"},
        BadLineCase{"ControlCharactersInTheMode",
                    "all 3\x01\t\x7f"
                    "4\r",
                    "not a mode: \"3\\x01\\t\\x7F4\""},
        BadLineCase{"KeywordsAreLowerCase", "Stop", "expected \"<pads> <mode>\", got \"Stop\""}),
    testsupport::caseName);

// A blank line is a valid command that does nothing, not an error, so an empty line typed by
// accident brings no complaint.
TEST(SteeringLines, BlankLinesAreNothing) {
    for (const char* line : {"", "   ", "\t\r\n"}) {
        const auto parsed = parseCommand(line, 200);
        ASSERT_TRUE(std::holds_alternative<Command>(parsed));
        EXPECT_TRUE(std::holds_alternative<Blank>(std::get<Command>(parsed)));
    }
}

// Both ends are written even for a single pad, so "off 7" shows as "off 7-7" and a wrong last pad
// can't hide.
std::string padsText(PadRange pads) {
    return std::to_string(pads.first) + "-" + std::to_string(pads.last);
}

// The count is in the unit of mqtt::Duration itself, microseconds, so 45 seconds give 45000000us
// and a slip in the conversion of units shows up.
std::string microseconds(mqtt::Duration duration) {
    return std::to_string(duration.count()) + "us";
}

// A command as text, to compare whole commands: kind, pads, mode or duration.
struct Show {
    // std::visit needs an overload for every alternative of Command, so a new kind of command
    // won't compile here until it gets one.
    std::string operator()(const Blank&) const { return "blank"; }
    std::string operator()(const SwitchMode& c) const {
        return "mode " + padsText(c.pads) + " " + std::to_string(c.mode);
    }
    std::string operator()(const CutNetwork& c) const {
        return "cut " + padsText(c.pads) + " " + microseconds(c.duration);
    }
    std::string operator()(const StallNetwork& c) const {
        return "stall " + padsText(c.pads) + " " + microseconds(c.duration);
    }
    std::string operator()(const PowerOff& c) const { return "off " + padsText(c.pads); }
    std::string operator()(const PowerOn& c) const { return "on " + padsText(c.pads); }
    std::string operator()(const StopRun&) const { return "stop"; }
};

struct KeywordCase {
    const char* name;
    const char* line;
    const char* command;  // as Show gives it
};

class KeywordLines : public testing::TestWithParam<KeywordCase> {};

// Comparing the text from Show checks the kind of command, its pads and its duration in one go,
// for commands whose types differ.
TEST_P(KeywordLines, StartTheOtherCommands) {
    const auto parsed = parseCommand(GetParam().line, 200);
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << std::get<CommandError>(parsed).text;
    EXPECT_EQ(std::visit(Show{}, std::get<Command>(parsed)), GetParam().command);
}

// An hour and a half is 5400 seconds, or 5400000000us, which is already too large for 32 bits. The
// longest duration, 1000h, is accepted itself; the lines refused above start one second beyond it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordLines,
    testing::Values(
        KeywordCase{"CutARange", "cut 0-49 45s", "cut 0-49 45000000us"},
        KeywordCase{"StallAllForHoursAndMinutes", "stall all 1h30m", "stall 0-199 5400000000us"},
        KeywordCase{"StallForTheLongestDuration", "stall all 1000h", "stall 0-199 3600000000000us"},
        KeywordCase{"OffOnePad", "off 7", "off 7-7"},
        KeywordCase{"OnTheLastPads", "on 100-199", "on 100-199"},
        KeywordCase{"Stop", "stop", "stop"},
        KeywordCase{"WhiteSpaceBetweenAndAround", " \tcut\t 3   2m \r\n", "cut 3-3 120000000us"}),
    testsupport::caseName);

// The text is both the input and the expected output, so it must be what durationText would write:
// "90s" can be read but would come back as "1m30s", and belongs in the test of other spellings
// below.
struct DurationCase {
    const char* name;
    const char* text;  // in its shortest form
    mqtt::Duration duration;
};

using ParsedDuration = std::variant<mqtt::Duration, DurationError>;

class Durations : public testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ReadAndWrittenInTheSameNotation) {
    // Wrapping the expected duration in the variant lets one comparison check both that parsing
    // succeeded and what it gave.
    EXPECT_EQ(parseDuration(GetParam().text), ParsedDuration{GetParam().duration});
    EXPECT_EQ(durationText(GetParam().duration), GetParam().text);
}

// Units that are zero are left out, as the minutes are in "2h5s". Only a duration of nothing keeps
// one, "0s", because an empty text could not be read back.
INSTANTIATE_TEST_SUITE_P(Cases, Durations,
                         testing::Values(DurationCase{"Zero", "0s", 0s},
                                         DurationCase{"Seconds", "45s", 45s},
                                         DurationCase{"Minutes", "2m", 2min},
                                         DurationCase{"MinutesAndSeconds", "1m30s", 90s},
                                         DurationCase{"Hours", "1h", 1h},
                                         DurationCase{"HoursAndSeconds", "2h5s", 2h + 5s},
                                         DurationCase{"AllThree", "1h1m1s", 1h + 1min + 1s},
                                         DurationCase{"Longest", "1000h", 1000h}),
                         testsupport::caseName);

// A number may exceed what its unit usually holds, and leading zeros don't matter: "1h90m" is two
// and a half hours. The limit applies to the sum, so "999h59m60s" is allowed, as its parts add up
// to exactly 1000h.
TEST(Durations, AnyWholeNumberOfAUnitIsRead) {
    EXPECT_EQ(parseDuration("90s"), ParsedDuration{90s});
    EXPECT_EQ(parseDuration("1h90m"), ParsedDuration{1h + 90min});
    EXPECT_EQ(parseDuration("007s"), ParsedDuration{7s});
    EXPECT_EQ(parseDuration("3600000s"), ParsedDuration{1000h});
    EXPECT_EQ(parseDuration("999h59m60s"), ParsedDuration{1000h});
}

// The text is cut down to whole seconds, not rounded: 999 ms becomes "0s" and 1500 ms becomes
// "1s".
TEST(Durations, FractionsOfASecondAreLeftOutOfTheText) {
    EXPECT_EQ(durationText(1500ms), "1s");
    EXPECT_EQ(durationText(999ms), "0s");
}

struct RefusedDurationCase {
    const char* name;
    const char* text;
    DurationError error;
};

class RefusedDurations : public testing::TestWithParam<RefusedDurationCase> {};

TEST_P(RefusedDurations, AreMalformedOrTooLong) {
    EXPECT_EQ(parseDuration(GetParam().text), ParsedDuration{GetParam().error});
}

// The two errors lead to different messages: Malformed text is answered with examples of the
// notation, while TooLong text is well formed and is answered with the limit of 1000h.
constexpr auto kMalformed = DurationError::Malformed;
constexpr auto kTooLong = DurationError::TooLong;

// Malformed wins over TooLong: "2600000h99999999999999999999" breaks the limit with its hours, but
// its last number has no unit, so the whole text must be checked before a length is complained of.
// The large values guard the arithmetic: 9223372036855 seconds fit in 64 bits, but as microseconds
// they just pass the signed maximum of 9223372036854775807, and twenty nines don't fit even as a
// number. Both must give TooLong and not wrap round to a short duration.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDurations,
    testing::Values(
        RefusedDurationCase{"Empty", "", kMalformed},
        RefusedDurationCase{"UnitWithoutNumber", "s", kMalformed},
        RefusedDurationCase{"NumberWithoutUnit", "45", kMalformed},
        RefusedDurationCase{"LastNumberWithoutUnit", "1h30", kMalformed},
        RefusedDurationCase{"EmptyNumberAfterAUnit", "1hm", kMalformed},
        RefusedDurationCase{"OtherUnit", "5x", kMalformed},
        RefusedDurationCase{"UpperCaseUnit", "5S", kMalformed},
        RefusedDurationCase{"SpaceInside", "1m 30s", kMalformed},
        RefusedDurationCase{"SpaceBefore", " 5s", kMalformed},
        RefusedDurationCase{"UnitsOutOfOrder", "1s1m", kMalformed},
        RefusedDurationCase{"UnitTwice", "1m1m", kMalformed},
        RefusedDurationCase{"Sign", "+5s", kMalformed},
        RefusedDurationCase{"Negative", "-5s", kMalformed},
        RefusedDurationCase{"Fraction", "1.5s", kMalformed},
        RefusedDurationCase{"HugeNumberOfAnotherUnit", "99999999999999999999x", kMalformed},
        RefusedDurationCase{"HugeNumberWithoutUnit", "2600000h99999999999999999999", kMalformed},
        RefusedDurationCase{"ASecondOverTheLongest", "1000h1s", kTooLong},
        RefusedDurationCase{"AnHourOverTheLongest", "1001h", kTooLong},
        RefusedDurationCase{"SecondsOverTheLongest", "3600001s", kTooLong},
        RefusedDurationCase{"PartsWithinButTheirSumOver", "1000h59m", kTooLong},
        RefusedDurationCase{"Centuries", "2600000h", kTooLong},
        RefusedDurationCase{"SecondsBeyondADuration", "9223372036855s", kTooLong},
        RefusedDurationCase{"NumberBeyond64Bits", "99999999999999999999s", kTooLong},
        RefusedDurationCase{"HoursBeyond64BitsThenMore", "99999999999999999999h1m1s", kTooLong}),
    testsupport::caseName);

// The number of pads is passed beside the command because it can be smaller than the range the
// command names.
struct AnswerCase {
    const char* name;
    Command command;
    std::uint32_t pads;
    const char* line;
};

class AnswerLines : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerLines, SayWhatWasDoneToHowManyPads) {
    EXPECT_EQ(answerLine(GetParam().command, GetParam().pads), GetParam().line);
}

// The stall names pads 50 to 99, fifty of them, yet its answer says 37, the number passed in.
// Durations are written in their shortest form, so 150s reads "2m30s". The answer to a stop leaves
// out the number even though it is given 200, and a blank line gets an empty answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerLines,
    testing::Values(AnswerCase{"SwitchMode", SwitchMode{{0, 199}, 41}, 200,
                               "Switched 200 pads to Mode: 41"},
                    AnswerCase{"CutNetwork", CutNetwork{{0, 49}, 45s}, 50,
                               "Cut the network of 50 pads for 45s"},
                    AnswerCase{"StallNetwork", StallNetwork{{50, 99}, 150s}, 37,
                               "Stalled the network of 37 pads for 2m30s"},
                    AnswerCase{"PowerOff", PowerOff{{0, 99}}, 100, "Switched off 100 pads"},
                    AnswerCase{"PowerOn", PowerOn{{5, 5}}, 1, "Switched on 1 pads"},
                    AnswerCase{"StopRun", StopRun{}, 200, "Stopping"},
                    AnswerCase{"BlankAnswersNothing", Blank{}, 0, ""}),
    testsupport::caseName);

}  // namespace
}  // namespace fleet
