#include "record/ledger.h"

#include <algorithm>
#include <cstdio>

namespace fleet {
namespace {

using pad::JsonWriter;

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

Rfc3339Text::Rfc3339Text(std::chrono::microseconds sinceUnixEpoch) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<microseconds>(sinceUnixEpoch));
    const year_month_day date(day);
    const hh_mm_ss time(sinceUnixEpoch - day.time_since_epoch());
    const int size = std::snprintf(
        text_, sizeof text_, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()),
        static_cast<long long>(time.subseconds().count()));
    size_ = static_cast<std::size_t>(std::clamp(size, 0, static_cast<int>(sizeof text_) - 1));
}

std::string rfc3339(std::chrono::microseconds sinceUnixEpoch) {
    return std::string(Rfc3339Text(sinceUnixEpoch).view());
}

std::optional<mqtt::Duration> pubackLatency(const ReportFate& fate) {
    if (!fate.acknowledged || !fate.written) return std::nullopt;
    const mqtt::Time lastWritten = fate.resent.empty() ? *fate.written : fate.resent.back();
    return *fate.acknowledged - lastWritten;
}

Rfc3339Text Ledger::at(mqtt::Time time) const { return Rfc3339Text(unixAtZero_ + time); }

JsonWriter& Ledger::begin(std::string_view record, std::uint32_t pad, std::string_view deviceId) {
    line_.clear();
    return line_.beginObject()
        .key("record")
        .value(record)
        .key("pad")
        .value(std::int64_t{pad})
        .key("device_id")
        .value(deviceId);
}

void Ledger::add() {
    line_.endObject();
    lines_ += line_.error() ? std::string_view(*line_.error()) : line_.written();
    lines_ += '\n';
}

void Ledger::report(const ReportFate& fate) {
    JsonWriter& json = begin("report", fate.pad, fate.deviceId);
    json.key("topic").value(fate.online ? "online" : "sensor").key("data_type");
    fate.online ? json.null() : json.value(fate.dataType);
    json.key("mode").value(fate.mode).key("packet_id");
    fate.packetId ? json.value(std::int64_t{*fate.packetId}) : json.null();
    json.key("queued").value(at(fate.queued).view()).key("written");
    fate.written ? json.value(at(*fate.written).view()) : json.null();
    json.key("resent").beginArray();
    for (const auto resent : fate.resent) json.value(at(resent).view());
    json.endArray().key("acked");
    fate.acknowledged ? json.value(at(*fate.acknowledged).view()) : json.null();
    json.key("latency_ms");
    if (const auto latency = pubackLatency(fate)) {
        json.value(static_cast<double>(latency->count()) / 1000);
    } else {
        json.null();
    }
    json.key("outcome").value(outcomeText(fate.outcome)).key("error");
    fate.outcome == Outcome::Failed ? json.value(fate.error) : json.null();
    add();
}

void Ledger::connectionTry(std::uint32_t pad, std::string_view deviceId, mqtt::Time started,
                           mqtt::Time ended, int level, const std::optional<mqtt::Error>& error) {
    begin("try", pad, deviceId)
        .key("started")
        .value(at(started).view())
        .key("ended")
        .value(at(ended).view())
        .key("level")
        .value(std::int64_t{level})
        .key("result")
        .value(error ? "failed" : "connected")
        .key("error");
    error ? line_.value(error->text) : line_.null();
    add();
}

void Ledger::lost(std::uint32_t pad, std::string_view deviceId, mqtt::Time at,
                  const mqtt::Error& cause) {
    begin("lost", pad, deviceId)
        .key("at")
        .value(this->at(at).view())
        .key("cause")
        .value(cause.text);
    add();
}

void Ledger::drill(std::uint32_t pad, std::string_view deviceId, mqtt::Time at,
                   std::string_view what, std::optional<mqtt::Time> until) {
    begin("drill", pad, deviceId)
        .key("at")
        .value(this->at(at).view())
        .key("action")
        .value(what)
        .key("until");
    until ? line_.value(this->at(*until).view()) : line_.null();
    add();
}

}  // namespace fleet
