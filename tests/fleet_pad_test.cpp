// One fleet pad on a virtual clock against a scripted broker: every packet it writes, and
// when, is what excute writes by the same rules: the CONNECT at level 4 and the fallback to
// level 3, the online report, the minute and ten-minute reports on the grid, a loss, the
// back-off tries and the re-send with DUP.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "mqtt/packets.h"
#include "pad.h"
#include "pad/reports.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using mqtt::Time;
using mqtt::packets::Bytes;

constexpr auto kWriteTakes = 50us;    // from a Write action until the bytes are out
constexpr auto kBrokerAnswers = 1ms;  // from bytes out until the broker's answer is read
constexpr std::uint64_t kDeviceId = 0x02B7E4610000;
const std::string kClientId = "go_mqtt_bed_simulator_02B7E4610000";
const std::string kSensor = "Pelmar/Kimbral/Kimbral_RC-02B7E4610000/sensor";
const std::string kOnline = "Pelmar/Kimbral/Kimbral_RC-02B7E4610000/online";

struct Written {
    Time at;
    Bytes bytes;
    bool operator==(const Written&) const = default;
};

void PrintTo(const Written& w, std::ostream* os) {
    *os << w.at.count() << "us:";
    for (auto b : w.bytes) *os << ' ' << static_cast<int>(b);
}

Bytes connectAt(int level) {
    mqtt::packets::ConnectFields fields;
    fields.protocolLevel = level;
    fields.clientId = kClientId;
    return mqtt::packets::encodeConnect(fields);
}

Bytes publish(bool dup, std::uint16_t id, const std::string& topic, const std::string& payload) {
    return mqtt::packets::encodePublish({dup, 1, false, topic, id, payload});
}

// Drives the pad as the fleet's loop does, with a broker that answers every CONNECT and
// PUBLISH after a millisecond, refuses level 4, and refuses connections while it is away.
class ScriptedRun {
public:
    ScriptedRun() : pad_(0, kDeviceId, PadSettings{}) {}

    std::vector<Written> run(Time until, Time lossAt, Time backAt) {
        pad_.start(now_, stats_);
        carryOut();
        for (;;) {
            std::optional<Time> next = pad_.nextTimer();
            auto earlier = [&next](std::optional<Time> t) {
                if (t && (!next || *t < *next)) next = t;
            };
            earlier(writeDoneAt_);
            if (!answers_.empty()) earlier(answers_.front().first);
            if (!lost_) earlier(lossAt);
            if (!next || *next > until) break;
            now_ = *next;
            if (!lost_ && now_ == lossAt) {
                lost_ = true;
                away_ = {lossAt, backAt};
                answers_.clear();
                pad_.readFailed(now_, {mqtt::ErrorKind::EndOfStream, "EOF"}, stats_);
            } else if (writeDoneAt_ && *writeDoneAt_ == now_) {
                writeDoneAt_.reset();
                written_.push_back({now_, inFlight_});
                answer(inFlight_);
                pad_.writeDone(now_, std::nullopt, 0, stats_);
            } else if (!answers_.empty() && answers_.front().first == now_) {
                const Bytes bytes = answers_.front().second;
                answers_.pop_front();
                pad_.received(now_, bytes, stats_);
            } else {
                pad_.timer(now_, stats_);
            }
            carryOut();
        }
        return written_;
    }

private:
    void carryOut() {
        for (auto& next : pad_.takeConnectionActions()) {
            if (std::holds_alternative<mqtt::action::Open>(next)) {
                if (now_ >= away_.first && now_ < away_.second) {
                    pad_.openFailed(now_, {mqtt::ErrorKind::ConnectionRefused, "refused"}, stats_);
                } else {
                    pad_.opened(now_, {"127.0.0.1:40000", "127.0.0.1:1883"}, stats_);
                }
            } else if (auto* write = std::get_if<mqtt::action::Write>(&next)) {
                inFlight_ = write->bytes;
                writeDoneAt_ = now_ + kWriteTakes;
            } else {  // Close
                writeDoneAt_.reset();
                answers_.clear();
            }
            carryOut();
        }
    }

    // The broker's answers to the packets of one write.
    void answer(const Bytes& bytes) {
        mqtt::packets::Decoder reader(mqtt::packets::kMaxRemainingLength);
        // The client's packets decode like any other: CONNECT as Ignored, PUBLISH as Publish.
        reader.feed(bytes);
        while (auto packet = reader.next()) {
            const auto& decoded = std::get<mqtt::packets::Packet>(*packet);
            Bytes reply;
            if (const auto* ignored = std::get_if<mqtt::packets::Ignored>(&decoded)) {
                EXPECT_EQ(ignored->type, mqtt::packets::Type::Connect);
                // Level 4 is refused; level 3 accepted.
                const bool level3 =
                    bytes.size() > 8 && bytes[4] == 'M' && bytes[5] == 'Q' && bytes[6] == 'I';
                reply = {0x20, 0x02, 0x00, static_cast<std::uint8_t>(level3 ? 0 : 1)};
            } else if (const auto* publish = std::get_if<mqtt::packets::Publish>(&decoded)) {
                reply = mqtt::packets::encodeAck(mqtt::packets::Type::Puback, publish->packetId);
            }
            answers_.emplace_back(now_ + kBrokerAnswers, reply);
        }
    }

    Pad pad_;
    PadStats stats_;
    Time now_{0};
    std::vector<Written> written_;
    Bytes inFlight_;
    std::optional<Time> writeDoneAt_;
    std::deque<std::pair<Time, Bytes>> answers_;
    std::pair<Time, Time> away_{-1s, -1s};
    bool lost_ = false;
};

TEST(FleetPad, WritesWhatExcuteWritesWhenItWritesIt) {
    // The broker goes away at 715 s and refuses connections until 721 s.
    const auto written = ScriptedRun().run(781s, 715s, 721s);

    const Time level3Up = kWriteTakes + kBrokerAnswers + kWriteTakes + kBrokerAnswers;
    // The reporters start once the online report is acknowledged.
    const Time reportersStart = level3Up + kWriteTakes + kBrokerAnswers;
    std::vector<Written> expected{
        {kWriteTakes, connectAt(4)},
        {kWriteTakes + kBrokerAnswers + kWriteTakes, connectAt(3)},
        {level3Up + kWriteTakes, publish(false, 1, kOnline, pad::onlineReportJson())},
    };
    std::uint16_t id = 2;
    for (int minute = 1; minute <= 9; ++minute) {
        expected.push_back({reportersStart + minute * 60s + kWriteTakes,
                            publish(false, id++, kSensor, pad::bedReportJson(1, 0))});
    }
    // At ten minutes both reporters fire: the minute report, the ten-minute report behind it,
    // and the online report once the ten-minute report is acknowledged.
    const Time tenMinutes = reportersStart + 600s;
    expected.push_back(
        {tenMinutes + kWriteTakes, publish(false, 11, kSensor, pad::bedReportJson(1, 0))});
    expected.push_back(
        {tenMinutes + 2 * kWriteTakes, publish(false, 12, kSensor, pad::bedReportJson(2, 0))});
    expected.push_back({tenMinutes + 2 * kWriteTakes + kBrokerAnswers + kWriteTakes,
                        publish(false, 13, kOnline, pad::onlineReportJson())});
    expected.push_back({reportersStart + 660s + kWriteTakes,
                        publish(false, 14, kSensor, pad::bedReportJson(1, 0))});
    // Lost at 715 s: tries at once, then after 1, 2 and 4 s (715, 716, 718, 722); the one at
    // 722 s connects at the level locked in. The minute report of 720 s, stored meanwhile,
    // goes out again with DUP under the identifier it took.
    expected.push_back({722s + kWriteTakes, connectAt(3)});
    expected.push_back({722s + kWriteTakes + kBrokerAnswers + kWriteTakes,
                        publish(true, 15, kSensor, pad::bedReportJson(1, 0))});
    // Its reporter was released by the re-send; its next tick is on the grid.
    expected.push_back({reportersStart + 780s + kWriteTakes,
                        publish(false, 16, kSensor, pad::bedReportJson(1, 0))});
    EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace fleet
