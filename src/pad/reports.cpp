/*
 * Builds a pad's reports in three steps: a mode picks a table row, makeBed or makeOnline fills a
 * record, and toJson writes it out. Apart from the data type and the row, the values are fixed, so
 * the set of payloads is small. SharedPayloads therefore makes them all on first use, and the
 * shared functions hand out views into it.
 */
#include "pad/reports.h"

#include "pad/json.h"

#include <array>
#include <iterator>
#include <string>
#include <unordered_map>

namespace pad {
namespace {

constexpr std::string_view kGatewayType = "Kimbralgate";
constexpr std::string_view kGatewayId = "Kimbralgate-02B7E4600000";

struct ModeEntry {
    std::int64_t mode;
    ModeRow row;
};
// Each entry is a mode, then its event, one-minute activity and sensor string. Modes 4, 41, 42 and
// 44 share event 4 and differ in the other two.
constexpr ModeEntry kModeRows[] = {
    {0, {0, 0, "000000000000000000000000000000"}},  {1, {1, 2, "000000000011000110000000000000"}},
    {2, {2, 3, "000000000000011000110000000000"}},  {3, {3, 4, "000000000001110011100000000000"}},
    {4, {4, 5, "011100111001110011100111001110"}},  {41, {4, 6, "022200222002220022200222002220"}},
    {42, {4, 7, "033300333003330033300333003330"}}, {44, {4, 30, "011100111001110011100111000000"}},
};
// Differs from the row of mode 0 in its one-minute activity, 1 instead of 0, so the two give
// different payloads.
constexpr ModeRow kFallbackRow{0, 1, "000000000000000000000000000000"};

// The mode's place in the table; the table's size for the fallback row.
std::size_t rowIndex(std::int64_t mode) {
    // Mode 44 stops at index 7; mode 5 has no entry and runs to 8, the table's size, which callers
    // must check before indexing kModeRows.
    std::size_t row = 0;
    while (row < std::size(kModeRows) && kModeRows[row].mode != mode) ++row;
    return row;
}

JsonText finish(const JsonWriter& writer) {
    if (writer.error()) {
        // On an error the text stays empty, so a caller does not get the error message as if it
        // were JSON.
        return {{}, writer.error()};
    }
    return {writer.text(), std::nullopt};
}

}  // namespace

ModeRow modeRow(std::int64_t mode) {
    const std::size_t row = rowIndex(mode);
    return row < std::size(kModeRows) ? kModeRows[row].row : kFallbackRow;
}

Bed makeBed(std::int64_t dataType, std::int64_t mode) { return makeBed(dataType, modeRow(mode)); }

// Apart from dataType, the result depends on the row alone. SharedPayloads relies on this when it
// makes one payload per type and row; a field that varied otherwise would need another index
// there.
Bed makeBed(std::int64_t dataType, const ModeRow& row) {
    Bed bed;
    bed.DataType = dataType;
    bed.Event = row.event;
    bed.Sensors = row.sensors;
    bed.Activity = 10;
    bed.ActivityTop = 5;
    bed.ActivityMiddle = 3;
    bed.ActivityDown = 2;
    bed.Activity1Min = row.activity1Min;
    bed.SleepStatus = 0;
    bed.PressedTime = 0;
    bed.GateWay = {std::string(kGatewayType), std::string(kGatewayId), -50};
    return bed;
}

Online makeOnline() {
    Online online;
    online.Online = 1;
    // The writer's shortest form prints these two doubles as 5.6 and 1, without a trailing ".0".
    online.FirmwareVer = 5.6;
    online.Battery = 1.0;
    online.Gateway = {std::string(kGatewayType), std::string(kGatewayId)};
    return online;
}

JsonText toJson(const Bed& bed) {
    JsonWriter writer;
    writer.beginObject()
        .key("dataType")
        .value(bed.DataType)
        .key("event")
        .value(bed.Event)
        .key("sensors")
        .value(bed.Sensors)
        .key("activity")
        .value(bed.Activity)
        .key("activityTop")
        .value(bed.ActivityTop)
        .key("activityMiddle")
        .value(bed.ActivityMiddle)
        .key("activityDown")
        .value(bed.ActivityDown)
        .key("activity_1min")
        .value(bed.Activity1Min)
        .key("sleepStatus")
        .value(bed.SleepStatus)
        .key("pressedTime")
        .value(bed.PressedTime)
        .key("gateway")
        .beginObject()
        .key("type")
        .value(bed.GateWay.Type)
        .key("id")
        .value(bed.GateWay.ID);
    // Has to come while the gateway object is still open. makeBed sets -50, so its records do
    // include the key.
    if (bed.GateWay.RSSI != 0) {
        writer.key("rssi").value(bed.GateWay.RSSI);
    }
    writer.endObject().endObject();
    return finish(writer);
}

JsonText toJson(const Online& online) {
    JsonWriter writer;
    writer.beginObject()
        .key("online")
        .value(online.Online)
        .key("firmwareVer")
        .value(online.FirmwareVer)
        .key("battery")
        .value(online.Battery)
        .key("gateway")
        .beginObject()
        .key("type")
        .value(online.Gateway.Type)
        .key("id")
        .value(online.Gateway.ID)
        .endObject()
        .endObject();
    return finish(writer);
}

// Dropping the error is sound here: only a double can fail to be written, and Bed has none.
std::string bedReportJson(std::int64_t dataType, std::int64_t mode) {
    return toJson(makeBed(dataType, mode)).text;
}

std::string onlineReportJson() { return toJson(makeOnline()).text; }

namespace {

// Every payload a pad sends, made once. Payloads equal in their bytes are one and the same
// view, so that a view's address tells a payload's bytes.
struct SharedPayloads {
    // Data types 0, 1 and 2, each with the table's rows and the fallback row.
    std::array<std::array<std::string, std::size(kModeRows) + 1>, 3> made;
    // Views into the strings of `made`, as are most keys and values of byBytes. The strings must
    // not change afterwards, and a copy of this struct would still point into the original.
    std::array<std::array<std::string_view, std::size(kModeRows) + 1>, 3> bed;
    std::string online = onlineReportJson();
    std::unordered_map<std::string_view, std::string_view> byBytes;

    SharedPayloads() {
        // `online` is already filled here, because member initialisers run before the
        // constructor's body.
        byBytes.emplace(online, online);
        for (std::size_t type = 0; type < made.size(); ++type) {
            // The last round, with row equal to the table's size, makes the fallback payload,
            // matching the index rowIndex returns.
            for (std::size_t row = 0; row < made[type].size(); ++row) {
                const ModeRow& values =
                    row < std::size(kModeRows) ? kModeRows[row].row : kFallbackRow;
                made[type][row] = toJson(makeBed(static_cast<std::int64_t>(type), values)).text;
                // emplace keeps an entry that already exists, so a repeated payload would get the
                // earlier view. With the present rows the 27 bed payloads all differ, which makes
                // 28 entries with the online one.
                bed[type][row] = byBytes.emplace(made[type][row], made[type][row]).first->second;
            }
        }
    }
};

const SharedPayloads& sharedPayloads() {
    // Built on the first call; the language makes concurrent first calls wait until it is
    // complete.
    static const SharedPayloads payloads;
    return payloads;
}

}  // namespace

std::string_view sharedBedReportJson(std::int64_t dataType, std::int64_t mode) {
    // A negative type becomes a huge unsigned number, so at() rejects it too. The second index
    // needs no check: rowIndex gives at most the table's size, and each inner array has one more
    // place than that.
    return sharedPayloads().bed.at(static_cast<std::size_t>(dataType))[rowIndex(mode)];
}

std::string_view sharedOnlineReportJson() { return sharedPayloads().online; }

std::optional<std::string_view> sharedPayloadOf(std::string_view bytes) {
    const auto& byBytes = sharedPayloads().byBytes;
    const auto found = byBytes.find(bytes);
    if (found == byBytes.end()) return std::nullopt;
    // Returns the stored view rather than `bytes`, so the result stays valid after the caller's
    // buffer is gone.
    return found->second;
}

// The id is inserted unchanged, so a '/' in it would add a level to the MQTT topic.
std::string sensorTopic(std::string_view deviceId) {
    return std::string(kTopicPrefix).append(deviceId).append(kSensorTopicSuffix);
}

std::string onlineTopic(std::string_view deviceId) {
    return std::string(kTopicPrefix).append(deviceId).append(kOnlineTopicSuffix);
}

}  // namespace pad
