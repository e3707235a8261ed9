// The books of a run: the fate of every report and the story of every connection, one JSON
// object a line. A ledger only gathers lines; whoever owns the file takes and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "mqtt/types.h"
#include "pad/json.h"
#include "record/ledger_file.h"

namespace fleet {

enum class Outcome : std::uint8_t {
    Acked,
    Failed,
    LostAtPowerOff,
    UnacknowledgedAtStop,
    AckedNeverDelivered,  // acknowledged, and not at the audit's subscriber by its end
};
inline constexpr int kOutcomes = 5;

std::string_view outcomeText(Outcome outcome);

// An instant of the system clock as RFC 3339 in UTC with microseconds, in place.
class Rfc3339Text {
public:
    explicit Rfc3339Text(std::chrono::microseconds sinceUnixEpoch);
    std::string_view view() const { return {text_, size_}; }

private:
    char text_[40];
    std::size_t size_;
};
std::string rfc3339(std::chrono::microseconds sinceUnixEpoch);

struct ReportFate {
    std::uint32_t pad = 0;
    std::string_view deviceId;
    bool online = false;  // an online report; else a sensor report with its data type
    std::int64_t dataType = 0;
    std::int64_t mode = 0;
    std::optional<std::uint16_t> packetId;
    mqtt::Time queued{};
    std::optional<mqtt::Time> written;
    std::span<const mqtt::Time> resent;
    std::optional<mqtt::Time> acknowledged;
    Outcome outcome = Outcome::Acked;
    std::string_view error;  // why it failed
    // With an audit: when the subscriber first received the report, and copies received after.
    bool audited = false;
    std::optional<mqtt::Time> delivered;
    std::uint32_t duplicates = 0;
};

// How long the broker took to acknowledge: from the last writing of the report.
std::optional<mqtt::Duration> pubackLatency(std::optional<mqtt::Time> written,
                                            std::span<const mqtt::Time> resent,
                                            std::optional<mqtt::Time> acknowledged);
inline std::optional<mqtt::Duration> pubackLatency(const ReportFate& fate) {
    return pubackLatency(fate.written, fate.resent, fate.acknowledged);
}

class Ledger {
public:
    // `unixAtZero` is the system clock's reading at the loops' monotonic instant zero.
    explicit Ledger(std::chrono::microseconds unixAtZero) : unixAtZero_(unixAtZero) {}

    void report(const ReportFate& fate);
    // A connection try from `started` to `ended` at a protocol level: connected, or why not.
    void connectionTry(std::uint32_t pad, std::string_view deviceId, mqtt::Time started,
                       mqtt::Time ended, int level, const std::optional<mqtt::Error>& error);
    void lost(std::uint32_t pad, std::string_view deviceId, mqtt::Time at,
              const mqtt::Error& cause);
    // The audit's subscriber received a report again that had been written to the ledger.
    void duplicate(std::uint32_t pad, std::string_view deviceId, bool online, mqtt::Time at);
    // The audit's subscriber received a message on `topic` that is no report of a pad: its
    // bytes are kept up to a bound. `pad` is none for a topic of no pad.
    void unmatched(std::optional<std::uint32_t> pad, std::string_view deviceId,
                   std::string_view topic, mqtt::Time at, std::string_view payload);
    // A drill acting on the pad: "cut", "stall", "off", "on", until when where it lasts.
    void drill(std::uint32_t pad, std::string_view deviceId, mqtt::Time at, std::string_view what,
               std::optional<mqtt::Time> until);

    // The lines gathered since the last take.
    std::string take() { return std::exchange(lines_, {}); }
    // Hands the lines gathered to `file`, keeping memory for the next.
    void handTo(LedgerFile& file) { file.write(lines_); }

private:
    Rfc3339Text at(mqtt::Time time) const;
    // A new record in `line_`, starting with the fields every record of a pad has.
    pad::JsonWriter& begin(std::string_view record, std::uint32_t pad, std::string_view deviceId);
    // Adds the record in `line_` to the lines.
    void add();

    std::chrono::microseconds unixAtZero_;
    std::string lines_;
    pad::JsonWriter line_;  // kept, with its memory, from record to record
};

}  // namespace fleet
