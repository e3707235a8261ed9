// The Bed and Online reports: their records, the mode table, their JSON form and the
// two publishing operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client.h"

namespace sim {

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
Online makeOnline();

struct JsonText {
    std::string text;
    std::optional<std::string> error;
};
JsonText toJson(const Bed& bed);
JsonText toJson(const Online& online);

// Publish one report at QoS 1, wait for its completion without a time limit and log the
// outcome in exactly one line.
void publishMessage(mqtt::Client& client, const std::string& topic, std::int64_t dataType,
                    std::int64_t mode);
void publishOnlineMessage(mqtt::Client& client, const std::string& topic);

}  // namespace sim
