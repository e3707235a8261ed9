// One pad of the fleet without I/O: its MQTT session and its reporters, as one excute runs
// them. The loop that drives it hands it the time with every event and carries out the
// connection actions it asks for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/session.h"
#include "pad/reports.h"
#include "model/stats.h"

namespace fleet {

// What a pad keeps of its latest reports and connection events, for whoever looks at it.
struct PadHistory {
    static constexpr std::size_t kKept = 3;
    struct Report {  // the small fields last, so that none is padded
        mqtt::RequestId id = 0;
        std::int64_t mode = 0;
        mqtt::Time queued{};
        std::optional<mqtt::Duration> latency;
        ReportKind kind = ReportKind::Console;
        std::optional<Outcome> outcome;  // none while in flight
    };
    struct Event {
        mqtt::Time at{};
        std::string what;
    };
    // Oldest first, at most kKept of each.
    std::vector<Report> reports;
    std::vector<Event> events;
};

struct PadSettings {
    mqtt::Duration minutePeriod = std::chrono::seconds(60);
    mqtt::Duration tenMinutePeriod = std::chrono::seconds(600);
    mqtt::Duration keepAlive = mqtt::defaults::kKeepAlive;
    // An audit's subscriber receives the pads' reports: an acknowledged report's record waits
    // for its delivery.
    bool audited = false;
    // Sent in every CONNECT when set, as excute sends a broker URL's user information.
    std::string userName;
    std::string password;
};

// What the pads of one loop share rather than hold each: their settings and their sessions'
// configuration, and the memory their sessions' actions and writes pass through. The loop
// takes a pad's connection actions after every call into it, before it calls another pad.
struct PadRoom {
    // `settings` outlive the room.
    explicit PadRoom(const PadSettings& settings);
    const PadSettings& settings;
    const mqtt::SessionConfig sessionConfig;  // all but the client identifier
    mqtt::SessionRoom session;
    std::vector<mqtt::Action> settling;    // the session's actions the pad is taking
    std::vector<mqtt::Action> connection;  // the loop's to carry out
};

// A pad's client id, device id and topics, in place: the session borrows the client id, and a
// report its topic until the report's PUBACK. The device id is the client id's tail.
class PadNames {
public:
    explicit PadNames(std::uint64_t deviceId);
    std::string_view clientId() const { return {text_.data(), clientIdLength_}; }
    std::string_view deviceId() const { return clientId().substr(pad::kClientIdPrefix.size()); }
    std::string_view sensorTopic() const { return {text_.data() + clientIdLength_, sensorLength_}; }
    std::string_view onlineTopic() const {
        return {text_.data() + clientIdLength_ + sensorLength_, onlineLength_};
    }

private:
    std::array<char, 128> text_;
    std::uint8_t clientIdLength_ = 0;
    std::uint8_t sensorLength_ = 0;
    std::uint8_t onlineLength_ = 0;
};

class Pad {
public:
    // `room` outlives the pad. A pad stays where it is made: its session borrows its topics.
    Pad(std::uint32_t number, std::uint64_t deviceId, PadRoom& room);
    Pad(const Pad&) = delete;
    Pad& operator=(const Pad&) = delete;

    std::uint32_t number() const { return number_; }
    std::string_view deviceId() const { return names_.deviceId(); }

    // Connects, keeps trying on the attempt series until it is connected, then publishes the
    // online report and starts the reporters once that is through.
    void start(mqtt::Time now, PadStats& stats);
    // Takes the mode for every later report and publishes a data-type-0 report: at once, or,
    // before the pad reports, once it does (as lines typed early wait for excute's console).
    // A pad switched off takes the mode only; false then.
    bool switchMode(mqtt::Time now, std::int64_t mode, PadStats& stats);
    // Publishes nothing more of its own accord.
    void stopReporting() { stage_ = Stage::Stopped; }
    // Ends the run: what is still unacknowledged stays so, and a DISCONNECT goes out.
    void disconnect(mqtt::Time now, PadStats& stats);
    // Power off: everything stops and what the pad held is lost; the loop drops the
    // connection. Power on: the pad starts afresh, as a new excute. Both false when the pad
    // was so already.
    bool powerOff(mqtt::Time now, PadStats& stats);
    bool powerOn(mqtt::Time now, PadStats& stats);
    bool poweredOn() const { return stage_ != Stage::Off; }
    // A drill that acts on the pad's network, for its record.
    void noteDrill(mqtt::Time now, std::string_view what, std::optional<mqtt::Time> until,
                   PadStats& stats);

    // Events of the connection, as the session takes them. dialling: the loop starts opening
    // the connection the pad asked for, which may have waited for the ramp; the try begins
    // now, its deadline and its record counting from here. Once a try: later calls change
    // nothing, and a connection opened or failed with no dial told counts as dialled then.
    void dialling(mqtt::Time now);
    void opened(mqtt::Time now, mqtt::ConnectionInfo info, PadStats& stats);
    void openFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats);
    void received(mqtt::Time now, std::span<const std::uint8_t> bytes, PadStats& stats);
    void readFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats);
    void writeDone(mqtt::Time now, const std::optional<mqtt::Error>& error, std::size_t written,
                   PadStats& stats);
    void timer(mqtt::Time now, PadStats& stats);

    // The audit's subscriber received `bytes` on one of the pad's topics: `shared` is the
    // program's payload of those bytes, none where no pad sends them. It is the delivery of
    // the oldest report written on that topic with that payload and not received yet; else a
    // copy of one received before; else it matches nothing of the pad's.
    void delivered(mqtt::Time now, bool onlineTopic, std::optional<std::string_view> shared,
                   std::string_view bytes, PadStats& stats);
    // The audit waited its time after the stop: acknowledged reports not received by then
    // never were.
    void auditEnded(PadStats& stats);

    std::optional<mqtt::Time> nextTimer() const;
    // The connection actions to carry out: Open, Write and Close, into `into`, which keeps its
    // memory. A Write's bytes stay as they are until the next call into a pad of the room.
    void takeConnectionActions(std::vector<mqtt::Action>& into) {
        into.clear();
        into.swap(room_->connection);
    }

    mqtt::State state() const { return session_.state(); }
    // Whether a connection try is under way (dialled), rather than waited for: the next try,
    // or the ramp's dial of one asked for.
    bool trying() const { return trying_; }
    std::int64_t mode() const { return mode_; }
    // The protocol level of the last connection made; 0 before the first.
    int protocolLevel() const { return protocolLevel_; }
    std::uint64_t reconnections() const { return reconnections_; }
    std::optional<mqtt::Time> lastAcknowledged() const { return lastAcknowledged_; }
    const PadHistory& history() const { return history_; }
    bool reading() const { return session_.reading(); }
    // Reports published and not yet acknowledged.
    std::size_t unacknowledged() const { return session_.storedReports(); }

private:
    // A reporter on its grid, start + k·period, holding at most one missed tick. Its period is
    // the loop's setting, passed in rather than kept by every pad.
    struct Reporter {
        mqtt::Time start{};
        std::int64_t tick = 0;  // the grid point it waits for, or the one it is handling
        bool busy = false;      // publishing; the next tick waits for the publish to complete
        std::optional<mqtt::Time> due(mqtt::Duration period) const;
        void begin(mqtt::Time now, mqtt::Duration period);
        void finish(mqtt::Time now, mqtt::Duration period);
    };
    // Why a report was published, which decides what follows its completion.
    enum class Purpose : std::uint8_t {
        StartupOnline,
        Console,
        Minute,
        TenMinute,
        TenMinuteOnline
    };
    struct Request {  // the small fields last, so that none is padded
        mqtt::RequestId id;
        std::int64_t mode;
        mqtt::Time queued;
        std::optional<mqtt::Time> written;
        std::vector<mqtt::Time> resent;
        std::optional<std::uint16_t> packetId;
        Purpose purpose;
    };
    // What the audit has received of a report: its first arrival, and copies since.
    struct Receipt {
        std::optional<mqtt::Time> delivered;
        std::uint16_t duplicates = 0;
    };
    // What an audited pad keeps for the audit, made when first needed: a pad of a run without
    // an audit keeps nothing of it.
    struct AuditBook {
        // Acknowledged reports not received yet, oldest first, with their PUBACK's instant.
        std::vector<std::pair<Request, mqtt::Time>> awaiting;
        // Reports in flight received already.
        std::vector<std::pair<mqtt::RequestId, Receipt>> received;
        // The payloads of the reports received on each topic (sensor, online), a few at most:
        // a copy of one already recorded, as a broker sends again after a restart, is told
        // apart from a stranger's message by them.
        std::array<std::vector<const char*>, 2> deliveredPayloads;
    };

    mqtt::Duration periodOf(const Reporter& reporter) const;
    static ReportKind kindOf(Purpose purpose);
    // The data type of a sensor report.
    static std::int64_t dataTypeOf(Purpose purpose);
    static bool isOnline(Purpose purpose);
    // The request's payload, one of the program's shared ones.
    static std::string_view payloadOf(const Request& request);
    void publish(mqtt::Time now, Purpose purpose, PadStats& stats);
    // Takes the session's actions: completions move the pad on, connection actions wait for
    // the loop. Repeats until the session has nothing more to say.
    void settle(mqtt::Time now, PadStats& stats);
    void completed(mqtt::Time now, const mqtt::action::Complete& done, PadStats& stats);
    void acknowledged(mqtt::Time now, mqtt::RequestId id, PadStats& stats);
    void progressed(mqtt::Time now, const mqtt::action::Progress& progress, PadStats& stats);
    // The report's fate is settled without an acknowledgement: shown, counted, and written to
    // the ledger with what the audit received of it.
    void settleReport(const Request& request, Outcome outcome, std::string_view error,
                      PadStats& stats);
    // What the pad shows of a report's fate and its PUBACK latency, once known.
    void noteFate(const Request& request, Outcome outcome, std::optional<mqtt::Time> acknowledged,
                  PadStats& stats);
    // The report's record: counted by its outcome and written to the ledger, once its fate
    // and, with an audit, its delivery are known.
    void recordReport(const Request& request, Outcome outcome, std::string_view error,
                      std::optional<mqtt::Time> acknowledged, const Receipt& receipt,
                      PadStats& stats);
    AuditBook& auditBook();
    // What the audit received of a report in flight, no longer kept apart.
    Receipt takeReceipt(mqtt::RequestId id);
    void remember(mqtt::Time at, std::string what);
    void settleAll(Outcome outcome, PadStats& stats);
    // Moves the fleet's gauges along with the session's state.
    void trackState(PadStats& stats);
    void startReporters(mqtt::Time now, PadStats& stats);
    void runReporters(mqtt::Time now, PadStats& stats);

    PadRoom* room_;
    std::uint32_t number_;
    PadNames names_;
    mqtt::Session session_;
    std::int64_t mode_ = 0;
    enum class Stage : std::uint8_t { Starting, Reporting, Stopped, Off };
    Stage stage_ = Stage::Starting;
    Reporter minute_;
    Reporter tenMinutes_;
    std::vector<Request> requests_;
    // Modes switched to before the pad reports, whose reports wait for it.
    std::vector<std::int64_t> waitingModes_;
    mqtt::Time tryStarted_{};
    mqtt::RequestId nextRequest_ = 2;  // after the connect and disconnect requests
    mqtt::State lastState_ = mqtt::State::Disconnected;
    std::size_t lastStored_ = 0;
    bool trying_ = false;
    bool awaitingDial_ = false;  // an Open the loop has yet to dial
    int protocolLevel_ = 0;
    std::uint64_t reconnections_ = 0;
    std::optional<mqtt::Time> lastAcknowledged_;
    std::unique_ptr<AuditBook> audit_;
    PadHistory history_;
};

}  // namespace fleet
