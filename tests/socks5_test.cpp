// The SOCKS5 messages byte for byte, and the handshake against a scripted fake proxy and
// against Debian's microsocks.
#include "socks5.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_proxy.h"
#include "support/loopback.h"
#include "support/named_cases.h"
#include "support/sockets.h"
#ifndef _WIN32
#include "support/fake_broker.h"
#include "support/microsocks.h"
#endif

namespace {

using namespace std::chrono_literals;
using mqtt::TcpConnection;
using mqtt::socks5::BoundAddress;
using mqtt::socks5::Bytes;
using mqtt::socks5::Method;
using testsupport::FakeProxy;
using testsupport::FakeProxyConnection;
using testsupport::kSocksPort;
using testsupport::PrintTo;
using Credentials = std::optional<std::pair<std::string, std::string>>;

constexpr auto kBound = 10s;             // generous bound for anything that should happen promptly
constexpr auto kHandshakeLimit = 300ms;  // scaled down from what a client would use

// Copies the characters without a terminating zero, so the result can stand inside a message as it
// is.
Bytes text(std::string_view characters) { return Bytes(characters.begin(), characters.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes whole;
    for (const Bytes& part : parts) whole.insert(whole.end(), part.begin(), part.end());
    return whole;
}

// ---- Codec ----

TEST(Socks5Codec, GreetingOffersUsernamePasswordOnlyWithCredentials) {
    // The layout is version, number of methods, then the methods. Without a login that is one
    // method, 0; with one, method 2 is added behind it.
    EXPECT_EQ(mqtt::socks5::encodeGreeting(false), (Bytes{5, 1, 0}));
    EXPECT_EQ(mqtt::socks5::encodeGreeting(true), (Bytes{5, 2, 0, 2}));
}

// The outcome holds either the chosen method or the error text, so one table covers both good and
// bad replies.
struct MethodSelectionCase {
    Bytes reply;
    bool offeredUsernamePassword;
    std::variant<Method, std::string> outcome;
};

// The same reply can pass or fail depending on what was offered: {5, 2} is accepted after offering
// a login and refused otherwise. A reply of one or three bytes is malformed, as the message is
// exactly two bytes long.
TEST(Socks5Codec, MethodSelection) {
    const std::vector<MethodSelectionCase> cases = {
        {{5, 0}, false, Method::NoAuthentication},
        {{5, 0}, true, Method::NoAuthentication},
        {{5, 2}, true, Method::UsernamePassword},
        {{5, 2}, false, "proxy chose method 2, which was not offered"},
        {{5, 1}, true, "proxy chose method 1, which was not offered"},
        {{5, 0xFF}, true, "no acceptable authentication methods"},
        {{5, 0xFF}, false, "no acceptable authentication methods"},
        {{4, 0}, false, "unexpected version 4"},
        {{5}, false, "malformed reply"},
        {{5, 0, 0}, false, "malformed reply"},
    };
    for (const auto& c : cases) {
        // Comparing variants checks the alternative as well as the value, so an error text where a
        // method was expected fails the test.
        EXPECT_EQ(mqtt::socks5::parseMethodSelection(c.reply, c.offeredUsernamePassword), c.outcome)
            << testing::PrintToString(c.reply) << " offered 2: " << c.offeredUsernamePassword;
    }
}

struct AuthenticationCase {
    std::string user;
    std::string password;
    std::variant<Bytes, std::string> outcome;
};

// Each length travels in a single byte, so 255 is the largest that fits and 256 has to be refused
// rather than wrapped to 0. An empty password is allowed and sent as length 0, but an empty user
// name is an error.
TEST(Socks5Codec, AuthenticationRequest) {
    const std::string longest(255, 'u');
    const std::vector<AuthenticationCase> cases = {
        {"alice", "secret", join({{1, 5}, text("alice"), {6}, text("secret")})},
        {"a", "", Bytes{1, 1, 'a', 0}},
        {longest, longest, join({{1, 255}, text(longest), {255}, text(longest)})},
        {"", "secret", "empty user name"},
        {longest + "u", "secret", "user name longer than 255 bytes"},
        {"alice", longest + "p", "password longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mqtt::socks5::encodeAuthentication(c.user, c.password), c.outcome)
            << c.user.size() << "-byte user, " << c.password.size() << "-byte password";
    }
}

// Status 0 is the one success; 1 and 255 both count as a rejection, with the number kept in the
// text. This message has version 1 of its own, so a 5 here is wrong although the other messages
// start with it.
TEST(Socks5Codec, AuthenticationReply) {
    const std::vector<std::pair<Bytes, std::optional<std::string>>> cases = {
        {{1, 0}, std::nullopt},
        {{1, 1}, "user name or password rejected (status 1)"},
        {{1, 0xFF}, "user name or password rejected (status 255)"},
        {{5, 0}, "unexpected version 5"},
        {{1}, "malformed reply"},
    };
    for (const auto& [reply, outcome] : cases) {
        EXPECT_EQ(mqtt::socks5::checkAuthenticationReply(reply), outcome)
            << testing::PrintToString(reply);
    }
}

struct ConnectCase {
    std::string host;
    std::uint16_t port;
    std::variant<Bytes, std::string> outcome;
};

// The host's form decides the address type: an IPv4 literal gives 1 and four bytes, an IPv6
// literal 4 and sixteen bytes, and anything else 3 with a length byte and the name. The port
// follows with its high byte first: 1883 is 7 * 256 + 91, so 0x07, 0x5B.
TEST(Socks5Codec, ConnectRequest) {
    const std::string longestName(255, 'n');
    const std::vector<ConnectCase> cases = {
        {"127.0.0.5", 1883, Bytes{5, 1, 0, 1, 127, 0, 0, 5, 0x07, 0x5B}},
        {"::1", 8883, join({{5, 1, 0, 4}, Bytes(15, 0), {1, 0x22, 0xB3}})},
        {"2001:db8::7", 1,
         join({{5, 1, 0, 4, 0x20, 0x01, 0x0D, 0xB8}, Bytes(11, 0), {7, 0x00, 0x01}})},
        {"broker.example", 1883, join({{5, 1, 0, 3, 14}, text("broker.example"), {0x07, 0x5B}})},
        {"localhost", 65535, join({{5, 1, 0, 3, 9}, text("localhost"), {0xFF, 0xFF}})},
        {"10.0.0", 0, join({{5, 1, 0, 3, 6}, text("10.0.0"), {0, 0}})},  // no IPv4 literal
        {longestName, 1883, join({{5, 1, 0, 3, 255}, text(longestName), {0x07, 0x5B}})},
        {longestName + "n", 1883, "host name longer than 255 bytes"},
        {"", 1883, "empty host name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mqtt::socks5::encodeConnect(c.host, c.port), c.outcome)
            << c.host.substr(0, 20) << " (" << c.host.size() << " bytes):" << c.port;
    }
}

// Codes 1 to 8 have fixed texts. 9 and 255 check that a code outside that range still gives a
// readable text with its number.
TEST(Socks5Codec, ReplyCodesHaveTheirRfcTexts) {
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
        {3, "network unreachable"},          {4, "host unreachable"},
        {5, "connection refused"},           {6, "TTL expired"},
        {7, "command not supported"},        {8, "address type not supported"},
        {9, "unknown reply code 9"},         {255, "unknown reply code 255"},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(mqtt::socks5::replyText(code), expected) << int{code};
    }
}

// The length is four leading bytes, the address and two port bytes: 4 + 4 + 2 = 10 for IPv4 and 4
// + 16 + 2 = 22 for IPv6. A name adds its length byte, so 13 characters give 4 + 1 + 13 + 2 = 20,
// and an empty name gives 7.
TEST(Socks5Codec, ConnectReplyLengthFollowsFromItsHead) {
    const std::vector<std::pair<Bytes, std::variant<std::size_t, std::string>>> cases = {
        {{5, 0, 0, 1, 127}, std::size_t{10}},
        {{5, 0, 0, 4, 0}, std::size_t{22}},
        {{5, 0, 0, 3, 13}, std::size_t{20}},
        {{5, 0, 0, 3, 0}, std::size_t{7}},
        {{5, 0, 0, 2, 0}, "unknown address type 2"},
        {{0, 0x5A, 0, 1, 0}, "unexpected version 0"},
        {{5, 5, 0, 1, 0}, "connection refused"},
        {{5, 2, 0, 9, 0}, "connection not allowed by ruleset"},  // the code comes first
        {{5, 0, 0, 1}, "malformed reply"},
    };
    for (const auto& [head, outcome] : cases) {
        EXPECT_EQ(mqtt::socks5::connectReplyLength(head), outcome) << testing::PrintToString(head);
    }
}

// The port is read high byte first: 0x9C, 0x40 is 156 * 256 + 64 = 40000. A complete reply must
// have exactly the length its head implies, so one byte less or one more is malformed.
TEST(Socks5Codec, ConnectReplyGivesTheBoundAddress) {
    const std::vector<std::pair<Bytes, std::variant<BoundAddress, std::string>>> cases = {
        {{5, 0, 0, 1, 127, 0, 0, 9, 0x9C, 0x40}, BoundAddress{"127.0.0.9", 40000}},
        {join({{5, 0, 0, 4}, Bytes(15, 0), {1, 0, 80}}), BoundAddress{"::1", 80}},
        {join({{5, 0, 0, 3, 13}, text("proxy.example"), {0x10, 0x92}}),
         BoundAddress{"proxy.example", 4242}},
        {{5, 0, 0, 1, 127, 0, 0, 9, 0x9C}, "malformed reply"},
        {{5, 0, 0, 1, 127, 0, 0, 9, 0x9C, 0x40, 0}, "malformed reply"},
        {{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, "network unreachable"},
    };
    for (const auto& [reply, outcome] : cases) {
        const auto parsed = mqtt::socks5::parseConnectReply(reply);
        // This has to be an ASSERT: the std::get calls below throw if the two variants hold
        // different alternatives.
        ASSERT_EQ(parsed.index(), outcome.index()) << testing::PrintToString(reply);
        if (const auto* bound = std::get_if<BoundAddress>(&parsed)) {
            EXPECT_EQ(bound->host, std::get<BoundAddress>(outcome).host);
            EXPECT_EQ(bound->port, std::get<BoundAddress>(outcome).port);
        } else {
            EXPECT_EQ(std::get<std::string>(parsed), std::get<std::string>(outcome));
        }
    }
}

// ---- Handshake ----

std::string errorOf(const std::variant<TcpConnection, mqtt::Error>& outcome) {
    const auto* error = std::get_if<mqtt::Error>(&outcome);
    // A connection gives a marker text instead of a crash, so a test that expected a failure shows
    // in its message that the dial succeeded.
    if (!error) return "<connected>";
    // Every failure on the proxy route is the proxy's.
    EXPECT_EQ(error->kind, mqtt::ErrorKind::ProxyFailed);
    return error->text;
}

// Reads exactly `count` bytes from the non-blocking connection; nullopt on failure or timeout.
std::optional<Bytes> readExactly(TcpConnection& connection, std::size_t count) {
    // One deadline covers the whole read. Bytes arriving in small pieces do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    Bytes bytes(count);
    std::size_t got = 0;
    while (got < count) {
        // Reads behind what has already arrived, so the pieces line up and no read can go past
        // `count`.
        const auto result = connection.readSome(std::span(bytes).subspan(got));
        if (result.error) return std::nullopt;
        got += result.bytes;
        // Waits when the socket has nothing to give instead of spinning. A result of zero or less
        // from the poll ends the read, since the deadline has passed or the poll failed.
        if (result.wouldBlock) {
            platform::PollEntry waiting{connection.socket(), platform::readable, 0};
            if (testsupport::pollUntil({&waiting, 1}, deadline) <= 0) return std::nullopt;
        }
    }
    return bytes;
}

// Writes a few bytes, which a fresh connection's send buffer always takes at once.
bool writeAll(TcpConnection& connection, const Bytes& bytes) {
    // A partial write counts as a failure, because there is no loop here to send the rest.
    const auto result = connection.writeSome(bytes);
    return !result.error && result.bytes == bytes.size();
}

// A loopback address whose port refuses connections: bound, but never listening.
struct RefusingEndpoint {
    testsupport::UniqueSocket socket;
    std::string address;
};

// Draws a random loopback address up to 50 times, because tests running side by side may hold the
// same port. An address in use leads to another attempt; other bind errors throw at once, as a new
// address would not cure them.
RefusingEndpoint refusingEndpoint(std::uint16_t port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        RefusingEndpoint endpoint{testsupport::openTcpSocket(),
                                  testsupport::randomLoopbackAddress()};
        const sockaddr_in where = testsupport::ipv4Address(endpoint.address, port);
        // No listen follows the bind, and that is what makes connection attempts fail.
        if (::bind(endpoint.socket.get(), reinterpret_cast<const sockaddr*>(&where),
                   sizeof where) == 0) {
            return endpoint;
        }
        const int error = testsupport::lastSocketError();
        if (!testsupport::isAddressInUse(error)) {
            throw std::runtime_error(platform::errorText(error));
        }
    }
    throw std::runtime_error("no free loopback address to bind");
}

// Builds the start shared by the dial error texts: the proxy with its port, an arrow, then the
// target. `target` must already include its port, such as "broker.example:1883".
std::string prefixFor(const std::string& proxyAddress, const std::string& target) {
    return "socks5 " + proxyAddress + ":" + std::to_string(kSocksPort) + "->" + target + ": ";
}

// The error texts are searched for both of these strings, so neither may occur in a host name or
// in an expected cause.
const Credentials kLogin = std::make_pair(std::string("alice"), std::string("pw-s3cret"));

// Replies only once a greeting has been read, so the proxy does not speak before the client. If
// the read fails nothing is sent, and the script goes on to its next step.
void answerGreeting(FakeProxyConnection& c, std::uint8_t method) {
    if (c.readGreeting(kBound)) c.send({5, method});
}

void answerAuthentication(FakeProxyConnection& c, const Bytes& reply) {
    if (c.readAuthentication(kBound)) c.send(reply);
}

void answerConnect(FakeProxyConnection& c, const Bytes& reply) {
    if (c.readConnect(kBound)) c.send(reply);
}

// A CONNECT reply with bound address 0.0.0.0:0, as microsocks words its failures.
Bytes connectReply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// One way for a dial to go wrong: what the client brings, how the proxy behaves and the exact
// error that must come out.
struct DialFailureCase {
    std::string name;
    Credentials credentials;
    std::function<void(FakeProxyConnection&)> script;  // the proxy's part
    bool proxyWaitsForClose;  // the script ends by waiting for the client to close
    std::string cause;        // the error text after the common prefix
};

// The cases follow the handshake's order, from method selection to connect. At each step they tell
// apart a bad answer, a closed connection and silence.
std::vector<DialFailureCase> dialFailureCases() {
    // Keeps the proxy's end open after its steps, so that the first close seen is the client's.
    // The steps are captured by value because the returned function runs long after this call has
    // ended.
    auto thenWaitForClose = [](std::function<void(FakeProxyConnection&)> steps) {
        return [steps](FakeProxyConnection& c) {
            steps(c);
            c.waitForClose(kBound);
        };
    };
    std::vector<DialFailureCase> cases = {
        {"RejectsEveryMethod", kLogin, thenWaitForClose([](auto& c) { answerGreeting(c, 0xFF); }),
         true, "method selection: no acceptable authentication methods"},
        {"PicksAMethodNotOffered", std::nullopt,
         thenWaitForClose([](auto& c) { answerGreeting(c, 2); }), true,
         "method selection: proxy chose method 2, which was not offered"},
        {"AnswersGarbage", std::nullopt, thenWaitForClose([](auto& c) {
             // The first byte is read as the version. 'H' is 72, which explains the number in the
             // expected text.
             if (c.readGreeting(kBound)) c.send(text("HTTP/1.0 400 Bad Request\r\n\r\n"));
         }),
         true, "method selection: unexpected version 72"},
        {"ShortMethodSelectionThenClose", std::nullopt,
         [](auto& c) {
             // One byte of a two-byte reply arrives before the close, so the error is an
             // unexpected EOF. A close before any byte of the reply gives a plain EOF, as in the
             // next case.
             if (c.readGreeting(kBound)) c.send({5});
         },
         false, "method selection: unexpected EOF"},
        {"ClosesAfterTheGreeting", std::nullopt, [](auto& c) { c.readGreeting(kBound); }, false,
         "method selection: EOF"},
        {"StaysSilent", std::nullopt, [](auto& c) { c.waitForClose(kBound); }, true,
         "method selection: i/o timeout"},
        {"RejectsThePassword", kLogin, thenWaitForClose([](auto& c) {
             answerGreeting(c, 2);
             answerAuthentication(c, {1, 1});
         }),
         true, "authentication: user name or password rejected (status 1)"},
        {"AnswersTheLoginWithAnotherVersion", kLogin, thenWaitForClose([](auto& c) {
             answerGreeting(c, 2);
             answerAuthentication(c, {5, 0});
         }),
         true, "authentication: unexpected version 5"},
        {"ClosesAfterTheLogin", kLogin,
         [](auto& c) {
             answerGreeting(c, 2);
             c.readAuthentication(kBound);
         },
         false, "authentication: EOF"},
        {"AnswersWithAnUnknownAddressType", std::nullopt, thenWaitForClose([](auto& c) {
             answerGreeting(c, 0);
             // Type 7 is in the first five bytes and leaves the length unknown, so the client has
             // to give up there and cannot wait for a full reply.
             answerConnect(c, {5, 0, 0, 7, 0, 0, 0, 0, 0, 0});
         }),
         true, "connect: unknown address type 7"},
        {"AnswersLikeSocks4", std::nullopt, thenWaitForClose([](auto& c) {
             answerGreeting(c, 0);
             // The second byte would be an unknown code, but the version is checked first and
             // gives the error.
             answerConnect(c, {0, 0x5A, 0, 0, 0, 0, 0, 0});
         }),
         true, "connect: unexpected version 0"},
        {"ShortConnectReplyThenClose", std::nullopt,
         [](auto& c) {
             answerGreeting(c, 0);
             // Seven of the ten bytes an IPv4 reply needs, so the head is accepted and the close
             // comes in the middle of the address.
             answerConnect(c, {5, 0, 0, 1, 127, 0, 0});
         },
         false, "connect: unexpected EOF"},
        {"FailureReplyCutShort", std::nullopt,
         [](auto& c) {
             answerGreeting(c, 0);
             // The head announces a name of 200 bytes that never comes. Code 4 is reported all the
             // same, because a failure is decided on the first five bytes; waiting for the rest
             // would hide the reason behind an EOF.
             answerConnect(c, {5, 4, 0, 3, 200});
         },
         false, "connect: host unreachable"},
        {"ClosesAfterTheConnectRequest", kLogin,
         [](auto& c) {
             answerGreeting(c, 2);
             answerAuthentication(c, {1, 0});
             c.readConnect(kBound);
         },
         false, "connect: EOF"},
        {"SilentAfterTheMethodSelection", std::nullopt,
         thenWaitForClose([](auto& c) { answerGreeting(c, 0); }), true, "connect: i/o timeout"},
    };
    // Adds one case per reply code. 9 goes one past the known codes to take the unknown-code text
    // through the whole dial. The lambda copies `code`, since it runs after the loop is over.
    for (std::uint8_t code = 1; code <= 9; ++code) {
        cases.push_back({"FailureCode" + std::to_string(code), std::nullopt,
                         thenWaitForClose([code](auto& c) {
                             answerGreeting(c, 0);
                             answerConnect(c, connectReply(code));
                         }),
                         true, "connect: " + mqtt::socks5::replyText(code)});
    }
    return cases;
}

class Socks5DialFailure : public testing::TestWithParam<DialFailureCase> {};

// Runs a single dial against the scripted proxy, then checks the client's error text first and the
// proxy's record of the connection after it.
TEST_P(Socks5DialFailure, EndsWithTheExactTextAndClosesTheConnection) {
    const DialFailureCase& c = GetParam();
    FakeProxy proxy(c.script);
    const auto started = std::chrono::steady_clock::now();
    // The handshake gets the short limit so that the silent cases end quickly, while reaching the
    // proxy keeps the generous one.
    const auto outcome =
        mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort), c.credentials,
                                 "broker.example", "1883", kBound, kHandshakeLimit);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const std::string error = errorOf(outcome);
    EXPECT_EQ(error, prefixFor(proxy.address(), "broker.example:1883") + c.cause);
    // Checks that a timeout was not reported early. There is no upper check, which a slow machine
    // could fail.
    if (c.cause.ends_with("i/o timeout")) {
        EXPECT_GE(elapsed, kHandshakeLimit);
    }
    // Error texts end up in logs, so neither the user name nor the password may appear, whichever
    // step failed.
    if (c.credentials) {
        EXPECT_EQ(error.find(c.credentials->first), std::string::npos);
        EXPECT_EQ(error.find(c.credentials->second), std::string::npos);
    }
    // The script has to finish before its record is read, or the client's close might not have
    // been noted yet.
    ASSERT_TRUE(proxy.waitForFinished(1, kBound));
    // Where the script returns without waiting, the proxy ends the connection itself and has no
    // close by the client to record.
    if (c.proxyWaitsForClose) {
        EXPECT_TRUE(proxy.connections().at(0).peerClosed);
    }
    EXPECT_TRUE(proxy.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(FakeProxy, Socks5DialFailure, testing::ValuesIn(dialFailureCases()),
                         testsupport::caseName);

// Follows a successful dial with a login from the first byte to the close. The handshake must read
// exactly the length of the connect reply: anything it took beyond that would be lost to the MQTT
// client.
TEST(Socks5Dial, SendsTheRequestsAndLeavesTheTargetsBytesOnTheConnection) {
    const Bytes greeting{5, 2, 0, 2};
    const Bytes login = join({{1, 5}, text("alice"), {9}, text("pw-s3cret")});
    const Bytes request = join({{5, 1, 0, 3, 14}, text("broker.example"), {0x07, 0x5B}});
    const Bytes reply = join({{5, 0, 0, 3, 13}, text("proxy.example"), {0x10, 0x92}});
    const Bytes connack{0x20, 0x02, 0x00, 0x00};
    const Bytes pingreq{0xC0, 0x00};
    FakeProxy proxy([&](FakeProxyConnection& c) {
        answerGreeting(c, 2);
        answerAuthentication(c, {1, 0});
        // The target's first bytes come right behind the reply, in the same segment.
        if (c.readConnect(kBound)) c.send(join({reply, connack}));
        // Reads the ping so that it becomes part of the recorded bytes compared at the end.
        c.read(pingreq.size(), kBound);
        c.waitForClose(kBound);
    });
    auto outcome = mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort), kLogin,
                                            "broker.example", "1883", kBound, kBound);
    ASSERT_TRUE(std::holds_alternative<TcpConnection>(outcome)) << errorOf(outcome);
    auto& connection = std::get<TcpConnection>(outcome);
    // All four bytes must still be readable, although they were sent together with the proxy's
    // reply.
    EXPECT_EQ(readExactly(connection, connack.size()), connack);
    // Non-blocking: with nothing more sent, a read returns at once.
    std::uint8_t more[1];
    const auto nothing = connection.readSome(more);
    EXPECT_TRUE(nothing.wouldBlock && nothing.bytes == 0 && !nothing.error);
    ASSERT_TRUE(writeAll(connection, pingreq));
    // The script is waiting for this close. Without it the wait below would run towards its time
    // limit.
    connection.close();

    ASSERT_TRUE(proxy.waitForFinished(1, kBound));
    // One comparison covers the content and the order of everything the client sent, and shows
    // that nothing was sent in between or twice.
    EXPECT_EQ(proxy.connections().at(0).received, join({greeting, login, request, pingreq}));
    EXPECT_TRUE(proxy.errors().empty());
}

TEST(Socks5Dial, WithoutCredentialsOffersNoLoginAndSendsAnIpv6Target) {
    FakeProxy proxy([](FakeProxyConnection& c) {
        answerGreeting(c, 0);
        answerConnect(c, connectReply(0));
        c.waitForClose(kBound);
    });
    auto outcome = mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort),
                                            std::nullopt, "::1", "1883", kBound, kBound);
    ASSERT_TRUE(std::holds_alternative<TcpConnection>(outcome)) << errorOf(outcome);
    std::get<TcpConnection>(outcome).close();
    ASSERT_TRUE(proxy.waitForFinished(1, kBound));
    EXPECT_EQ(proxy.connections().at(0).received,
              join({{5, 1, 0}, {5, 1, 0, 4}, Bytes(15, 0), {1, 0x07, 0x5B}}));
}

TEST(Socks5Dial, AnUnreachableProxyFailsWithTheDialError) {
    // Kept in a variable for the whole test, because the port refuses connections reliably only
    // while this socket holds it.
    const RefusingEndpoint proxy = refusingEndpoint(kSocksPort);
    const std::string port = std::to_string(kSocksPort);
    const auto outcome = mqtt::socks5::dialSocks5(proxy.address, port, kLogin, "broker.example",
                                                  "1883", kBound, kBound);
    // The dial error follows the prefix directly, without a step name such as "connect: " before
    // it, as no handshake step was reached.
    EXPECT_EQ(errorOf(outcome), prefixFor(proxy.address, "broker.example:1883") + "dial tcp " +
                                    proxy.address + ":" + port + ": connect: connection refused");
}

// The proxy address refuses connections, so these texts prove that nothing was dialled.
TEST(Socks5Dial, RequestsThatCannotBeEncodedFailBeforeAnyTraffic) {
    const RefusingEndpoint proxy = refusingEndpoint(kSocksPort);
    // 256 is one more than a length byte can hold, the smallest size that must fail.
    const std::string longName(256, 'n');
    const std::string longSecret(256, 's');
    struct Case {
        Credentials credentials;
        std::string host;
        std::string port;
        std::string cause;
    };
    // 65536 is one above the largest 16-bit port. The last two cases put the long value first in
    // the user name, then in the password, to reach both length checks.
    const std::vector<Case> cases = {
        {std::nullopt, longName, "1883", "connect: host name longer than 255 bytes"},
        {std::nullopt, "broker.example", "x1883", "connect: invalid port \"x1883\""},
        {std::nullopt, "broker.example", "65536", "connect: invalid port \"65536\""},
        {std::nullopt, "broker.example", "", "connect: invalid port \"\""},
        {std::make_pair(longSecret, std::string("pw")), "broker.example", "1883",
         "authentication: user name longer than 255 bytes"},
        {std::make_pair(std::string("alice"), longSecret), "broker.example", "1883",
         "authentication: password longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        const auto error =
            errorOf(mqtt::socks5::dialSocks5(proxy.address, std::to_string(kSocksPort),
                                             c.credentials, c.host, c.port, kBound, kBound));
        // The prefix shows the target as the caller gave it, even when its port is empty or not a
        // number.
        EXPECT_EQ(error, prefixFor(proxy.address, mqtt::joinHostPort(c.host, c.port)) + c.cause);
        // A length error must not quote the value that was too long, as it may be a password.
        EXPECT_EQ(error.find(longSecret), std::string::npos);
    }
}

#ifndef _WIN32  // microsocks is a Linux-only test peer here
// ---- Against microsocks ----

using testsupport::FakeBroker;
using testsupport::FakeConnection;
using testsupport::Microsocks;

// The two logins are separate because the proxy and the client use different types for them; they
// have to match for the dial to succeed.
struct MicrosocksCase {
    const char* name;
    std::optional<Microsocks::Login> serverLogin;
    Credentials clientLogin;
};

class Socks5Microsocks : public testing::TestWithParam<MicrosocksCase> {};

// Sends a real ping through a real proxy to a fake broker. The broker's view of its peer then
// proves which way the traffic went.
TEST_P(Socks5Microsocks, ReachesTheTargetFromTheProxysBindAddress) {
    Microsocks proxy(GetParam().serverLogin);
    // Declared before the broker so that it is destroyed after it; the broker's script writes to
    // it by reference.
    std::string peer;
    FakeBroker broker([&peer](FakeConnection& c) {
        peer = c.peerAddress();
        if (c.readPacket(kBound)) c.sendPingresp();
        c.waitForClose(kBound);
    });
    auto outcome =
        mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort),
                                 GetParam().clientLogin, broker.address(), "1883", kBound, kBound);
    ASSERT_TRUE(std::holds_alternative<TcpConnection>(outcome)) << errorOf(outcome);
    auto& connection = std::get<TcpConnection>(outcome);
    ASSERT_TRUE(writeAll(connection, {0xC0, 0x00}));  // PINGREQ
    // The answer 0xD0, 0x00 is a PINGRESP, so bytes travel in both directions once the handshake
    // is over.
    EXPECT_EQ(readExactly(connection, 2), (Bytes{0xD0, 0x00}));
    connection.close();

    // Waits until the broker's script has finished, so `peer` has been written before it is read
    // below.
    ASSERT_TRUE(broker.waitUntil(
        [](const auto& records) { return !records.empty() && records[0].finished; }, kBound));
    // A direct connection would show another source address, so this is the proof that the proxy
    // was used.
    EXPECT_EQ(peer, proxy.bindAddress());
    EXPECT_TRUE(broker.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Logins, Socks5Microsocks,
    testing::Values(MicrosocksCase{"WithoutLogin", std::nullopt, std::nullopt},
                    MicrosocksCase{"WithLogin", Microsocks::Login{"alice", "pw-s3cret"}, kLogin}),
    testsupport::caseName);

// Uses the right user name with a wrong password, so the rejection comes from the password check.
TEST(Socks5MicrosocksFailure, AWrongPasswordIsRejectedWithoutShowingIt) {
    Microsocks proxy(Microsocks::Login{"alice", "pw-s3cret"});
    const Credentials wrong = std::make_pair(std::string("alice"), std::string("pw-wr0ng"));
    const std::string error = errorOf(mqtt::socks5::dialSocks5(
        proxy.address(), std::to_string(kSocksPort), wrong, "127.0.0.1", "1883", kBound, kBound));
    // Stops before the status number, which is the proxy's choice: the protocol only requires it
    // to be nonzero.
    const std::string expected = prefixFor(proxy.address(), "127.0.0.1:1883") +
                                 "authentication: user name or password rejected (status ";
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_EQ(error.find("pw-wr0ng"), std::string::npos);
}

// Without credentials the client offers method 0 alone. The proxy insists on a login and has
// nothing to choose, so the failure comes at method selection, before any authentication.
TEST(Socks5MicrosocksFailure, NoLoginOfferedToAProxyThatWantsOne) {
    Microsocks proxy(Microsocks::Login{"alice", "pw-s3cret"});
    const std::string error =
        errorOf(mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort), std::nullopt,
                                         "127.0.0.1", "1883", kBound, kBound));
    EXPECT_EQ(error, prefixFor(proxy.address(), "127.0.0.1:1883") +
                         "method selection: no acceptable authentication methods");
}

// The proxy itself is reached and accepts the greeting; it is the proxy's own connection to the
// target that is refused. The error therefore names the connect step and has no "dial tcp" in it,
// unlike the test with an unreachable proxy.
TEST(Socks5MicrosocksFailure, ARefusedTargetComesBackAsTheReplyCode) {
    Microsocks proxy;
    // Bound at kMqttPort while the dial below spells out "1883", so the two have to stay the same
    // port.
    const RefusingEndpoint target = refusingEndpoint(testsupport::kMqttPort);
    const std::string error =
        errorOf(mqtt::socks5::dialSocks5(proxy.address(), std::to_string(kSocksPort), std::nullopt,
                                         target.address, "1883", kBound, kBound));
    EXPECT_EQ(error,
              prefixFor(proxy.address(), target.address + ":1883") + "connect: connection refused");
}
#endif

}  // namespace
