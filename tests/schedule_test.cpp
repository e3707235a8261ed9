// The report schedule: the tick grid as a pure function, and the real reporters with short
// periods against a real broker.
#include "schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pad/ticks.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "broker.h"
#include "console.h"
#include "pad/reports.h"
#include "reports.h"
#include "support/mosquitto.h"
#include "support/unique_fd.h"
#endif

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Checks the report timetable at two levels. The grid tests pass a handled tick and an elapsed
// time straight to pad::nextTickIndex, so no clock runs, and reportTimes chains those calls into a
// simulated run of reports. The broker tests, built everywhere but on Windows, start
// sim::Reporters on a connected client and compare whole lines received by a subscriber. In these
// the client and the shared mode are created before the reporters and outlive them, and the
// reporters live in an inner block whose end stops them.
constexpr auto kPeriod = milliseconds(60s);

// Each expected index is the larger of handled + 1 and elapsed / period rounded down. After tick 1
// at 270 000 ms that is max(2, 4) = 4; after tick 4 at 270 001 ms it is max(5, 4) = 5.
TEST(TickGrid, NextTickIsTheComingGridPointOrTheLatestPassedOne) {
    struct Case {
        // Index of the last tick dealt with; 0 is the start itself, at which nothing is reported.
        std::int64_t handled;
        milliseconds elapsed;
        std::int64_t next;
        // True when the returned tick's instant has already come, equality included: tick 2 at
        // exactly 120 000 ms needs no wait.
        bool atOnce;
        const char* situation;
    };
    const Case cases[] = {
        {0, 0ms, 1, false, "at the start: the first tick is one full period later"},
        {0, 59'999ms, 1, false, "just before the first tick"},
        {1, 60'005ms, 2, false, "after a quick report"},
        {1, 119'999ms, 2, false, "after a report that took almost a period"},
        {1, 120'000ms, 2, true, "after a report that ended on the next grid point"},
        {1, 150'000ms, 2, true, "one grid point passed: caught up at once, nothing dropped"},
        {1, 270'000ms, 4, true, "blocked for three and a half periods: ticks 2 and 3 dropped"},
        {4, 270'001ms, 5, false, "after that catch-up: the grid point half a period later"},
        {2, 179'999ms, 3, false, "the grid stays anchored to the start"},
        {1, 86'400'000ms, 1440, true, "blocked for a day: one catch-up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const std::int64_t next = pad::nextTickIndex(c.handled, c.elapsed, kPeriod);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(kPeriod * next <= c.elapsed, c.atOnce);
    }
}

// When a reporter on the grid reports, given how long each of its publishes takes.
std::vector<milliseconds> reportTimes(const std::vector<milliseconds>& publishDurations) {
    std::vector<milliseconds> times;
    milliseconds now = 0ms;
    std::int64_t handled = 0;
    for (const milliseconds duration : publishDurations) {
        // Uses the instant at which the previous publish ended, so grid points passed meanwhile
        // collapse into one.
        handled = pad::nextTickIndex(handled, now, kPeriod);
        // Waits for a tick still ahead but never moves time back. A 210 s publish begun at 60 s
        // ends at 270 s; tick 4 was due at 240 s, so the report goes out at 270 s, and tick 5
        // follows at 300 s.
        now = std::max(now, kPeriod * handled);
        // Recorded before the duration is added, so these are the starts of the publishes, and the
        // last duration influences nothing.
        times.push_back(now);
        now += duration;
    }
    return times;
}

// With 90 s publishes the reports start at 60 s, at 150 s (tick 2, 30 s late) and at 240 s,
// exactly on tick 4; tick 3 is dropped.
TEST(TickGrid, ReportTimesFollowTheGridWithOneCatchUpAfterALongPublish) {
    struct Case {
        std::vector<milliseconds> publishDurations;
        std::vector<milliseconds> times;
        const char* situation;
    };
    const Case cases[] = {
        {{0ms, 0ms, 0ms}, {60s, 120s, 180s}, "instant publishes"},
        {{5s, 5s, 5s}, {60s, 120s, 180s}, "not re-anchored to the end of a report"},
        {{210s, 0ms, 0ms}, {60s, 270s, 300s}, "blocked for three and a half periods"},
        {{60s, 0ms}, {60s, 120s}, "a publish lasting exactly one period"},
        {{90s, 90s, 90s}, {60s, 150s, 240s}, "every publish longer than a period"},
        {{59s, 59s}, {60s, 120s}, "every publish just shorter than a period"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        EXPECT_EQ(reportTimes(c.publishDurations), c.times);
    }
}

#ifndef _WIN32  // mosquitto is a Linux-only test peer here
using testsupport::MosquittoBroker;
using testsupport::Subscriber;
using testsupport::UniqueFd;

// Limits the wait for one more line, not a whole test: linesUntil starts a new wait for each line.
constexpr auto kBound = 15s;

// Member order matters: the subscriber needs the broker's address and the topic prefix, so both
// must be declared, and thus initialised, before it.
class ReportersWithBroker : public testing::Test {
protected:
    MosquittoBroker broker;
    const std::string deviceTopics = "Pelmar/Kimbral/Kimbral_RC-SCHEDULE";
    const std::string sensorTopic = deviceTopics + "/sensor";
    const std::string onlineTopic = deviceTopics + "/online";
    // The wildcard covers the sensor and the online topic, so one list shows the order of messages
    // across both.
    Subscriber subscriber{broker.address(), deviceTopics + "/#"};

    std::unique_ptr<mqtt::Client> connect(const std::string& clientId) {
        return sim::setupMQTT("tcp://" + broker.address() + ":1883", clientId);
    }

    // Comparing whole lines works only while the payload depends on nothing but these two
    // arguments.
    std::string bedLine(std::int64_t dataType, std::int64_t mode) const {
        return sensorTopic + " " + pad::toJson(pad::makeBed(dataType, mode)).text;
    }
    std::string onlineLine() const {
        return onlineTopic + " " + pad::toJson(pad::makeOnline()).text;
    }

    // The messages up to the one that satisfies `done`, each wait for one more bounded;
    // empty when none does.
    std::vector<std::string> linesUntil(
        const std::function<bool(const std::vector<std::string>&)>& done) {
        // Growing the count by one shows `done` every prefix in turn, and resize cuts off lines
        // that arrived beyond it, so the result ends exactly at the deciding line. Each call
        // starts again from the first line ever received. `done` never sees an empty list, so it
        // may use back().
        for (std::size_t count = 1; subscriber.waitForLines(count, kBound); ++count) {
            std::vector<std::string> lines = subscriber.lines();
            lines.resize(count);
            if (done(lines)) return lines;
        }
        return {};
    }
};

TEST_F(ReportersWithBroker, ReportsCarryTheModeTypedAtTheConsoleAndOnlineFollowsEachBedReport) {
    auto client = connect("schedule-test-console");
    sim::SharedMode shared;
    {
        // The operator types 3; then the input ends, and the reporters are started.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const UniqueFd input(ends[0]);
        {
            // The write end must be closed before the console runs: only then does reading the
            // pipe give end of input after the "3", letting runConsole return.
            const UniqueFd feed(ends[1]);
            ASSERT_EQ(::write(feed.get(), "3\n", 2), 2);
        }
        const UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        sim::runConsole(input.get(), output.get(), shared,
                        [&](std::int64_t dataType, std::int64_t mode) {
                            sim::publishMessage(*client, sensorTopic, dataType, mode);
                        });
    }

    const std::string online = onlineLine();
    std::vector<std::string> lines;
    {
        // The first period drives the reports of data type 1, the second those of type 2 with
        // their online message.
        const sim::Reporters reporters(*client, shared, sensorTopic, onlineTopic, {50ms, 500ms});
        lines = linesUntil([&](const std::vector<std::string>& sofar) {
            return std::count(sofar.begin(), sofar.end(), online) == 2;
        });
    }
    ASSERT_FALSE(lines.empty()) << "no second online report";

    EXPECT_EQ(lines.front(), bedLine(0, 3));
    const std::string minuteReport = bedLine(1, 3);
    const std::string tenMinuteReport = bedLine(2, 3);
    std::vector<std::string> withoutMinuteReports;
    // Skips the console's own report. Minute reports interleave with the others in no fixed order,
    // so they are taken out before the strict order of the rest is compared.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] == minuteReport) continue;
        EXPECT_TRUE(lines[i] == tenMinuteReport || lines[i] == online) << lines[i];
        withoutMinuteReports.push_back(lines[i]);
    }
    // The number of minute reports taken out: 24 lines with 4 left over would make 19. Only one is
    // required, since the exact count depends on timing.
    EXPECT_GE(lines.size() - 1 - withoutMinuteReports.size(), 1u) << "no minute report";
    EXPECT_EQ(withoutMinuteReports,
              (std::vector<std::string>{tenMinuteReport, online, tenMinuteReport, online}));
}

TEST_F(ReportersWithBroker, ModeChangeShowsFromTheNextTickOn) {
    auto client = connect("schedule-test-change");
    sim::SharedMode shared;
    const std::string minuteMode0 = bedLine(1, 0);
    const std::string minuteMode3 = bedLine(1, 3);
    std::vector<std::string> lines;
    {
        // The one-hour period keeps the slower reporter silent, so only minute reports should
        // arrive.
        const sim::Reporters reporters(*client, shared, sensorTopic, onlineTopic, {50ms, 1h});
        // Waiting for a mode 0 report before the change guarantees that the later list has a part
        // before it.
        ASSERT_FALSE(linesUntil([&](const std::vector<std::string>& sofar) {
                         return sofar.back() == minuteMode0;
                     }).empty());
        sim::storeCurrentMode(shared, 3);
        lines = linesUntil([&](const std::vector<std::string>& sofar) {
            return std::count(sofar.begin(), sofar.end(), minuteMode3) == 2;
        });
    }
    ASSERT_FALSE(lines.empty()) << "no minute reports in mode 3";
    // One reporter, one report at a time: mode 0 until the change, mode 3 after it.
    const auto firstMode3 = std::find(lines.begin(), lines.end(), minuteMode3);
    EXPECT_GE(firstMode3 - lines.begin(), 1);
    EXPECT_TRUE(std::all_of(lines.begin(), firstMode3,
                            [&](const std::string& line) { return line == minuteMode0; }));
    // Together with the check above this allows a single switch: no mode 0 line may follow the
    // first mode 3 line.
    EXPECT_TRUE(std::all_of(firstMode3, lines.end(),
                            [&](const std::string& line) { return line == minuteMode3; }));
}

TEST_F(ReportersWithBroker, NothingIsPublishedAtTheStartAndStoppingEndsTheWait) {
    auto client = connect("schedule-test-start");
    sim::SharedMode shared;
    // The markers use data type 0, which the periodic reports do not, so neither can be mistaken
    // for a reporter's message.
    const std::string firstMarker = bedLine(0, 1);
    const std::string secondMarker = bedLine(0, 2);
    {
        // Default periods: the first ticks are a minute and ten minutes away.
        const sim::Reporters reporters(*client, shared, sensorTopic, onlineTopic);
        sim::publishMessage(*client, sensorTopic, 0, 1);
        // Keeps the reporters alive until the marker has made its way through the broker. Leaving
        // the block then stops them in the middle of their waits.
        ASSERT_TRUE(subscriber.waitForLines(1, kBound));
    }
    // Whatever the reporters published has been acknowledged before they stopped, so it
    // would reach the subscriber ahead of this.
    sim::publishMessage(*client, sensorTopic, 0, 2);
    ASSERT_TRUE(subscriber.waitForLines(2, kBound));
    EXPECT_EQ(subscriber.lines(), (std::vector<std::string>{firstMarker, secondMarker}));
}
#endif

}  // namespace
