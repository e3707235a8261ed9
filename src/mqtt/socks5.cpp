/*
 * Carries out a SOCKS5 client handshake with the protocol kept apart from the socket work. The
 * encoders and parsers turn values into bytes and back and report problems as plain text;
 * Handshake strings them into stages and labels each problem with its step. dialSocks5 has the
 * requests encoded first, then opens the TCP connection and repeats one round until the handshake
 * is done: take the request, send it, receive exactly the bytes needed, hand them back. Exchange
 * does the sending and receiving under a single deadline shared by all rounds.
 */
#include "socks5.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace mqtt::socks5 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthenticationVersion = 1;  // RFC 1929 subnegotiation
constexpr std::uint8_t kNoAcceptableMethods = 0xFF;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kSucceeded = 0;
// A field's length travels in a single byte ahead of it, and 255 is the largest value that byte
// can hold.
constexpr std::size_t kMaxFieldLength = 255;

enum AddressType : std::uint8_t { kIpv4 = 1, kDomainName = 3, kIpv6 = 4 };

// Writes one length byte and then the raw characters, so "bob" becomes 3, 'b', 'o', 'b'. Callers
// check the size against kMaxFieldLength first: a field of 256 bytes would be announced as length
// 0 and the proxy would misread everything after it.
void appendField(Bytes& bytes, std::string_view field) {
    bytes.push_back(static_cast<std::uint8_t>(field.size()));
    bytes.insert(bytes.end(), field.begin(), field.end());
}

// Accepts decimal digits only, without sign or spaces. Leading zeros are allowed, so "00080" gives
// 80, and "0" gives port 0.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits keep the value at 99999 or less, so the loop cannot overflow. A text such as
    // "65536" still gets through here and is refused by the range check at the end.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Needs at least two bytes and does not check for them. 0x1F, 0x90 gives 0x1F00 | 0x90, which is
// 8080.
std::uint16_t bigEndian16(ByteView bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Moves whole messages over the non-blocking connection to the proxy before one deadline.
class Exchange {
public:
    Exchange(TcpConnection& connection, Clock::time_point deadline)
        : connection_(connection), deadline_(deadline) {}

    // Returns only when the whole request has been written or an error ends it. An empty request
    // succeeds at once without touching the connection, which the last handshake stage relies on
    // because it has nothing to send.
    std::optional<Error> send(ByteView bytes) {
        while (!bytes.empty()) {
            auto result = connection_.writeSome(bytes);
            if (result.error) return std::move(result.error);
            if (result.wouldBlock) {
                if (auto error = waitUntilReady(platform::writable)) return error;
                continue;
            }
            // A write may take only part of the data: if 4 of 10 bytes went out, the next pass
            // starts at the fifth.
            bytes = bytes.subspan(result.bytes);
        }
        return std::nullopt;
    }

    // Fills `into` exactly, so that no byte after the proxy's reply is taken from the stream.
    std::optional<Error> receive(std::span<std::uint8_t> into) {
        std::size_t got = 0;
        while (got < into.size()) {
            auto result = connection_.readSome(into.subspan(got));
            if (result.error) {
                // A stream that ends in the middle of a reply is told apart from one that ends
                // before it. The count covers this call alone, so a close between the head of the
                // CONNECT reply and its rest still reads as plain "EOF".
                if (result.error->kind == ErrorKind::EndOfStream && got != 0) {
                    result.error->text = "unexpected EOF";
                }
                return std::move(result.error);
            }
            if (result.wouldBlock) {
                if (auto error = waitUntilReady(platform::readable)) return error;
                continue;
            }
            got += result.bytes;
        }
        return std::nullopt;
    }

private:
    // Blocks until the socket is ready or the deadline passes. The time left is worked out afresh
    // on each pass, so a poll that returns 0 leads either to another wait or to the timeout below.
    std::optional<Error> waitUntilReady(short events) {
        platform::PollEntry waiting{connection_.socket(), events};
        for (;;) {
            // Rounding up matters: with 0.3 ms left, rounding down would give 0 and report a
            // timeout before the deadline. Rounded up it waits 1 ms, and the count reaches 0 only
            // once the deadline is really there.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return Error{ErrorKind::TimedOut, "i/o timeout"};
            int error = 0;
            const int ready =
                platform::pollSockets({&waiting, 1}, static_cast<int>(left.count()), error);
            if (ready > 0) return std::nullopt;
            if (ready < 0) return systemFailure("poll: " + platform::errorText(error), error);
        }
    }

    // Borrowed, not owned: the connection must outlive the exchange and stay in place while it is
    // used.
    TcpConnection& connection_;
    Clock::time_point deadline_;
};

}  // namespace

// The second byte counts the methods that follow it: 5, 2, 0, 2 with a login to offer, 5, 1, 0
// without.
Bytes encodeGreeting(bool offerUsernamePassword) {
    if (offerUsernamePassword) {
        return {kVersion, 2, static_cast<std::uint8_t>(Method::NoAuthentication),
                static_cast<std::uint8_t>(Method::UsernamePassword)};
    }
    return {kVersion, 1, static_cast<std::uint8_t>(Method::NoAuthentication)};
}

std::variant<Method, std::string> parseMethodSelection(ByteView reply,
                                                       bool offeredUsernamePassword) {
    if (reply.size() != kMethodSelectionSize) return "malformed reply";
    if (reply[0] != kVersion) return "unexpected version " + std::to_string(reply[0]);
    switch (reply[1]) {
    case static_cast<std::uint8_t>(Method::NoAuthentication):
        return Method::NoAuthentication;
    case static_cast<std::uint8_t>(Method::UsernamePassword):
        // Accepting this method without having offered it would send the handshake to a login that
        // does not exist, so an unoffered choice drops to the error at the end.
        if (offeredUsernamePassword) return Method::UsernamePassword;
        break;
    case kNoAcceptableMethods:
        return "no acceptable authentication methods";
    default:
        break;
    }
    return "proxy chose method " + std::to_string(reply[1]) + ", which was not offered";
}

// For user "ab" and password "c" the request is 1, 2, 'a', 'b', 1, 'c'. An empty password is legal
// and becomes a lone length byte of 0.
std::variant<Bytes, std::string> encodeAuthentication(std::string_view user,
                                                      std::string_view password) {
    if (user.empty()) return "empty user name";
    if (user.size() > kMaxFieldLength) return "user name longer than 255 bytes";
    if (password.size() > kMaxFieldLength) return "password longer than 255 bytes";
    Bytes request{kAuthenticationVersion};
    appendField(request, user);
    appendField(request, password);
    return request;
}

// The version expected here is that of the login subnegotiation, 1, not the 5 used by the other
// replies. Any status other than 0 counts as a rejection.
std::optional<std::string> checkAuthenticationReply(ByteView reply) {
    if (reply.size() != kAuthenticationReplySize) return "malformed reply";
    if (reply[0] != kAuthenticationVersion) return "unexpected version " + std::to_string(reply[0]);
    if (reply[1] != kSucceeded) {
        return "user name or password rejected (status " + std::to_string(reply[1]) + ")";
    }
    return std::nullopt;
}

// The request is a fixed start, the address type, the address and the port. For "a.io" and port
// 1883 the bytes after the start are 3, 4, 'a', '.', 'i', 'o', 7, 91, since 7 * 256 + 91 = 1883.
std::variant<Bytes, std::string> encodeConnect(std::string_view host, std::uint16_t port) {
    Bytes request{kVersion, kCommandConnect, 0};
    // The literal test comes first, so that an IP address is never sent as a name the proxy would
    // have to resolve. The length limits concern names only.
    if (const auto address = platform::parseIpAddress(host)) {
        const bool v4 = address->version == 4;
        request.push_back(v4 ? kIpv4 : kIpv6);
        request.insert(request.end(), address->bytes.begin(),
                       address->bytes.begin() + (v4 ? 4 : 16));
    } else {
        if (host.empty()) return "empty host name";
        if (host.size() > kMaxFieldLength) return "host name longer than 255 bytes";
        request.push_back(kDomainName);
        appendField(request, host);
    }
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return request;
}

std::string replyText(std::uint8_t code) {
    switch (code) {
    case 0:
        return "succeeded";
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unknown reply code " + std::to_string(code);
    }
}

// The fifth byte is the first address byte for an IP address but the length byte for a domain
// name, which is why five bytes are enough to size any reply. The total is 10 for IPv4, 22 for
// IPv6, and 6 + 1 + 9 = 16 for a name of 9 bytes.
std::variant<std::size_t, std::string> connectReplyLength(ByteView head) {
    if (head.size() < kConnectReplyHeadSize) return "malformed reply";
    if (head[0] != kVersion) return "unexpected version " + std::to_string(head[0]);
    // Tested before the address type, so a refusal gives the proxy's reason whatever address comes
    // with it. The caller then gives up without reading the rest.
    if (head[1] != kSucceeded) return replyText(head[1]);
    constexpr std::size_t kFixed = 4 + 2;  // VER REP RSV ATYP, then the port
    switch (head[3]) {
    case kIpv4:
        return kFixed + 4;
    case kIpv6:
        return kFixed + 16;
    case kDomainName:
        return kFixed + 1 + head[4];
    default:
        return "unknown address type " + std::to_string(head[3]);
    }
}

std::variant<BoundAddress, std::string> parseConnectReply(ByteView reply) {
    const auto length = connectReplyLength(reply);
    if (const auto* error = std::get_if<std::string>(&length)) return *error;
    // The exact match is what makes the slices below valid: four bytes in front, two port bytes at
    // the back, the address between them.
    if (reply.size() != std::get<std::size_t>(length)) return "malformed reply";
    const ByteView address = reply.subspan(4, reply.size() - 4 - 2);
    BoundAddress bound;
    bound.port = bigEndian16(reply.last(2));
    if (reply[3] == kDomainName) {
        // The first byte of this slice is the name's length, not part of the name.
        bound.host.assign(address.begin() + 1, address.end());
        return bound;
    }
    platform::IpAddress ip;
    // connectReplyLength has already turned away other types, so what is not IPv4 or a domain name
    // here is IPv6.
    ip.version = reply[3] == kIpv4 ? 4 : 6;
    std::copy(address.begin(), address.end(), ip.bytes.begin());
    bound.host = platform::ipAddressText(ip);
    return bound;
}

// Both encoded requests wait in their members until their stage comes. Whether login_ holds a
// value decides what the greeting offers and, later, which choice of the proxy is accepted.
Handshake::Handshake(std::optional<Bytes> login, Bytes connect)
    : login_(std::move(login)), connect_(std::move(connect)) {
    expect(Stage::MethodSelection, kMethodSelectionSize, encodeGreeting(login_.has_value()));
}

std::variant<Handshake, Handshake::Failure> Handshake::start(
    const std::optional<std::pair<std::string, std::string>>& credentials,
    const std::string& targetHost, const std::string& targetPort) {
    // Checks run in the order port, host, credentials, and the first problem found is the one
    // reported.
    const auto port = parsePort(targetPort);
    if (!port) return Failure{"connect", "invalid port \"" + targetPort + "\""};
    auto connect = encodeConnect(targetHost, *port);
    if (const auto* error = std::get_if<std::string>(&connect)) return Failure{"connect", *error};
    std::optional<Bytes> login;
    if (credentials) {
        auto encoded = encodeAuthentication(credentials->first, credentials->second);
        if (const auto* error = std::get_if<std::string>(&encoded)) {
            return Failure{"authentication", *error};
        }
        login = std::move(std::get<Bytes>(encoded));
    }
    return Handshake(std::move(login), std::move(std::get<Bytes>(connect)));
}

const char* Handshake::step() const {
    switch (stage_) {
    case Stage::MethodSelection:
        return "method selection";
    case Stage::Authentication:
        return "authentication";
    case Stage::Connect:
    case Stage::ConnectRest:
    case Stage::Done:
        break;
    }
    return "connect";
}

// Enters a stage by setting its four fields together. The zeros in reply_ are only room for the
// reply; got_ says how many of them are real bytes, and it never exceeds the size, so needed()
// cannot wrap around.
void Handshake::expect(Stage stage, std::size_t bytes, Bytes request) {
    stage_ = stage;
    request_ = std::move(request);
    reply_.assign(bytes, 0);
    got_ = 0;
}

// Takes a reply in pieces of any size: one byte of a two-byte reply returns nullopt and leaves
// needed() at 1. A call finishes at most one stage, and surplus bytes are left out without notice,
// so a caller holding more must compare with needed() beforehand.
std::optional<Handshake::Failure> Handshake::received(ByteView bytes) {
    const std::size_t taken = std::min(bytes.size(), needed());
    std::copy_n(bytes.begin(), taken, reply_.begin() + static_cast<std::ptrdiff_t>(got_));
    got_ += taken;
    if (needed() != 0 || stage_ == Stage::Done) return std::nullopt;
    return replyComplete();
}

std::optional<Handshake::Failure> Handshake::replyComplete() {
    switch (stage_) {
    case Stage::MethodSelection: {
        const auto method = parseMethodSelection(reply_, login_.has_value());
        if (const auto* error = std::get_if<std::string>(&method)) return Failure{step(), *error};
        if (std::get<Method>(method) == Method::UsernamePassword) {
            // login_ surely holds a value here, because the parser returns this method only if it
            // was offered. The request is moved out, as each one is sent once.
            expect(Stage::Authentication, kAuthenticationReplySize, std::move(*login_));
        } else {
            expect(Stage::Connect, kConnectReplyHeadSize, std::move(connect_));
        }
        return std::nullopt;
    }
    case Stage::Authentication:
        if (auto error = checkAuthenticationReply(reply_)) return Failure{step(), *error};
        expect(Stage::Connect, kConnectReplyHeadSize, std::move(connect_));
        return std::nullopt;
    case Stage::Connect: {
        const auto length = connectReplyLength(reply_);
        if (const auto* error = std::get_if<std::string>(&length)) return Failure{step(), *error};
        // Only what follows the five-byte head is still to come: 10 - 5 = 5 bytes for IPv4, 22 - 5
        // = 17 for IPv6. The request is empty because the proxy is still in the middle of its
        // answer.
        expect(Stage::ConnectRest, std::get<std::size_t>(length) - kConnectReplyHeadSize, {});
        if (needed() == 0) stage_ = Stage::Done;
        return std::nullopt;
    }
    case Stage::ConnectRest:
        // The bound address is not needed: the connection is the target's now.
        stage_ = Stage::Done;
        return std::nullopt;
    case Stage::Done:
        break;
    }
    return std::nullopt;
}

std::variant<TcpConnection, Error> dialSocks5(
    const std::string& proxyHost, const std::string& proxyPort,
    const std::optional<std::pair<std::string, std::string>>& credentials,
    const std::string& targetHost, const std::string& targetPort, Duration proxyDialTimeout,
    Duration handshakeTimeout) {
    std::string prefix = "socks5 ";
    prefix.append(joinHostPort(proxyHost, proxyPort))
        .append("->")
        .append(joinHostPort(targetHost, targetPort))
        .append(": ");
    // Every failure on this route is the proxy's, whatever the step.
    auto failure = [&prefix](std::string_view step, std::string_view cause, int systemError = 0) {
        std::string text = prefix;
        // A failed dial passes no step, since its text already names the operation.
        if (!step.empty()) text.append(step).append(": ");
        return std::variant<TcpConnection, Error>(
            Error{ErrorKind::ProxyFailed, text.append(cause), systemError});
    };

    auto started = Handshake::start(credentials, targetHost, targetPort);
    if (const auto* refused = std::get_if<Handshake::Failure>(&started)) {
        return failure(refused->step, refused->cause);
    }
    Handshake handshake = std::move(std::get<Handshake>(started));

    auto dialed = dialTcp(proxyHost, proxyPort, proxyDialTimeout);
    if (const auto* error = std::get_if<Error>(&dialed)) {
        return failure({}, error->text, error->systemError);
    }
    TcpConnection connection = std::move(std::get<TcpConnection>(dialed));
    // The handshake's time starts only now, so a slow dial does not use it up.
    Exchange exchange(connection, Clock::now() + handshakeTimeout);
    // Three rounds without a login: greeting, CONNECT with the reply's head, then the reply's rest
    // with nothing sent. A login adds one more.
    while (!handshake.done()) {
        if (auto error = exchange.send(handshake.takeRequest())) {
            return failure(handshake.step(), error->text, error->systemError);
        }
        // Exactly the reply's bytes, so that no byte after it is taken from the stream.
        Bytes reply(handshake.needed());
        if (auto error = exchange.receive(reply)) {
            return failure(handshake.step(), error->text, error->systemError);
        }
        if (auto refused = handshake.received(reply)) return failure(refused->step, refused->cause);
    }
    // Moves the open socket out to the caller. On the failure returns in the loop, the local
    // object's destructor closes it instead.
    return connection;
}

}  // namespace mqtt::socks5
