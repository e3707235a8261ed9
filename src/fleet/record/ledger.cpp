#include "record/ledger.h"

#include <cstdio>

namespace fleet {
namespace {

using pad::JsonWriter;

// The fields every record of a pad starts with.
JsonWriter& begin(JsonWriter& json, std::string_view record, std::uint32_t pad,
                  std::string_view deviceId) {
    return json.beginObject()
        .key("record")
        .value(record)
        .key("pad")
        .value(std::int64_t{pad})
        .key("device_id")
        .value(deviceId);
}

}  // namespace

std::string_view outcomeText(Outcome outcome) {
    switch (outcome) {
    case Outcome::Acked:
        return "acked";
    case Outcome::Failed:
        return "failed";
    case Outcome::LostAtPowerOff:
        return "lost at power-off";
    case Outcome::UnacknowledgedAtStop:
        break;
    }
    return "unacknowledged at stop";
}

std::string rfc3339(std::chrono::microseconds sinceUnixEpoch) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<microseconds>(sinceUnixEpoch));
    const year_month_day date(day);
    const hh_mm_ss time(sinceUnixEpoch - day.time_since_epoch());
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return text;
}

std::optional<mqtt::Duration> pubackLatency(const ReportFate& fate) {
    if (!fate.acknowledged || !fate.written) return std::nullopt;
    const mqtt::Time lastWritten = fate.resent.empty() ? *fate.written : fate.resent.back();
    return *fate.acknowledged - lastWritten;
}

std::string Ledger::at(mqtt::Time time) const { return rfc3339(unixAtZero_ + time); }

void Ledger::add(const JsonWriter& record) {
    lines_ += record.text();
    lines_ += '\n';
}

void Ledger::report(const ReportFate& fate) {
    JsonWriter json;
    begin(json, "report", fate.pad, fate.deviceId)
        .key("topic")
        .value(fate.online ? "online" : "sensor")
        .key("data_type");
    fate.online ? json.null() : json.value(fate.dataType);
    json.key("mode").value(fate.mode).key("packet_id");
    fate.packetId ? json.value(std::int64_t{*fate.packetId}) : json.null();
    json.key("queued").value(at(fate.queued)).key("written");
    fate.written ? json.value(at(*fate.written)) : json.null();
    json.key("resent").beginArray();
    for (const auto resent : fate.resent) json.value(at(resent));
    json.endArray().key("acked");
    fate.acknowledged ? json.value(at(*fate.acknowledged)) : json.null();
    json.key("latency_ms");
    if (const auto latency = pubackLatency(fate)) {
        json.value(static_cast<double>(latency->count()) / 1000);
    } else {
        json.null();
    }
    json.key("outcome").value(outcomeText(fate.outcome)).key("error");
    fate.outcome == Outcome::Failed ? json.value(fate.error) : json.null();
    add(json.endObject());
}

void Ledger::connectionTry(std::uint32_t pad, std::string_view deviceId, mqtt::Time started,
                           mqtt::Time ended, int level, const std::optional<mqtt::Error>& error) {
    JsonWriter json;
    begin(json, "try", pad, deviceId)
        .key("started")
        .value(at(started))
        .key("ended")
        .value(at(ended))
        .key("level")
        .value(std::int64_t{level})
        .key("result")
        .value(error ? "failed" : "connected")
        .key("error");
    error ? json.value(error->text) : json.null();
    add(json.endObject());
}

void Ledger::lost(std::uint32_t pad, std::string_view deviceId, mqtt::Time at,
                  const mqtt::Error& cause) {
    JsonWriter json;
    begin(json, "lost", pad, deviceId).key("at").value(this->at(at)).key("cause").value(cause.text);
    add(json.endObject());
}

void Ledger::drill(std::uint32_t pad, std::string_view deviceId, mqtt::Time at,
                   std::string_view what, std::optional<mqtt::Time> until) {
    JsonWriter json;
    begin(json, "drill", pad, deviceId)
        .key("at")
        .value(this->at(at))
        .key("action")
        .value(what)
        .key("until");
    until ? json.value(this->at(*until)) : json.null();
    add(json.endObject());
}

}  // namespace fleet
