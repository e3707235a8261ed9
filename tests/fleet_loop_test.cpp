// The fleet's event loop on a stopped loop clock that the tests move by hand, its connections
// over transports the tests script (real loopback sockets, fake bytes): the ramp's pace, a try
// that fails in its handshake or never gets through it, the fall-back to MQTT 3.1, and drills
// and power-offs that strike while a connection has a handshake, a write or a read under way.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/device_ids.h"
#include "net/loop.h"
#include "net/loop_clock.h"
#include "support/fake_transport.h"
#include "support/named_cases.h"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using testsupport::connack;
using testsupport::FakeTransports;
using testsupport::firstPacket;
using testsupport::PacketType;
using testsupport::PrintTo;
using testsupport::puback;

// The longest the machine may take for an event the test waits for; the loop's clock does
// not move meanwhile.
constexpr auto kBound = 20s;
// Rounds of timers firing one another at one instant before the loop counts as restless.
constexpr int kSettleRounds = 100;
constexpr PadRange kPad0{0, 0};

// The loop clock stands still during a test and runs on once it is over.
class StoppedLoopClock {
public:
    StoppedLoopClock() { LoopClock::stop(); }
    ~StoppedLoopClock() { LoopClock::resume(); }
    StoppedLoopClock(const StoppedLoopClock&) = delete;
    StoppedLoopClock& operator=(const StoppedLoopClock&) = delete;
};

class FleetLoop : public testing::Test {
protected:
    // A loop of pads 0 to count - 1, started. Reports other than the online one, and
    // keep-alive, are far off unless a test waits for them.
    void startLoop(std::uint32_t count, double rampPerSecond = 1000) {
        settings_.route.broker = transports_.endpoint();
        settings_.route.brokerText = settings_.route.broker.address().to_string() + ":" +
                                     std::to_string(settings_.route.broker.port());
        settings_.transports = &transports_;
        settings_.rampPerSecond = rampPerSecond;
        settings_.pad.minutePeriod = 24h;
        settings_.pad.tenMinutePeriod = 24h;
        settings_.pad.keepAlive = 10s;
        settings_.timerGranularity = timerGranularity;
        loop_.emplace(settings_, 0, count, 1000);
        loop_->start();
    }

    asio::io_context& context() { return loop_->context(); }

    // Runs the loop until `done` holds; false when it does not within kBound.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline ||
                context().run_one_until(deadline) == 0)
                return done();
        }
        return true;
    }

    // Lets the loop do all that is due at the instant the clock stands at. Asio sets its wait
    // from the clock whenever a timer becomes its earliest, so a timer armed at the clock's
    // origin has it look at all its timers, the loop's due ones with it; rounds follow until
    // one runs nothing but that timer.
    void settle() {
        for (int round = 0; round < kSettleRounds; ++round) {
            const auto nudged = std::make_shared<bool>(false);
            LoopTimer nudge(context(), LoopClock::time_point{});
            nudge.async_wait([nudged](const asio::error_code&) { *nudged = true; });
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            std::size_t ran = 0;
            while (!*nudged) {
                const std::size_t one = context().run_one_until(deadline);
                if (one == 0) {
                    ADD_FAILURE() << "the loop's timers did not run";
                    return;
                }
                ran += one;
            }
            ran += context().poll();
            if (ran == 1) return;
        }
        ADD_FAILURE() << "the loop never came to rest";
    }

    void advance(LoopClock::duration by) {
        LoopClock::advance(by);
        settle();
    }

    // Moves the clock on `step` at a time until `done` holds, `limit` at most.
    bool advanceUntil(const std::function<bool()>& done, LoopClock::duration step,
                      LoopClock::duration limit) {
        for (LoopClock::duration moved{}; !done() && moved < limit; moved += step) advance(step);
        return done();
    }

    std::uint64_t tries(TryCause cause) {
        return loop_->stats().tries[static_cast<std::size_t>(cause)].load();
    }
    std::uint64_t acknowledgedOnline() {
        return loop_->stats().acknowledged[static_cast<std::size_t>(ReportKind::Online)].load();
    }
    PadView pad0() const { return loop_->padDetail(0)->pad; }
    std::string states() const {
        std::string letters;
        loop_->addStates(letters);
        return letters;
    }
    // Pads whose try is under way.
    std::size_t dialled() const {
        const std::string letters = states();
        return static_cast<std::size_t>(std::count(letters.begin(), letters.end(), 'T'));
    }
    std::function<bool()> sent(std::size_t wire, PacketType type) {
        return [this, wire, type] {
            return transports_.made() > wire &&
                   firstPacket(transports_.wire(wire).written, type).has_value();
        };
    }
    std::function<bool()> made(std::size_t count) {
        return [this, count] { return transports_.made() == count; };
    }

    // Lets transport `wire` finish its start and accepts the pad's CONNECT; its first PUBLISH.
    testsupport::PublishFields connectAndPublish(std::size_t wire) {
        transports_.finishStart(wire);
        EXPECT_TRUE(runUntil(sent(wire, PacketType::Connect)));
        transports_.handOut(wire, connack(0));
        EXPECT_TRUE(runUntil(sent(wire, PacketType::Publish)));
        const auto publish = firstPacket(transports_.wire(wire).written, PacketType::Publish);
        const auto fields = publish ? testsupport::decodePublish(*publish) : std::nullopt;
        EXPECT_TRUE(fields && fields->packetId);
        return fields.value_or(testsupport::PublishFields{});
    }

    // Exact unless a test says otherwise, so that each timer is seen at its own instant.
    mqtt::Duration timerGranularity = mqtt::Duration::zero();
    StoppedLoopClock clock_;
    FakeTransports transports_;
    LoopSettings settings_;
    std::optional<Loop> loop_;  // last: gone before what it uses
};

// --- The ramp --------------------------------------------------------------------------------

// At 50 a second, 120 pads dial one every 20 ms of the loop's clock, however long the machine
// takes over each step: one at the start, then 50 in each second until all have, never two
// in one 10 ms step.
TEST_F(FleetLoop, TheRampPacesTheDialsOnTheLoopsClock) {
    transports_.script.startHeld = true;  // every try stays under way
    startLoop(120, 50);
    std::vector<std::size_t> perSecond{dialled()};
    for (int second = 0; second < 3; ++second) {
        const std::size_t before = dialled();
        for (int step = 0; step < 100; ++step) {
            const std::size_t last = dialled();
            advance(10ms);
            ASSERT_LE(dialled() - last, 1u) << "second " << second << ", step " << step;
        }
        perSecond.push_back(dialled() - before);
    }
    EXPECT_EQ(perSecond, (std::vector<std::size_t>{1, 50, 50, 19}));
}

// --- A try that fails in its handshake or never gets through it --------------------------------

struct FailedTryCase {
    const char* name;
    bool neverEnds;  // else start() fails with a certificate the pad does not trust
    TryCause cause;
};

class FleetLoopFailedTry : public FleetLoop, public testing::WithParamInterface<FailedTryCase> {};

TEST_P(FleetLoopFailedTry, IsCountedItsTransportDestroyedAndTheNextTryStarts) {
    const FailedTryCase& c = GetParam();
    transports_.script.startHeld = true;
    startLoop(1);
    ASSERT_TRUE(runUntil(made(1)));
    if (c.neverEnds) {
        // The try's deadline counts from its dial, the loop's start.
        advance(mqtt::defaults::kConnectTimeout - 1ms);
        EXPECT_EQ(transports_.alive(), 1u);
        EXPECT_EQ(tries(c.cause), 0u);
        advance(1ms);
    } else {
        transports_.failStart(0,
                              {{}, mqtt::ErrorKind::TlsUntrusted, "tls: certificate not trusted"});
        ASSERT_TRUE(runUntil([&] { return tries(c.cause) == 1; }));
    }
    EXPECT_EQ(tries(c.cause), 1u);
    EXPECT_EQ(transports_.alive(), 0u);
    EXPECT_EQ(states(), "W");
    EXPECT_EQ(transports_.made(), 1u);
    // The next try, after the attempt series' first wait of a second.
    ASSERT_TRUE(advanceUntil(made(2), 100ms, 5s));
    EXPECT_EQ(transports_.alive(), 1u);
    EXPECT_EQ(states(), "T");
    EXPECT_EQ(transports_.wire(1).pad, 0u);
    EXPECT_EQ(tries(c.cause), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetLoopFailedTry,
    testing::Values(FailedTryCase{"HandshakeNeverEnds", true, TryCause::TimedOut},
                    FailedTryCase{"HandshakeFails", false, TryCause::CertificateNotTrusted}),
    testsupport::caseName);

// --- Timers served together ------------------------------------------------------------------

TEST(EarliestWake, RoundsAnInstantUpToItsGranularity) {
    struct Case {
        std::int64_t when;
        std::int64_t granularity;
        std::int64_t expected;
    };
    for (const Case& c : {Case{0, 1000, 0}, Case{1, 1000, 1000}, Case{999, 1000, 1000},
                          Case{1000, 1000, 1000}, Case{1001, 1000, 2000}, Case{-1, 1000, 0},
                          Case{-1001, 1000, -1000}, Case{1234, 0, 1234}}) {
        EXPECT_EQ(fleet::EarliestWake::roundedUp(mqtt::Time(c.when), mqtt::Duration(c.granularity)),
                  mqtt::Time(c.expected))
            << c.when << " to " << c.granularity;
    }
}

// A pad's timer is served at the first instant of the granularity at or after its own: never
// before it, never a granularity after it.
TEST_F(FleetLoop, ATimerIsServedAtTheGranularitysFirstInstantFromItsOwn) {
    timerGranularity = 1s;
    transports_.script.startHeld = true;
    // The pad dials half-way through a second, so its try's deadline is too.
    const mqtt::Time now = LoopClock::time();
    LoopClock::advance(fleet::EarliestWake::roundedUp(now, 1s) + 500ms - now);
    const mqtt::Time due = LoopClock::time() + mqtt::defaults::kConnectTimeout;
    startLoop(1);
    ASSERT_TRUE(runUntil(made(1)));
    advance(due - LoopClock::time());
    EXPECT_EQ(tries(TryCause::TimedOut), 0u);
    advance(500ms - 1us);
    EXPECT_EQ(tries(TryCause::TimedOut), 0u);
    advance(1us);
    EXPECT_EQ(tries(TryCause::TimedOut), 1u);
}

// --- The fall-back to MQTT 3.1 -----------------------------------------------------------------

// A broker that takes MQTT 3.1 only refuses the level-4 CONNECT with return code 1; the pad
// closes that connection and opens another for a level-3 CONNECT. What the old connection had
// still to read stays unread.
TEST_F(FleetLoop, ARefusedProtocolVersionIsTriedAgainAtMqtt31OnANewConnection) {
    transports_.script.sendLimit = 5;  // the CONNECTs go out a few bytes a call
    startLoop(1);
    ASSERT_TRUE(runUntil(sent(0, PacketType::Connect)));
    const auto first =
        testsupport::decodeConnect(*firstPacket(transports_.wire(0).written, PacketType::Connect));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->protocolName, "MQTT");
    EXPECT_EQ(first->level, 4);
    EXPECT_GT(transports_.wire(0).sendCalls, 1u);

    transports_.handOut(0, connack(1));
    transports_.handOut(0, connack(0));
    ASSERT_TRUE(runUntil([&] { return tries(TryCause::RefusedByBroker) == 1; }));
    EXPECT_FALSE(transports_.wire(0).alive);
    EXPECT_EQ(transports_.wire(0).incoming.size(), 1u);
    // The new try waits for the ramp's next turn.
    ASSERT_TRUE(advanceUntil(made(2), 1ms, 1s));
    ASSERT_TRUE(runUntil(sent(1, PacketType::Connect)));
    const auto second =
        testsupport::decodeConnect(*firstPacket(transports_.wire(1).written, PacketType::Connect));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->protocolName, "MQIsdp");
    EXPECT_EQ(second->level, 3);
    EXPECT_EQ(second->clientId, first->clientId);

    transports_.handOut(1, connack(0));
    ASSERT_TRUE(runUntil([&] { return pad0().state == PadState::Online; }));
    EXPECT_EQ(pad0().protocolLevel, 3);
    EXPECT_EQ(tries(TryCause::Connected), 1u);
    EXPECT_EQ(tries(TryCause::RefusedByBroker), 1u);
    EXPECT_EQ(transports_.wire(0).incoming.size(), 1u);
}

// --- Writes --------------------------------------------------------------------------------

// The pads of a loop write through bytes they share. A write the socket does not take at once
// is the connection's to keep: by the time the socket is ready, another pad has written.
TEST_F(FleetLoop, AWriteThatWaitsKeepsItsBytesWhileAnotherPadWrites) {
    transports_.script.startHeld = true;
    startLoop(2);
    ASSERT_TRUE(advanceUntil(made(2), 1ms, 1s));  // the ramp's second turn
    transports_.wire(0).script.sendHeld = true;
    transports_.finishStart(0);
    ASSERT_TRUE(runUntil([&] { return transports_.wire(0).sendCalls > 0; }));
    transports_.finishStart(1);
    ASSERT_TRUE(runUntil(sent(1, PacketType::Connect)));
    transports_.releaseSend(0);
    ASSERT_TRUE(runUntil(sent(0, PacketType::Connect)));
    const auto first =
        testsupport::decodeConnect(*firstPacket(transports_.wire(0).written, PacketType::Connect));
    const auto second =
        testsupport::decodeConnect(*firstPacket(transports_.wire(1).written, PacketType::Connect));
    ASSERT_TRUE(first && second);
    const std::vector<std::string> clientIds = {"go_mqtt_bed_simulator_" + deviceIdText(1000),
                                                "go_mqtt_bed_simulator_" + deviceIdText(1001)};
    EXPECT_NE(first->clientId, second->clientId);
    EXPECT_NE(std::find(clientIds.begin(), clientIds.end(), first->clientId), clientIds.end());
    EXPECT_NE(std::find(clientIds.begin(), clientIds.end(), second->clientId), clientIds.end());
}

// --- Drills and power-offs at every step of a connection --------------------------------------

enum class Drill : std::uint8_t { Cut, Stall, PowerOff };
enum class Stage : std::uint8_t { Handshake, Write, Read };

struct DrillCase {
    const char* name;
    Drill drill;
    Stage stage;  // what the connection has under way when the drill strikes
};

class FleetLoopDrill : public FleetLoop, public testing::WithParamInterface<DrillCase> {};

// The old connection's handshake or write completes and the broker's answer arrives (a CONNACK
// refusing the pad, or the PUBACK of its online report), all before the loop runs again: the
// drill finds them waiting. None of it reaches the pad, the old transport is destroyed, and the
// pad's next try connects and publishes, the report it had in flight written again unless the
// pad was switched off.
TEST_P(FleetLoopDrill, NothingOfTheOldConnectionReachesThePadAndTheNextTryWorks) {
    const DrillCase& c = GetParam();
    transports_.script.startHeld = true;
    startLoop(1);
    ASSERT_TRUE(runUntil(made(1)));
    testsupport::FakeWire& old = transports_.wire(0);
    std::optional<std::uint16_t> inFlight;
    switch (c.stage) {
    case Stage::Handshake:
        break;
    case Stage::Write:
        old.script.sendHeld = true;
        transports_.finishStart(0);
        ASSERT_TRUE(runUntil([&] { return old.sendCalls > 0; }));
        break;
    case Stage::Read:
        inFlight = connectAndPublish(0).packetId;
        ASSERT_TRUE(inFlight);
        break;
    }
    ASSERT_TRUE(old.alive);

    old.script.startHeld = false;
    old.script.sendHeld = false;
    transports_.handOut(0, inFlight ? puback(*inFlight) : connack(5));
    switch (c.drill) {
    case Drill::Cut:
        EXPECT_EQ(loop_->cut(kPad0, 10s), 1u);
        break;
    case Drill::Stall:
        EXPECT_EQ(loop_->stall(kPad0, 120s), 1u);
        break;
    case Drill::PowerOff:
        EXPECT_EQ(loop_->powerOff(kPad0), 1u);
        break;
    }
    // A stall leaves the connection open until the pad gives up on it and the stall is over.
    if (c.drill != Drill::Stall) {
        EXPECT_FALSE(old.alive);
    }
    if (c.drill == Drill::PowerOff) {
        // Whatever was waiting runs while the pad is off.
        settle();
        EXPECT_EQ(pad0().state, PadState::Off);
        EXPECT_EQ(loop_->powerOn(kPad0), 1u);
    }

    ASSERT_TRUE(advanceUntil(made(2), 100ms, 300s));
    EXPECT_FALSE(old.alive);
    // In a stall the open connection reads the broker's answer and loses it; otherwise the
    // answer is never read.
    EXPECT_EQ(old.incoming.empty(), c.drill == Drill::Stall && c.stage != Stage::Handshake);
    const auto published = connectAndPublish(1);
    ASSERT_TRUE(published.packetId);
    EXPECT_EQ(published.dup, inFlight && c.drill != Drill::PowerOff);
    if (published.dup) {
        EXPECT_EQ(published.packetId, inFlight);
    }
    EXPECT_EQ(pad0().state, PadState::Online);
    EXPECT_EQ(pad0().protocolLevel, 4);
    EXPECT_EQ(tries(TryCause::NotAuthorized), 0u);
    EXPECT_EQ(tries(TryCause::Connected), inFlight ? 2u : 1u);
    EXPECT_EQ(acknowledgedOnline(), 0u);
    transports_.handOut(1, puback(*published.packetId));
    ASSERT_TRUE(runUntil([&] { return acknowledgedOnline() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetLoopDrill,
    testing::Values(DrillCase{"CutInHandshake", Drill::Cut, Stage::Handshake},
                    DrillCase{"CutInWrite", Drill::Cut, Stage::Write},
                    DrillCase{"CutInRead", Drill::Cut, Stage::Read},
                    DrillCase{"StallInHandshake", Drill::Stall, Stage::Handshake},
                    DrillCase{"StallInWrite", Drill::Stall, Stage::Write},
                    DrillCase{"StallInRead", Drill::Stall, Stage::Read},
                    DrillCase{"PowerOffInHandshake", Drill::PowerOff, Stage::Handshake},
                    DrillCase{"PowerOffInWrite", Drill::PowerOff, Stage::Write},
                    DrillCase{"PowerOffInRead", Drill::PowerOff, Stage::Read}),
    testsupport::caseName);

}  // namespace
}  // namespace fleet
