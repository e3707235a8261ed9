// The Bed and Online reports of a pad: their records, the mode table, their JSON form, and
// the names a pad publishes under. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pad {

struct BedGateway {
    std::string Type;
    std::string ID;
    std::int64_t RSSI = 0;  // left out of the JSON when 0
};

struct Bed {
    std::int64_t DataType = 0;
    std::int64_t Event = 0;
    std::string Sensors;
    std::int64_t Activity = 0;
    std::int64_t ActivityTop = 0;
    std::int64_t ActivityMiddle = 0;
    std::int64_t ActivityDown = 0;
    std::int64_t Activity1Min = 0;
    std::int64_t SleepStatus = 0;
    std::int64_t PressedTime = 0;
    BedGateway GateWay;
};

struct OnlineGateway {
    std::string Type;
    std::string ID;
};

struct Online {
    std::int64_t Online = 0;
    double FirmwareVer = 0;
    double Battery = 0;
    OnlineGateway Gateway;
};

struct ModeRow {
    std::int64_t event;
    std::int64_t activity1Min;
    std::string_view sensors;
};

// The mode table; any mode without a row of its own gets the fallback row.
ModeRow modeRow(std::int64_t mode);

// A fresh record with the fixed values and the caller's data type and mode.
Bed makeBed(std::int64_t dataType, std::int64_t mode);
Bed makeBed(std::int64_t dataType, const ModeRow& row);
Online makeOnline();

struct JsonText {
    std::string text;
    std::optional<std::string> error;
};
JsonText toJson(const Bed& bed);
JsonText toJson(const Online& online);

// The payloads themselves: the records' JSON, which cannot fail for these fixed values.
std::string bedReportJson(std::int64_t dataType, std::int64_t mode);
std::string onlineReportJson();
// The same, made once for the whole program and shared: a report's payload depends on its data
// type (0, 1 or 2; any other throws std::out_of_range) and its mode's row alone. Payloads of
// the same bytes are the same view.
std::string_view sharedBedReportJson(std::int64_t dataType, std::int64_t mode);
std::string_view sharedOnlineReportJson();
// The shared payload whose bytes `bytes` are, if a pad sends any such.
std::optional<std::string_view> sharedPayloadOf(std::string_view bytes);

// The MQTT client id of excute is this and its process id; a fleet's pad, this and its
// device id.
inline constexpr std::string_view kClientIdPrefix = "go_mqtt_bed_simulator_";
// A device's topics: the prefix, its device id, then a suffix.
inline constexpr std::string_view kTopicPrefix = "Pelmar/Kimbral/Kimbral_RC-";
inline constexpr std::string_view kSensorTopicSuffix = "/sensor";
inline constexpr std::string_view kOnlineTopicSuffix = "/online";
std::string sensorTopic(std::string_view deviceId);
std::string onlineTopic(std::string_view deviceId);

}  // namespace pad
