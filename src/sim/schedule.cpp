/*
 * Runs the two reporters, each a loop on its own thread that waits for a tick, copies the shared
 * mode and publishes. A publish blocks its loop, so a slow one delays only that reporter. A stop
 * request ends a wait at once, but a publish under way is finished first.
 */
#include "schedule.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "pad/ticks.h"
#include "reports.h"

namespace sim {
namespace {

constexpr std::int64_t kMinuteDataType = 1;
constexpr std::int64_t kTenMinuteDataType = 2;

// A periodic timer on the steady clock that holds at most one missed tick.
class PeriodicTimer {
public:
    explicit PeriodicTimer(SteadyDuration period)
        : period_(period), start_(std::chrono::steady_clock::now()) {}

    // Waits for the next tick; false when a stop is requested first.
    bool waitForTick(const std::stop_token& stop) {
        // Ticks are counted in periods from start_, so time spent publishing does not shift them:
        // with a period of 60 s, tick 3 is due at 180 s.
        handled_ = pad::nextTickIndex(handled_, std::chrono::steady_clock::now() - start_, period_);
        std::unique_lock<std::mutex> lock(mutex_);
        // Nothing notifies: the wait ends at the tick or on a stop request.
        wakeUp_.wait_until(lock, stop, start_ + period_ * handled_, [] { return false; });
        // Asked after the wait, so a stop that coincides with a tick wins and no further report
        // starts.
        return !stop.stop_requested();
    }

private:
    const SteadyDuration period_;
    const std::chrono::steady_clock::time_point start_;
    std::int64_t handled_ = 0;
    // Guards no data; the condition variable needs a lock to wait with.
    std::mutex mutex_;
    std::condition_variable_any wakeUp_;
};

void reportEveryMinute(std::stop_token stop, mqtt::Client& client, SharedMode& shared,
                       const std::string& sensorTopic, SteadyDuration period) {
    PeriodicTimer timer(period);
    while (timer.waitForTick(stop)) {
        publishMessage(client, sensorTopic, kMinuteDataType, copyCurrentMode(shared));
    }
}

void reportEveryTenMinutes(std::stop_token stop, mqtt::Client& client, SharedMode& shared,
                           const std::string& sensorTopic, const std::string& onlineTopic,
                           SteadyDuration period) {
    PeriodicTimer timer(period);
    while (timer.waitForTick(stop)) {
        publishMessage(client, sensorTopic, kTenMinuteDataType, copyCurrentMode(shared));
        // The sensor report has completed or failed by now, so the online report follows it in
        // either case.
        publishOnlineMessage(client, onlineTopic);
    }
}

}  // namespace

// Threads copy their arguments: the topics may go after this call, while the references must stay
// valid. The members are destroyed in reverse order, so the ten-minute thread is stopped and
// joined first.
Reporters::Reporters(mqtt::Client& client, SharedMode& shared, const std::string& sensorTopic,
                     const std::string& onlineTopic, ReportPeriods periods)
    : minute_(reportEveryMinute, std::ref(client), std::ref(shared), sensorTopic, periods.minute),
      tenMinutes_(reportEveryTenMinutes, std::ref(client), std::ref(shared), sensorTopic,
                  onlineTopic, periods.tenMinutes) {}

}  // namespace sim
