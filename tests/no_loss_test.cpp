// No report lost across outages: three publishers, as the simulator has, publish without
// pause while the broker goes away again and again; every report they saw completed must
// reach the broker's other side.
#include "mqtt/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/fake_broker.h"
#ifndef _WIN32
#include "support/mosquitto.h"
#endif
#include "support/scaled_options.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::scaledOptions;

constexpr auto kBound = 60s;

const testsupport::ScaledTimings kScaled{.clientId = "no-loss-test",
                                         .keepAlive = 1s,
                                         .pingTimeout = 100ms,
                                         .connectTimeout = 2s,
                                         .lossBackoff = {5ms, 20ms, 10ms, false},
                                         .attemptBackoff = {5ms, 50ms, 2s, true}};

// Three threads that each publish and wait, one report after another, until stopped. A
// few hundred reports a second in all: the broker's queue for an absent subscriber is
// bounded, and the simulator itself sends a few a minute.
class Publishers {
public:
    explicit Publishers(mqtt::Client& client) {
        for (int p = 0; p < 3; ++p) {
            threads_.emplace_back([this, &client, p](std::stop_token stop) {
                for (int n = 0; !stop.stop_requested(); ++n) {
                    const std::string payload = std::string("p")
                                                    .append(std::to_string(p))
                                                    .append("-")
                                                    .append(std::to_string(n));
                    auto token = client.publish("noloss/reports", payload);
                    token->wait();
                    {
                        std::lock_guard lock(mutex_);
                        published_.insert(payload);
                        if (auto error = token->error()) errors_.insert(*error);
                    }
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
    }

    // Stops them; each finishes the report it is waiting for.
    void stop() {
        for (auto& thread : threads_) thread.request_stop();
        threads_.clear();
    }

    // Every report whose wait has ended, with or without an error.
    std::set<std::string> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }
    // A write that fails as the connection drops completes its report with the socket's
    // error; the report is still delivered after the reconnection. No other error may come.
    void expectOnlyWriteErrors() {
        std::lock_guard lock(mutex_);
        for (const auto& error : errors_) EXPECT_EQ(error.rfind("write tcp ", 0), 0u) << error;
    }

private:
    std::mutex mutex_;
    std::set<std::string> published_;
    std::set<std::string> errors_;
    std::vector<std::jthread> threads_;
};

// The reports that did not arrive, the first few by name.
std::string missingFrom(const std::set<std::string>& expected, const std::set<std::string>& got) {
    std::string named;
    std::size_t count = 0;
    for (const auto& payload : expected) {
        if (got.count(payload)) continue;
        if (++count <= 20) named += payload + " ";
    }
    return count == 0 ? "" : std::to_string(count) + " missing: " + named;
}

#ifndef _WIN32  // mosquitto is a Linux-only test peer here
TEST(NoLoss, RealBrokerStoppedAndRestartedTwentyTimes) {
    testsupport::MosquittoBroker broker(true);
    testsupport::Subscriber subscriber(broker.address(), "noloss/#", "no-loss-subscriber");
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    Publishers publishers(client);

    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> upFor(20, 300);
    for (int round = 0; round < 20; ++round) {
        // The random moments of the outages are this test's choice, not a wait for an event.
        std::this_thread::sleep_for(std::chrono::milliseconds(upFor(random)));
        broker.stop();
        broker.restart();
    }
    std::this_thread::sleep_for(200ms);
    publishers.stop();

    publishers.expectOnlyWriteErrors();
    const auto completed = publishers.published();
    ASSERT_GT(completed.size(), 20u);
    // Wait, bounded, until every completed report has arrived; duplicates may come too.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string missing;
    for (;;) {
        const auto lines = subscriber.lines();
        std::set<std::string> received;
        for (const auto& line : lines) received.insert(line.substr(line.find(' ') + 1));
        missing = missingFrom(completed, received);
        if (missing.empty() || std::chrono::steady_clock::now() > deadline) break;
        subscriber.waitForLines(lines.size() + 1, 1s);
    }
    EXPECT_EQ(missing, "");
}
#endif

TEST(NoLoss, FakeBrokerDroppingTheConnectionTwoHundredTimes) {
    constexpr std::size_t kDrops = 200;
    std::mutex mutex;
    std::set<std::string> received;
    std::mt19937 random(1883);
    FakeBroker broker([&](FakeConnection& c) {
        if (!c.acceptConnect(kBound)) return;
        int dropAfter;
        {
            std::lock_guard lock(mutex);
            dropAfter = std::uniform_int_distribution<int>(1, 12)(random);
        }
        for (int n = 0; c.index() >= kDrops || n < dropAfter; ++n) {
            auto packet = c.readPacket(kBound);
            if (!packet) return;
            auto publish = testsupport::decodePublish(*packet);
            if (!publish) continue;
            {
                std::lock_guard lock(mutex);
                received.insert(publish->payload);
            }
            c.sendPuback(publish->packetId.value());
        }
    });
    mqtt::Client client(scaledOptions(broker.address(), kScaled));
    ASSERT_TRUE(client.connect()->waitFor(kBound));
    Publishers publishers(client);
    ASSERT_TRUE(broker.waitForConnections(kDrops + 1, kBound));
    publishers.stop();

    publishers.expectOnlyWriteErrors();
    const auto completed = publishers.published();
    ASSERT_GT(completed.size(), kDrops);
    // A report released by the re-send may still be on its way to the broker.
    broker.waitUntil(
        [&](const auto&) {
            std::lock_guard lock(mutex);
            return missingFrom(completed, received).empty();
        },
        kBound);
    std::lock_guard lock(mutex);
    EXPECT_EQ(missingFrom(completed, received), "");
}

}  // namespace
