// The SOCKS5 handshake as a machine without I/O: its requests, the reply bytes each step
// needs, and its failures.
#include <gtest/gtest.h>

#include "socks5.h"
#include "support/named_cases.h"

namespace mqtt::socks5 {
namespace {

using testsupport::PrintTo;

// Fixes the target at broker.example:1883 for the tests that use it. The check is an EXPECT, so it
// does not stop the test, but std::get throws std::bad_variant_access if start gave a Failure, so
// no test goes on with a handshake that never began.
Handshake started(const std::optional<std::pair<std::string, std::string>>& login) {
    auto result = Handshake::start(login, "broker.example", "1883");
    EXPECT_TRUE(std::holds_alternative<Handshake>(result));
    return std::move(std::get<Handshake>(result));
}

TEST(Socks5Handshake, WithoutALoginGreetsThenConnects) {
    Handshake handshake = started(std::nullopt);
    EXPECT_STREQ(handshake.step(), "method selection");
    EXPECT_EQ(handshake.takeRequest(), encodeGreeting(false));
    EXPECT_EQ(handshake.needed(), 2u);
    // The two bytes are version 5 and method 0, which asks for no login, so the next step is
    // connect and authentication is skipped.
    EXPECT_EQ(handshake.received(Bytes{0x05, 0x00}), std::nullopt);
    EXPECT_STREQ(handshake.step(), "connect");
    EXPECT_EQ(handshake.takeRequest(), std::get<Bytes>(encodeConnect("broker.example", 1883)));
    // A reply naming a domain: its length comes with the first five bytes, in any pieces.
    const Bytes reply{0x05, 0x00, 0x00, 0x03, 0x04, 'h', 'o', 's', 't', 0x07, 0x5B};
    // Five bytes are the version, reply code, reserved byte, address type and first address byte.
    // For a domain that last one is the length, so the rest can be worked out from there.
    EXPECT_EQ(handshake.needed(), 5u);
    EXPECT_EQ(handshake.received(std::span(reply).first(3)), std::nullopt);
    EXPECT_EQ(handshake.received(std::span(reply).subspan(3, 2)), std::nullopt);
    // The length byte is 4, so four name bytes and two port bytes remain: 4 + 2 = 6, or 11 for the
    // whole reply.
    EXPECT_EQ(handshake.needed(), 6u);
    EXPECT_FALSE(handshake.done());
    EXPECT_EQ(handshake.received(std::span(reply).subspan(5)), std::nullopt);
    EXPECT_TRUE(handshake.done());
    EXPECT_EQ(handshake.needed(), 0u);
}

TEST(Socks5Handshake, WithALoginAuthenticatesWhenTheProxyAsks) {
    Handshake handshake = started(std::pair{std::string("user"), std::string("pw")});
    EXPECT_EQ(handshake.takeRequest(), encodeGreeting(true));
    // Method 2 puts the authentication step in between, where the same reply with method 0 would
    // lead straight to connect.
    EXPECT_EQ(handshake.received(Bytes{0x05, 0x02}), std::nullopt);
    EXPECT_STREQ(handshake.step(), "authentication");
    EXPECT_EQ(handshake.takeRequest(), std::get<Bytes>(encodeAuthentication("user", "pw")));
    EXPECT_EQ(handshake.received(Bytes{0x01, 0x00}), std::nullopt);
    EXPECT_STREQ(handshake.step(), "connect");
    handshake.takeRequest();
    // It takes no more than the step needs: the rest is left for the caller to hand on.
    const Bytes reply{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x07, 0x5B, 0x20};
    // The span holds eleven bytes but the step asked for five, so five are taken. Address type 1
    // makes the reply ten bytes long, which leaves five to come.
    EXPECT_EQ(handshake.received(reply), std::nullopt);
    EXPECT_EQ(handshake.needed(), 5u);
    // Six bytes are offered and five are needed. The trailing 0x20 belongs to the target's stream
    // and must not stop the handshake from finishing.
    EXPECT_EQ(handshake.received(std::span(reply).subspan(5)), std::nullopt);
    EXPECT_TRUE(handshake.done());
}

struct FailureCase {
    const char* name;
    bool login;
    // One entry per step, in order. The last one is the reply expected to fail.
    std::vector<Bytes> replies;
    const char* step;
    const char* cause;
};

class Socks5HandshakeFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(Socks5HandshakeFailures, NameTheStepAndTheCause) {
    const auto& c = GetParam();
    std::optional<std::pair<std::string, std::string>> login;
    if (c.login) login = std::pair{std::string("user"), std::string("pw")};
    Handshake handshake = started(login);
    std::optional<Handshake::Failure> failure;
    for (const auto& reply : c.replies) {
        // Takes the request out before its reply is fed in, keeping the order a real exchange
        // would have.
        handshake.takeRequest();
        failure = handshake.received(reply);
        if (failure) break;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->cause, c.cause);
}

// ConnectRefused supplies just the first five bytes of what would be a ten-byte reply: code 5 in
// the head is enough to fail, without waiting for the address.
INSTANTIATE_TEST_SUITE_P(Cases, Socks5HandshakeFailures,
                         testing::Values(FailureCase{"NoAcceptableMethod",
                                                     false,
                                                     {{0x05, 0xFF}},
                                                     "method selection",
                                                     "no acceptable authentication methods"},
                                         FailureCase{"LoginRefused",
                                                     true,
                                                     {{0x05, 0x02}, {0x01, 0x01}},
                                                     "authentication",
                                                     "user name or password rejected (status 1)"},
                                         FailureCase{"ConnectRefused",
                                                     false,
                                                     {{0x05, 0x00}, {0x05, 0x05, 0x00, 0x01, 0x00}},
                                                     "connect",
                                                     "connection refused"}),
                         testsupport::caseName);

TEST(Socks5Handshake, RequestsThatCannotBeEncodedFailBeforeAnyTraffic) {
    auto badPort = Handshake::start(std::nullopt, "broker.example", "port");
    ASSERT_TRUE(std::holds_alternative<Handshake::Failure>(badPort));
    EXPECT_EQ(std::get<Handshake::Failure>(badPort).cause, "invalid port \"port\"");
    // The empty user name is found in start, before the proxy has chosen a method. The failure
    // still names authentication, the step whose message cannot be built.
    auto noUser = Handshake::start(std::pair{std::string(), std::string("pw")}, "b", "1883");
    ASSERT_TRUE(std::holds_alternative<Handshake::Failure>(noUser));
    EXPECT_EQ(std::get<Handshake::Failure>(noUser).step, "authentication");
}

}  // namespace
}  // namespace mqtt::socks5
