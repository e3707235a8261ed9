/*
 * Builds the run's records as JSON text in memory. A record method fills `line_` field by field,
 * mostly after begin() has emptied it and written the common fields; add() then closes the object
 * and appends it to `lines_`, where it stays until the owner takes it. Instants come in on the
 * loops' monotonic clock and leave as UTC text through at(). Nothing here locks and the record
 * methods share `line_`, so one record must be finished before the next begins, and a ledger
 * serves one thread at a time.
 */
#include "record/ledger.h"

#include <algorithm>
#include <cstdio>

namespace fleet {
namespace {

using pad::JsonWriter;

// Whether `bytes` are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), as a JSON text must be.
bool isUtf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // The lead byte tells the length: 0xC3 gives 2, 0xE2 gives 3. Zero marks a byte that
        // cannot lead: a continuation byte (0x80 to 0xBF), 0xC0 and 0xC1, which could start only
        // overlong forms, and 0xF5 upwards, past U+10FFFF.
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        // A sequence that the end cuts short is refused here, before the loop below would read
        // past it.
        if (length == 0 || at + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[at + k]) & 0xC0) != 0x80) return false;
        }
        if (length > 2) {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            // Four leads narrow their second byte: E0 80 would be overlong, ED A0 starts the
            // surrogate U+D800, F0 80 is overlong again, and F4 90 is U+110000.
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

// Writes `bytes` under `key` as text where they are UTF-8, else in hexadecimal under
// `key` + "_hex".
void bytesField(JsonWriter& json, std::string_view key, std::string_view bytes) {
    if (isUtf8(bytes)) {
        json.key(key).value(bytes);
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise shift to a
        // negative index. 0xC3 becomes "c3".
        hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(c) & 0x0F]);
    }
    json.key(std::string(key) + "_hex").value(hex);
}

}  // namespace

std::string_view outcomeText(Outcome outcome) {
    // The last case leaves through the return below the switch, so every path returns a text.
    // Without a default, a compiler that checks switches can point out an outcome added later.
    switch (outcome) {
    case Outcome::Acked:
        return "acked";
    case Outcome::Failed:
        return "failed";
    case Outcome::LostAtPowerOff:
        return "lost at power-off";
    case Outcome::UnacknowledgedAtStop:
        return "unacknowledged at stop";
    case Outcome::AckedNeverDelivered:
        break;
    }
    return "acked, never delivered";
}

Rfc3339Text::Rfc3339Text(std::chrono::microseconds sinceUnixEpoch) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day from being negative before 1970: -1
    // us falls on 1969-12-31 at 23:59:59.999999.
    const sys_days day = floor<days>(sys_time<microseconds>(sinceUnixEpoch));
    const year_month_day date(day);
    const hh_mm_ss time(sinceUnixEpoch - day.time_since_epoch());
    const int size = std::snprintf(
        text_, sizeof text_, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()),
        static_cast<long long>(time.subseconds().count()));
    // snprintf returns a negative number on failure and the untruncated length when the text does
    // not fit; the clamp keeps view() inside the buffer either way. A four-digit year takes 27
    // characters.
    size_ = static_cast<std::size_t>(std::clamp(size, 0, static_cast<int>(sizeof text_) - 1));
}

std::string rfc3339(std::chrono::microseconds sinceUnixEpoch) {
    // The view points into a temporary, so the text is copied out before that goes.
    return std::string(Rfc3339Text(sinceUnixEpoch).view());
}

std::optional<mqtt::Duration> pubackLatency(std::optional<mqtt::Time> written,
                                            std::span<const mqtt::Time> resent,
                                            std::optional<mqtt::Time> acknowledged) {
    if (!acknowledged || !written) return std::nullopt;
    // Written at 1 s, resent at 5 s and acknowledged at 5.2 s gives 200 ms, not 4.2 s. `resent`
    // must be in order of time, as its last entry is taken for the latest.
    const mqtt::Time lastWritten = resent.empty() ? *written : resent.back();
    return *acknowledged - lastWritten;
}

// One fixed offset serves the whole run, so a step of the system clock meanwhile neither reorders
// the records nor changes the gaps between them.
Rfc3339Text Ledger::at(mqtt::Time time) const { return Rfc3339Text(unixAtZero_ + time); }

JsonWriter& Ledger::begin(std::string_view record, std::uint32_t pad, std::string_view deviceId) {
    // Whatever the last record left is dropped first. The caller goes on adding fields to the
    // object opened here and must end with add().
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
    // If the writer reports an error, its text takes the record's place, so each call still adds
    // one line.
    lines_ += line_.error() ? std::string_view(*line_.error()) : line_.written();
    lines_ += '\n';
}

void Ledger::report(const ReportFate& fate) {
    JsonWriter& json = begin("report", fate.pad, fate.deviceId);
    json.key("topic").value(fate.online ? "online" : "sensor").key("data_type");
    // An online report has no data type; the key stays, with null, so that reports share the same
    // fields.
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
        // Microseconds to milliseconds with the fraction kept: 1500 becomes 1.5.
        json.value(static_cast<double>(latency->count()) / 1000);
    } else {
        json.null();
    }
    // These keys appear only under an audit. A missing "delivered" therefore means that nobody was
    // listening, a null one that the report was not seen.
    if (fate.audited) {
        json.key("delivered");
        fate.delivered ? json.value(at(*fate.delivered).view()) : json.null();
        json.key("duplicates").value(std::int64_t{fate.duplicates}).key("e2e_ms");
        // Counted from the first writing, unlike latency_ms: written at 1 s, resent at 5 s and
        // delivered at 5.1 s gives 4100 ms.
        if (fate.delivered && fate.written) {
            json.value(static_cast<double>((*fate.delivered - *fate.written).count()) / 1000);
        } else {
            json.null();
        }
    }
    json.key("outcome").value(outcomeText(fate.outcome)).key("error");
    // The text in `fate.error` counts for a failed report alone; with another outcome it is
    // ignored.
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
    // begin() returned `line_` itself, so the record goes on here where the chain above stopped.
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

void Ledger::duplicate(std::uint32_t pad, std::string_view deviceId, bool online, mqtt::Time at) {
    begin("duplicate", pad, deviceId)
        .key("topic")
        .value(online ? "online" : "sensor")
        .key("delivered")
        .value(this->at(at).view());
    add();
}

void Ledger::unmatched(std::optional<std::uint32_t> pad, std::string_view deviceId,
                       std::string_view topic, mqtt::Time at, std::string_view payload) {
    // A stranger's message may be large; its start tells whose it is.
    constexpr std::size_t kKeptBytes = 1024;
    // begin() is not used because it needs a pad: here both pad and device_id may be null, and
    // `deviceId` is ignored without a pad.
    line_.clear();
    line_.beginObject().key("record").value("unmatched").key("pad");
    pad ? line_.value(std::int64_t{*pad}) : line_.null();
    line_.key("device_id");
    pad ? line_.value(deviceId) : line_.null();
    bytesField(line_, "topic", topic);
    // "bytes" is the full size, so a reader can tell that the payload below was cut.
    line_.key("delivered")
        .value(this->at(at).view())
        .key("bytes")
        .value(static_cast<std::int64_t>(payload.size()));
    std::string_view kept = payload.substr(0, kKeptBytes);
    // Not a character cut in two.
    if (kept.size() < payload.size()) {
        // Looks at the first byte left out: while it is a continuation byte, the cut lies inside a
        // character. If a three-byte character starts at 1023, byte 1024 continues it, so one byte
        // is dropped and 1023 are kept. Otherwise the broken tail would turn a readable payload
        // into hexadecimal.
        while (!kept.empty() && (static_cast<unsigned char>(payload[kept.size()]) & 0xC0) == 0x80) {
            kept.remove_suffix(1);
        }
    }
    bytesField(line_, "payload", kept);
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
    // Null stands for an action without an end given.
    until ? line_.value(this->at(*until).view()) : line_.null();
    add();
}

}  // namespace fleet
