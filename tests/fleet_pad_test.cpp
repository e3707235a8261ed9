// One fleet pad on a virtual clock against a scripted broker: every packet it writes, and
// when, is what excute writes by the same rules: the CONNECT at level 4 and the fallback to
// level 3, the online report, the minute and ten-minute reports on the grid, a loss, the
// back-off tries and the re-send with DUP.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "mqtt/packets.h"
#include "support/written_bytes.h"
#include "record/ledger.h"
#include "model/pad.h"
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

// The pad's connection actions, in a list of their own: a test may call the pad again before
// it has gone through them.
std::vector<mqtt::Action> taken(Pad& pad) {
    std::vector<mqtt::Action> actions;
    pad.takeConnectionActions(actions);
    return actions;
}

Bytes publish(bool dup, std::uint16_t id, const std::string& topic, const std::string& payload) {
    return mqtt::packets::encodePublish({dup, 1, false, topic, id, payload});
}

// Drives the pad as the fleet's loop does, with a broker that answers every CONNECT and
// PUBLISH after a millisecond, refuses level 4, and refuses connections while it is away.
class ScriptedRun {
public:
    explicit ScriptedRun(Ledger* ledger = nullptr) : pad_(0, kDeviceId, room_) {
        stats_.ledger = ledger;
    }

    // The pad is switched off at `off` and on again at `on`, as the loop does it.
    void switchOffBetween(Time off, Time on) { power_ = {off, on}; }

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
            if (power_) earlier(pad_.poweredOn() ? power_->first : power_->second);
            if (!next || *next > until) break;
            now_ = *next;
            if (power_ && pad_.poweredOn() && now_ == power_->first) {
                pad_.powerOff(now_, stats_);
                writeDoneAt_.reset();
                answers_.clear();
            } else if (power_ && !pad_.poweredOn() && now_ == power_->second) {
                power_.reset();
                pad_.powerOn(now_, stats_);
            } else if (!lost_ && now_ == lossAt) {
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
        for (auto& next : taken(pad_)) {
            if (std::holds_alternative<mqtt::action::Open>(next)) {
                pad_.dialling(now_);
                if (now_ >= away_.first && now_ < away_.second) {
                    pad_.openFailed(now_, {mqtt::ErrorKind::ConnectionRefused, "refused"}, stats_);
                } else {
                    pad_.opened(now_, {"127.0.0.1:40000", "127.0.0.1:1883"}, stats_);
                }
            } else if (auto* write = std::get_if<mqtt::action::Write>(&next)) {
                inFlight_ = testsupport::writtenBytes(*write);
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

    PadSettings settings_;
    PadRoom room_{settings_};
    Pad pad_;
    PadStats stats_;
    std::optional<std::pair<Time, Time>> power_;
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

TEST(FleetLedger, TellsEveryTryLossAndTheFateOfEveryReport) {
    // The pads' monotonic zero is midnight, 16 December 2026, UTC.
    Ledger ledger(std::chrono::seconds(1'797'379'200));
    ScriptedRun run(&ledger);
    // Off just after the third minute report is written, before its PUBACK; on at 190 s.
    run.switchOffBetween(180s + 3150us + kWriteTakes + 100us, 190s);
    // Lost at 120.0035 s, after the second minute report was written and before its PUBACK;
    // the broker refuses connections until 131 s.
    run.run(191s, 120s + 3500us, 131s);
    // Each line checked by hand against the run: the level-4 refusal and the level-3 connect,
    // the loss, tries after 0, 1, 2, 4 and 8 s, the stored report re-sent after the
    // reconnection and acknowledged, the report lost with the power, the new start.
    const std::string expected =
        R"({"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:00:00.000000Z","ended":"2026-12-16T00:00:00.001050Z","level":4,"result":"failed","error":"unacceptable protocol version"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:00:00.001050Z","ended":"2026-12-16T00:00:00.002100Z","level":3,"result":"connected","error":null}
{"record":"report","pad":0,"device_id":"02B7E4610000","topic":"online","data_type":null,"mode":0,"packet_id":1,"queued":"2026-12-16T00:00:00.002100Z","written":"2026-12-16T00:00:00.002100Z","resent":[],"acked":"2026-12-16T00:00:00.003150Z","latency_ms":1.05,"outcome":"acked","error":null}
{"record":"report","pad":0,"device_id":"02B7E4610000","topic":"sensor","data_type":1,"mode":0,"packet_id":2,"queued":"2026-12-16T00:01:00.003150Z","written":"2026-12-16T00:01:00.003150Z","resent":[],"acked":"2026-12-16T00:01:00.004200Z","latency_ms":1.05,"outcome":"acked","error":null}
{"record":"lost","pad":0,"device_id":"02B7E4610000","at":"2026-12-16T00:02:00.003500Z","cause":"EOF"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:02:00.003500Z","ended":"2026-12-16T00:02:00.003500Z","level":3,"result":"failed","error":"network Error : refused"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:02:01.003500Z","ended":"2026-12-16T00:02:01.003500Z","level":3,"result":"failed","error":"network Error : refused"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:02:03.003500Z","ended":"2026-12-16T00:02:03.003500Z","level":3,"result":"failed","error":"network Error : refused"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:02:07.003500Z","ended":"2026-12-16T00:02:07.003500Z","level":3,"result":"failed","error":"network Error : refused"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:02:15.003500Z","ended":"2026-12-16T00:02:15.004550Z","level":3,"result":"connected","error":null}
{"record":"report","pad":0,"device_id":"02B7E4610000","topic":"sensor","data_type":1,"mode":0,"packet_id":3,"queued":"2026-12-16T00:02:00.003150Z","written":"2026-12-16T00:02:00.003150Z","resent":["2026-12-16T00:02:15.004550Z"],"acked":"2026-12-16T00:02:15.005600Z","latency_ms":1.05,"outcome":"acked","error":null}
{"record":"drill","pad":0,"device_id":"02B7E4610000","at":"2026-12-16T00:03:00.003300Z","action":"off","until":null}
{"record":"report","pad":0,"device_id":"02B7E4610000","topic":"sensor","data_type":1,"mode":0,"packet_id":4,"queued":"2026-12-16T00:03:00.003150Z","written":"2026-12-16T00:03:00.003150Z","resent":[],"acked":null,"latency_ms":null,"outcome":"lost at power-off","error":null}
{"record":"drill","pad":0,"device_id":"02B7E4610000","at":"2026-12-16T00:03:10.000000Z","action":"on","until":null}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:03:10.000000Z","ended":"2026-12-16T00:03:10.001050Z","level":4,"result":"failed","error":"unacceptable protocol version"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:03:10.001050Z","ended":"2026-12-16T00:03:10.002100Z","level":3,"result":"connected","error":null}
{"record":"report","pad":0,"device_id":"02B7E4610000","topic":"online","data_type":null,"mode":0,"packet_id":1,"queued":"2026-12-16T00:03:10.002100Z","written":"2026-12-16T00:03:10.002100Z","resent":[],"acked":"2026-12-16T00:03:10.003150Z","latency_ms":1.05,"outcome":"acked","error":null}
)";
    EXPECT_EQ(ledger.take(), expected);
}

// The loop's ramp may hold a pad's Open back for longer than the connect timeout: the pad
// waits, neither trying nor timed, and its try, its deadline and its ledger record begin at
// the dial. The fall-back to level 3 is a new Open, which waits for its own dial.
TEST(FleetPad, AnOpenWaitingForItsDialIsNoTryAndHasNoDeadline) {
    Ledger ledger(std::chrono::seconds(1'797'379'200));
    PadSettings settings;
    PadStats stats;
    stats.ledger = &ledger;
    PadRoom room(settings);
    Pad pad(0, kDeviceId, room);
    auto expectOpenAt = [&pad](int level) {
        const auto actions = taken(pad);
        ASSERT_EQ(actions.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<mqtt::action::Open>(actions[0]));
        EXPECT_EQ(std::get<mqtt::action::Open>(actions[0]).protocolLevel, level);
    };
    pad.start(Time(0s), stats);
    expectOpenAt(4);
    EXPECT_FALSE(pad.trying());
    EXPECT_EQ(pad.state(), mqtt::State::Connecting);
    EXPECT_EQ(pad.nextTimer(), std::nullopt);

    pad.dialling(Time(45s));
    EXPECT_TRUE(pad.trying());
    EXPECT_EQ(pad.nextTimer(), Time(75s));
    pad.dialling(Time(50s));  // the same try: nothing moves
    EXPECT_EQ(pad.nextTimer(), Time(75s));

    // Opened at 46 s, the CONNECT written, the broker refuses level 4 at 47 s.
    pad.opened(Time(46s), {"127.0.0.1:40000", "127.0.0.1:1883"}, stats);
    auto actions = taken(pad);
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<mqtt::action::Write>(actions[0]));
    EXPECT_EQ(testsupport::writtenBytes(std::get<mqtt::action::Write>(actions[0])), connectAt(4));
    pad.writeDone(Time(46s), std::nullopt, 0, stats);
    pad.received(Time(47s), Bytes{0x20, 0x02, 0x00, 0x01}, stats);
    actions = taken(pad);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<mqtt::action::Close>(actions[0]));
    ASSERT_TRUE(std::holds_alternative<mqtt::action::Open>(actions[1]));
    EXPECT_EQ(std::get<mqtt::action::Open>(actions[1]).protocolLevel, 3);
    EXPECT_FALSE(pad.trying());
    EXPECT_EQ(pad.nextTimer(), std::nullopt);

    // Dialled at 100 s into a silent network: it fails 30 s later and waits on the series.
    pad.dialling(Time(100s));
    EXPECT_TRUE(pad.trying());
    pad.timer(Time(130s), stats);
    EXPECT_FALSE(pad.trying());
    EXPECT_TRUE(taken(pad).empty());
    EXPECT_EQ(
        ledger.take(),
        R"({"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:00:45.000000Z","ended":"2026-12-16T00:00:47.000000Z","level":4,"result":"failed","error":"unacceptable protocol version"}
{"record":"try","pad":0,"device_id":"02B7E4610000","started":"2026-12-16T00:01:40.000000Z","ended":"2026-12-16T00:02:10.000000Z","level":3,"result":"failed","error":"network Error : dial tcp: i/o timeout"}
)");
}

}  // namespace
}  // namespace fleet
