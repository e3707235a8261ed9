// One pad of the fleet without I/O: its MQTT session and its reporters, as one excute runs
// them. The loop that drives it hands it the time with every event and carries out the
// connection actions it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/session.h"
#include "stats.h"

namespace fleet {

struct PadSettings {
    mqtt::Duration minutePeriod = std::chrono::seconds(60);
    mqtt::Duration tenMinutePeriod = std::chrono::seconds(600);
};

class Pad {
public:
    Pad(std::uint32_t number, std::uint64_t deviceId, const PadSettings& settings);

    std::uint32_t number() const { return number_; }
    const std::string& deviceId() const { return deviceId_; }

    // Connects, keeps trying on the attempt series until it is connected, then publishes the
    // online report and starts the reporters once that is through.
    void start(mqtt::Time now, PadStats& stats);
    // Takes the mode for every later report and publishes a data-type-0 report at once.
    void switchMode(mqtt::Time now, std::int64_t mode, PadStats& stats);
    // Publishes nothing more of its own accord.
    void stopReporting() { stage_ = Stage::Stopped; }
    void disconnect(mqtt::Time now, PadStats& stats);

    // Events of the connection, as the session takes them.
    void opened(mqtt::Time now, mqtt::ConnectionInfo info, PadStats& stats);
    void openFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats);
    void received(mqtt::Time now, std::span<const std::uint8_t> bytes, PadStats& stats);
    void readFailed(mqtt::Time now, const mqtt::Error& cause, PadStats& stats);
    void writeDone(mqtt::Time now, const std::optional<mqtt::Error>& error, std::size_t written,
                   PadStats& stats);
    void timer(mqtt::Time now, PadStats& stats);

    std::optional<mqtt::Time> nextTimer() const;
    // The connection actions to carry out: Open, Write and Close.
    std::vector<mqtt::Action> takeConnectionActions() { return std::exchange(connection_, {}); }

    mqtt::State state() const { return session_.state(); }
    bool reading() const { return session_.reading(); }
    // Reports published and not yet acknowledged.
    std::size_t unacknowledged() const { return session_.storedReports(); }

private:
    // A reporter on its grid, start + k·period, holding at most one missed tick.
    struct Reporter {
        mqtt::Duration period;
        mqtt::Time start{};
        std::int64_t tick = 0;  // the grid point it waits for, or the one it is handling
        bool busy = false;      // publishing; the next tick waits for the publish to complete
        std::optional<mqtt::Time> due() const;
        void begin(mqtt::Time now);
        void finish(mqtt::Time now);
    };
    // Why a report was published, which decides what follows its completion.
    enum class Purpose : std::uint8_t {
        StartupOnline,
        Console,
        Minute,
        TenMinute,
        TenMinuteOnline
    };
    struct Request {
        mqtt::RequestId id;
        Purpose purpose;
        mqtt::Time queued;
        bool completed = false;  // the caller's part is over; kept until acknowledged
    };

    static ReportKind kindOf(Purpose purpose);
    void publish(mqtt::Time now, Purpose purpose, PadStats& stats);
    // Takes the session's actions: completions move the pad on, connection actions wait for
    // the loop. Repeats until the session has nothing more to say.
    void settle(mqtt::Time now, PadStats& stats);
    void completed(mqtt::Time now, const mqtt::action::Complete& done, PadStats& stats);
    void acknowledged(mqtt::Time now, mqtt::RequestId id, PadStats& stats);
    // Moves the fleet's gauges along with the session's state.
    void trackState(PadStats& stats);
    void startReporters(mqtt::Time now);
    void runReporters(mqtt::Time now, PadStats& stats);

    std::uint32_t number_;
    std::string deviceId_;
    std::string sensorTopic_;
    std::string onlineTopic_;
    mqtt::Session session_;
    std::int64_t mode_ = 0;
    enum class Stage : std::uint8_t { Starting, Reporting, Stopped };
    Stage stage_ = Stage::Starting;
    Reporter minute_;
    Reporter tenMinutes_;
    std::vector<Request> requests_;
    mqtt::RequestId nextRequest_ = 2;  // after the connect and disconnect requests
    mqtt::State lastState_ = mqtt::State::Disconnected;
    std::size_t lastStored_ = 0;
    std::vector<mqtt::Action> connection_;
};

}  // namespace fleet
