// A thousand sessions driven by one loop on a virtual clock, with no threads and no sockets:
// bytes in, actions out. A broker stand-in answers each CONNECT with a CONNACK and each
// PUBLISH with its PUBACK, a little later.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "mqtt/session.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using packets::Bytes;

constexpr int kSessionCount = 1000;
constexpr Duration kBrokerDelay = 3ms;

struct Pad {
    std::unique_ptr<Session> session;
    std::vector<Bytes> toDeliver;  // the broker's answers, due at `answerAt`
    Time answerAt{};
    std::map<RequestId, std::optional<Error>> completed;
    int opens = 0;
};

// What the broker answers to the packets of one write.
std::vector<Bytes> brokerAnswers(std::span<const std::uint8_t> written) {
    std::vector<Bytes> answers;
    std::size_t at = 0;
    while (at < written.size()) {
        // Walk the fixed headers: the client's packets are what the broker reads.
        const std::uint8_t type = written[at] >> 4;
        std::size_t remaining = 0;
        std::size_t header = 1;
        for (std::size_t shift = 0;; shift += 7) {
            const std::uint8_t digit = written[at + header++];
            remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
            if ((digit & 0x80) == 0) break;
        }
        const std::uint8_t* body = written.data() + at + header;
        if (type == 1) answers.push_back({0x20, 0x02, 0x00, 0x00});
        if (type == 3) {
            const std::size_t topicLength = static_cast<std::size_t>(body[0] << 8 | body[1]);
            answers.push_back({0x40, 0x02, body[2 + topicLength], body[3 + topicLength]});
        }
        at += header + remaining;
    }
    return answers;
}

TEST(ManySessions, ConnectPublishAndAreAcknowledgedOnOneVirtualClock) {
    std::vector<Pad> pads(kSessionCount);
    for (int k = 0; k < kSessionCount; ++k) {
        SessionConfig config;
        config.clientId = "pad-" + std::to_string(k);
        ASSERT_EQ(checkConfig(config), std::nullopt);
        pads[static_cast<std::size_t>(k)].session = std::make_unique<Session>(std::move(config));
    }
    Time now{0};

    // Carries out one pad's actions the way a driver would, its connection always opening.
    auto carryOut = [&](Pad& pad) {
        for (auto actions = pad.session->takeActions(); !actions.empty();
             actions = pad.session->takeActions()) {
            for (auto& next : actions) {
                if (std::holds_alternative<action::Open>(next)) {
                    ++pad.opens;
                    pad.session->opened(now, {"127.0.0.1:1", "127.0.0.1:1883"});
                } else if (auto* write = std::get_if<action::Write>(&next)) {
                    for (auto& answer : brokerAnswers(write->bytes)) {
                        pad.toDeliver.push_back(std::move(answer));
                    }
                    pad.answerAt = now + kBrokerDelay;
                    pad.session->writeDone(now, std::nullopt);
                } else if (auto* done = std::get_if<action::Complete>(&next)) {
                    pad.completed[done->id] = done->error;
                }
            }
        }
    };
    // Moves the clock to the next moment anything is due and handles it.
    auto step = [&] {
        std::optional<Time> next;
        for (auto& pad : pads) {
            if (!pad.toDeliver.empty() && (!next || pad.answerAt < *next)) next = pad.answerAt;
            const auto timer = pad.session->nextTimer();
            if (timer && (!next || *timer < *next)) next = timer;
        }
        ASSERT_TRUE(next);
        now = std::max(now, *next);
        for (auto& pad : pads) {
            if (!pad.toDeliver.empty() && pad.answerAt <= now) {
                for (const auto& bytes : std::exchange(pad.toDeliver, {})) {
                    pad.session->received(now, bytes);
                }
            }
            if (const auto timer = pad.session->nextTimer(); timer && *timer <= now) {
                pad.session->timer(now);
            }
            carryOut(pad);
        }
    };

    for (auto& pad : pads) {
        pad.session->connect(now, 1);
        carryOut(pad);
    }
    while (std::any_of(pads.begin(), pads.end(),
                       [](const Pad& p) { return !p.completed.contains(1); })) {
        step();
    }
    for (auto& pad : pads) {
        ASSERT_EQ(pad.session->state(), State::Connected);
        pad.session->publish(now, 2, "Pelmar/Kimbral/Kimbral_RC-0/online", "{\"online\":1}");
        pad.session->publish(now, 3, "Pelmar/Kimbral/Kimbral_RC-0/sensor", "{\"dataType\":1}");
        carryOut(pad);
    }
    while (std::any_of(pads.begin(), pads.end(),
                       [](const Pad& p) { return p.completed.size() < 3; })) {
        step();
    }
    for (const auto& pad : pads) {
        EXPECT_EQ(pad.opens, 1);
        EXPECT_EQ(pad.completed.at(1), std::nullopt);
        EXPECT_EQ(pad.completed.at(2), std::nullopt);
        EXPECT_EQ(pad.completed.at(3), std::nullopt);
        EXPECT_EQ(pad.session->storedReports(), 0u);
    }
    // Two rounds of answers: the CONNACKs, then the PUBACKs of both reports in one go.
    EXPECT_EQ(now, 2 * kBrokerDelay);
}

}  // namespace
}  // namespace mqtt
