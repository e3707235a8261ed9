// SOCKS5 client: the messages of RFC 1928 (CONNECT only) and RFC 1929 (username/password)
// as pure encoders and decoders, and the handshake over a TCP connection to the proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mqtt/types.h"
#include "transport.h"

namespace mqtt::socks5 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Method : std::uint8_t { NoAuthentication = 0x00, UsernamePassword = 0x02 };

inline constexpr std::size_t kMethodSelectionSize = 2;
inline constexpr std::size_t kAuthenticationReplySize = 2;
inline constexpr std::size_t kConnectReplyHeadSize = 5;

// VER 5 and the offered methods: no authentication, plus username/password when asked.
Bytes encodeGreeting(bool offerUsernamePassword);

// The proxy's choice among the offered methods, or an error text.
std::variant<Method, std::string> parseMethodSelection(ByteView reply,
                                                       bool offeredUsernamePassword);

// RFC 1929 request. The user name takes 1 to 255 bytes, the password 0 to 255. Error texts
// never show either of them.
std::variant<Bytes, std::string> encodeAuthentication(std::string_view user,
                                                      std::string_view password);

// nullopt when the proxy accepted the login, else the error text.
std::optional<std::string> checkAuthenticationReply(ByteView reply);

// CONNECT to host:port. An IPv4 or IPv6 literal (no brackets) goes as an address, anything
// else as a domain name of at most 255 bytes for the proxy to resolve.
std::variant<Bytes, std::string> encodeConnect(std::string_view host, std::uint16_t port);

// The text of a CONNECT reply code (RFC 1928, section 6).
std::string replyText(std::uint8_t code);

// The size of the whole CONNECT reply, known from its first five bytes; an error text when
// these show a wrong version, a failure reply code or an unknown address type.
std::variant<std::size_t, std::string> connectReplyLength(ByteView head);

struct BoundAddress {
    std::string host;  // IPv4 or IPv6 text, or the domain name
    std::uint16_t port = 0;
};

// A whole successful CONNECT reply, or the error text.
std::variant<BoundAddress, std::string> parseConnectReply(ByteView reply);

// The client's side of the exchange with the proxy, without I/O: what to send, how many reply
// bytes each step needs, and what the replies mean. Both the blocking dial below and an event
// loop drive it.
class Handshake {
public:
    // A failed step: "method selection", "authentication" or "connect", and why.
    struct Failure {
        std::string step;
        std::string cause;
    };

    // Requests that cannot be encoded fail here, before any traffic.
    static std::variant<Handshake, Failure> start(
        const std::optional<std::pair<std::string, std::string>>& credentials,
        const std::string& targetHost, const std::string& targetPort);

    // The step under way, for naming a failure of the connection itself.
    const char* step() const;
    // The request to send now; empty while a reply is awaited.
    Bytes takeRequest() { return std::exchange(request_, {}); }
    // How many more reply bytes the step needs; 0 once the handshake is done.
    std::size_t needed() const { return reply_.size() - got_; }
    bool done() const { return stage_ == Stage::Done; }
    // Takes at most needed() bytes of the reply; a failure when the reply refuses.
    std::optional<Failure> received(ByteView bytes);

private:
    enum class Stage { MethodSelection, Authentication, Connect, ConnectRest, Done };
    Handshake(std::optional<Bytes> login, Bytes connect);
    void expect(Stage stage, std::size_t bytes, Bytes request);
    std::optional<Failure> replyComplete();

    Stage stage_ = Stage::MethodSelection;
    std::optional<Bytes> login_;
    Bytes connect_;
    Bytes request_;
    Bytes reply_;
    std::size_t got_ = 0;
};

// Opens a TCP connection to the proxy within `proxyDialTimeout`, then has the proxy connect
// to target host and port within `handshakeTimeout`. The connection returned carries the
// target's byte stream, non-blocking like dialTcp's. Error texts name the proxy, the target
// and the failed step, never the credentials.
std::variant<TcpConnection, Error> dialSocks5(
    const std::string& proxyHost, const std::string& proxyPort,
    const std::optional<std::pair<std::string, std::string>>& credentials,
    const std::string& targetHost, const std::string& targetPort, Duration proxyDialTimeout,
    Duration handshakeTimeout);

}  // namespace mqtt::socks5
