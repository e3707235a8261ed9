/*
 * Turns a report into JSON, publishes it and blocks the calling thread until the client completes
 * its token. A failure in either step is logged and ends that report only; nothing is retried here
 * and the caller is not told. The console and both reporter threads come through here with the
 * same client.
 */
#include "reports.h"

#include <optional>

#include "log.h"
#include "pad/reports.h"

namespace sim {
namespace {

using pad::Bed;
using pad::JsonText;
using pad::makeBed;
using pad::makeOnline;
using pad::Online;
using pad::toJson;

// Publishes one report (QoS 1, not retained) and waits for it without a time limit; the
// error text on failure.
std::optional<std::string> publishAndWait(mqtt::Client& client, const std::string& topic,
                                          std::string payload) {
    const mqtt::TokenPtr token = client.publish(topic, std::move(payload));
    token->wait();
    return token->error();
}

}  // namespace

void publishMessage(mqtt::Client& client, const std::string& topic, std::int64_t dataType,
                    std::int64_t mode) {
    const Bed bed = makeBed(dataType, mode);
    JsonText json = toJson(bed);
    // Nothing is published when the JSON could not be made, and this line is then the report's one
    // log line.
    if (json.error) {
        logLine("Error marshalling JSON: " + *json.error);
        return;
    }
    if (const auto error = publishAndWait(client, topic, std::move(json.text))) {
        logLine("Error publishing message: " + *error);
        return;
    }
    // The payload has been moved away by now, so the line is put together from the report's own
    // fields.
    logLine("Published message to topic '" + topic + "': DataType=" + std::to_string(bed.DataType) +
            ", Event=" + std::to_string(bed.Event) + ", Sensors='" + bed.Sensors + "'");
}

void publishOnlineMessage(mqtt::Client& client, const std::string& topic) {
    const Online online = makeOnline();
    JsonText json = toJson(online);
    if (json.error) {
        logLine("Error marshalling JSON: " + *json.error);
        return;
    }
    if (const auto error = publishAndWait(client, topic, std::move(json.text))) {
        logLine("Error publishing message: " + *error);
        return;
    }
    // The id comes from the report and not from the topic, so the line shows what was sent.
    logLine("Published online message to topic '" + topic + "': DeviceId=" + online.Gateway.ID +
            ", Online=" + std::to_string(online.Online));
}

}  // namespace sim
