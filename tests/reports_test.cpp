/*
 * Checks the pad report payloads at each step from mode number to JSON text. A mode selects a row
 * of event, sensor string and one-minute activity, makeBed merges that row with fixed values and
 * the caller's data type, and toJson encodes the result as text or reports an error. Expected
 * texts are spelled out here or assembled by bedJson, so a change in the encoder's key order,
 * spacing or number format fails the comparison. The last test compares the shared payloads with
 * freshly built ones.
 */
#include "pad/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using pad::Bed;
using pad::makeBed;
using pad::makeOnline;
using pad::modeRow;
using pad::Online;
using pad::toJson;

constexpr std::string_view kAllZero = "000000000000000000000000000000";

// The Bed text with everything but the changing values fixed, written out independently of
// the code under test.
std::string bedJson(std::int64_t dataType, std::int64_t event, std::string_view sensors,
                    std::int64_t activity1Min) {
    // The values are inserted without JSON escaping, which is enough because the callers pass
    // sensor strings made only of digits.
    return R"({"dataType":)" + std::to_string(dataType) + R"(,"event":)" + std::to_string(event) +
           R"(,"sensors":")" + std::string(sensors) +
           R"(","activity":10,"activityTop":5,"activityMiddle":3,"activityDown":2,)"
           R"("activity_1min":)" +
           std::to_string(activity1Min) +
           R"(,"sleepStatus":0,"pressedTime":0,)"
           R"("gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}})";
}

struct ModeCase {
    std::int64_t mode;
    std::int64_t event;
    std::int64_t activity1Min;
    std::string_view sensors;
    // Length of the whole text, counted apart from bedJson. It is 259 while data type, event and
    // activity1Min each take one digit; mode 44's activity of 30 adds a digit and makes it 260.
    std::size_t jsonSize;
};

TEST(ModeTable, EveryListedModeHasItsOwnRowAndJson) {
    // Modes 4, 41, 42 and 44 share event 4, so only the sensors and the activity tell their rows
    // apart: 41 and 42 put 2 and 3 where mode 4 has 1, and 44 clears the last group.
    const ModeCase cases[] = {
        {0, 0, 0, kAllZero, 259},
        {1, 1, 2, "000000000011000110000000000000", 259},
        {2, 2, 3, "000000000000011000110000000000", 259},
        {3, 3, 4, "000000000001110011100000000000", 259},
        {4, 4, 5, "011100111001110011100111001110", 259},
        {41, 4, 6, "022200222002220022200222002220", 259},
        {42, 4, 7, "033300333003330033300333003330", 259},
        {44, 4, 30, "011100111001110011100111000000", 260},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const pad::ModeRow row = modeRow(c.mode);
        // std::tie binds references, so the three fields are compared by value in one check
        // without copying the row.
        EXPECT_EQ(std::tie(row.event, row.activity1Min, row.sensors),
                  std::tie(c.event, c.activity1Min, c.sensors));
        const pad::JsonText json = toJson(makeBed(1, c.mode));
        EXPECT_FALSE(json.error.has_value());
        EXPECT_EQ(json.text, bedJson(1, c.event, c.sensors, c.activity1Min));
        EXPECT_EQ(json.text.size(), c.jsonSize);
    }
}

TEST(ModeTable, EveryOtherModeTakesTheFallbackRow) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    // The values sit beside and between the listed modes (5, 40, 43, 45), include the negative of
    // a listed one (-44), and reach both ends of the integer range.
    const std::int64_t modes[] = {5, 6, 39, 40, 43, 45, 46, 100, 1000, -1, -44, kLowest, kHighest};
    for (const std::int64_t mode : modes) {
        SCOPED_TRACE(mode);
        const pad::ModeRow row = modeRow(mode);
        // The activity of 1 is what separates the fallback from mode 0, which has the same event
        // and sensors but an activity of 0. make_tuple is used on this side because std::tie
        // cannot bind temporaries.
        EXPECT_EQ(std::tie(row.event, row.activity1Min, row.sensors),
                  std::make_tuple(std::int64_t{0}, std::int64_t{1}, kAllZero));
        const pad::JsonText json = toJson(makeBed(0, mode));
        EXPECT_EQ(json.text, bedJson(0, 0, kAllZero, 1));
        EXPECT_EQ(json.text.size(), 259u);
    }
}

TEST(BedReport, HoldsTheFixedValuesAndTheCallersDataTypeAndMode) {
    const Bed bed = makeBed(2, 41);
    EXPECT_EQ(bed.DataType, 2);
    EXPECT_EQ(bed.Event, 4);
    EXPECT_EQ(bed.Sensors, "022200222002220022200222002220");
    EXPECT_EQ(bed.Activity, 10);
    EXPECT_EQ(bed.ActivityTop, 5);
    EXPECT_EQ(bed.ActivityMiddle, 3);
    EXPECT_EQ(bed.ActivityDown, 2);
    EXPECT_EQ(bed.Activity1Min, 6);
    EXPECT_EQ(bed.SleepStatus, 0);
    EXPECT_EQ(bed.PressedTime, 0);
    EXPECT_EQ(bed.GateWay.Type, "Kimbralgate");
    EXPECT_EQ(bed.GateWay.ID, "Kimbralgate-02B7E4600000");
    EXPECT_EQ(bed.GateWay.RSSI, -50);
}

TEST(BedReport, EncodesAsTheDocumentedCompactJson) {
    // The first two texts are written in full, so they hold even if bedJson is wrong. The third
    // passes data type -7, which makeBed and toJson carry through without a range check.
    const std::pair<Bed, std::string> cases[] = {
        {makeBed(0, 0),
         R"({"dataType":0,"event":0,"sensors":"000000000000000000000000000000","activity":10,)"
         R"("activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":0,)"
         R"("sleepStatus":0,"pressedTime":0,)"
         R"("gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}})"},
        {makeBed(2, 41),
         R"({"dataType":2,"event":4,"sensors":"022200222002220022200222002220","activity":10,)"
         R"("activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":6,)"
         R"("sleepStatus":0,"pressedTime":0,)"
         R"("gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}})"},
        {makeBed(-7, 44), bedJson(-7, 4, "011100111001110011100111000000", 30)},
    };
    for (const auto& [bed, expected] : cases) {
        const pad::JsonText json = toJson(bed);
        EXPECT_FALSE(json.error.has_value());
        EXPECT_EQ(json.text, expected);
    }
}

TEST(BedReport, LeavesRssiOutWhenZero) {
    Bed bed = makeBed(1, 3);
    // Omission on zero applies to rssi and not to numbers in general: sleepStatus and pressedTime
    // are also 0 and must stay in the text.
    bed.GateWay.RSSI = 0;
    EXPECT_EQ(toJson(bed).text,
              R"({"dataType":1,"event":3,"sensors":"000000000001110011100000000000",)"
              R"("activity":10,"activityTop":5,"activityMiddle":3,"activityDown":2,)"
              R"("activity_1min":4,"sleepStatus":0,"pressedTime":0,)"
              R"("gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}})");
}

TEST(OnlineReport, HoldsTheFixedValuesAndEncodesAsThe107DocumentedBytes) {
    const Online online = makeOnline();
    EXPECT_EQ(online.Online, 1);
    EXPECT_EQ(online.FirmwareVer, 5.6);
    EXPECT_EQ(online.Battery, 1.0);
    EXPECT_EQ(online.Gateway.Type, "Kimbralgate");
    EXPECT_EQ(online.Gateway.ID, "Kimbralgate-02B7E4600000");

    const pad::JsonText json = toJson(online);
    EXPECT_FALSE(json.error.has_value());
    // A battery of 1.0 is written as 1, without a fraction, while 5.6 keeps its shortest form.
    // This gateway has no rssi key.
    EXPECT_EQ(json.text, R"({"online":1,"firmwareVer":5.6,"battery":1,)"
                         R"("gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}})");
    EXPECT_EQ(json.text.size(), 107u);
}

TEST(OnlineReport, AnUnencodableValueGivesTheEncoderErrorAndNoText) {
    Online online = makeOnline();
    // JSON has no way to write NaN, so this forces the encoder's failure path. The text must then
    // be empty rather than cut off partway.
    online.Battery = std::nan("");
    const pad::JsonText json = toJson(online);
    EXPECT_EQ(json.error, "json: unsupported value: NaN");
    EXPECT_TRUE(json.text.empty());
}

// The payloads made once are those made afresh, for every data type a pad sends and any mode,
// whether it has a row of its own or takes the fallback.
TEST(SharedPayloads, AreThePayloadsMadeAfresh) {
    // With 0 to 100 added below, this gives 104 modes, each tried with three data types, for 312
    // comparisons.
    std::vector<std::int64_t> modes = {std::numeric_limits<std::int64_t>::min(), -1,
                                       std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t mode = 0; mode <= 100; ++mode) modes.push_back(mode);
    for (std::int64_t dataType = 0; dataType <= 2; ++dataType) {
        for (const std::int64_t mode : modes) {
            EXPECT_EQ(pad::sharedBedReportJson(dataType, mode), pad::bedReportJson(dataType, mode))
                << dataType << " " << mode;
        }
    }
    EXPECT_EQ(pad::sharedOnlineReportJson(), pad::onlineReportJson());
    // Data type 3 is the first above the shared range and throws, unlike an unlisted mode, which
    // gets the fallback payload.
    EXPECT_THROW(pad::sharedBedReportJson(3, 0), std::out_of_range);
}

}  // namespace
