// What every part of the MQTT library shares: times, messages, the reconnection wait
// settings, the built-in timings, and errors as typed values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>

namespace mqtt {

using Duration = std::chrono::microseconds;
// An instant on a monotonic clock, counted from an arbitrary origin.
using Time = std::chrono::microseconds;
// A caller's request (connect, publish, disconnect), numbered by the driver.
using RequestId = std::uint64_t;

// `t + d`, held at the ends of Time's range: a due instant that would overflow stays the
// farthest one rather than wrapping into the past.
constexpr Time laterBy(Time t, Duration d) {
    if (d > Duration::zero() && t > Time::max() - d) return Time::max();
    if (d < Duration::zero() && t < Time::min() - d) return Time::min();
    return t + d;
}

// The instant `t` of a driver's Time (counted from the steady clock's origin) as the steady
// clock's own, held at its ends where the clock's finer ticks would overflow.
constexpr std::chrono::steady_clock::time_point steadyInstant(Time t) {
    using Ticks = std::chrono::steady_clock::duration;
    static_assert(std::ratio_less_equal_v<Ticks::period, Time::period>);
    using Instant = std::chrono::steady_clock::time_point;
    if (t > std::chrono::duration_cast<Time>(Ticks::max())) return Instant::max();
    if (t < std::chrono::duration_cast<Time>(Ticks::min())) return Instant::min();
    return Instant(std::chrono::duration_cast<Ticks>(t));
}

// A message the broker sent to this client.
struct Message {
    std::string topic;
    std::string payload;  // bytes, unchanged
    std::uint8_t qos = 0;
    bool dup = false;
    bool retained = false;
};

// One series of waits between reconnection steps. Each use doubles the last wait, up to
// `cap`; a use that comes more than the last wait plus twice `processTime` after the
// previous one starts the series over.
struct BackoffSettings {
    Duration firstDelay;
    Duration cap;
    Duration processTime;
    bool firstUseWaits;  // whether the first use of a fresh series waits `firstDelay` or not at all
};

// The timings a client has unless told otherwise; every driver takes its defaults from here.
namespace defaults {
using namespace std::chrono_literals;
inline constexpr Duration kKeepAlive = 60s;
inline constexpr Duration kCheckInterval = 5s;
inline constexpr Duration kPingTimeout = 1s;
inline constexpr Duration kConnectTimeout = 30s;
inline constexpr Duration kDialTimeout = 30s;
inline constexpr Duration kProxyDialTimeout = 30s;
inline constexpr Duration kProxyHandshakeTimeout = 30s;
inline constexpr Duration kBypassDialTimeout = 30s;
inline constexpr Duration kHandOverLimit = 30s;
// The wait before the first try of each reconnection.
inline constexpr BackoffSettings kLossBackoff{1s, 600s, 3s, false};
// The wait after each failed reconnection try.
inline constexpr BackoffSettings kAttemptBackoff{1s, 600s, 30s, true};
// The largest packet a broker may send (remaining length); a larger one is a loss, so that a
// broker cannot make the client buffer without bound.
inline constexpr std::size_t kMaxIncomingPacket = 1024 * 1024;
}  // namespace defaults

// What went wrong, for code to act on; the text is for people and never decides anything.
enum class ErrorKind : std::uint8_t {
    // The connection and its opening.
    EndOfStream,        // the peer closed the connection
    ConnectionRefused,  // nothing listens there
    ConnectionReset,
    TimedOut,
    Unreachable,                // no route to the network or host
    LookupFailed,               // the host name did not resolve
    BadAddress,                 // the address cannot be opened as written
    ClosedByUs,                 // an operation on a connection this side had closed already
    SystemError,                // any other failure the system reported
    ProxyFailed,                // the SOCKS5 proxy failed or refused
    TlsUntrusted,               // the broker's certificate does not verify
    TlsNameMismatch,            // the certificate is not for the broker's name or address
    TlsFailed,                  // the TLS handshake or a TLS record failed otherwise
    ProtocolError,              // the peer sent what MQTT does not allow
    PacketTooLarge,             // the peer announced a packet over the limit
    PingTimeout,                // a PINGREQ went unanswered
    ConnectionRefusedByBroker,  // a CONNACK with a non-zero return code
    // Requests.
    NotConnected,
    NoPacketIds,
    HandOverTimeout,
    LostBeforeCompletion,
    MessageTooLarge,
    AlreadyConnecting,
    NoServers,
    InvalidOptions,
    ClientClosed,
    SubscriptionRefused,  // a SUBACK refused a topic filter
};

struct Error {
    ErrorKind kind = ErrorKind::SystemError;
    std::string text;
    int systemError = 0;           // the system's error number, where there is one
    std::uint8_t refusalCode = 0;  // a refusing CONNACK's return code
};

// The exact texts callers and logs see for the errors that have one.
namespace texts {
inline constexpr char kNotConnected[] = "not Connected";
inline constexpr char kNoPacketIds[] = "no message IDs available";
inline constexpr char kHandOverTimeout[] = "publish was broken by timeout";
inline constexpr char kLostBeforeCompletion[] = "connection lost before Publish completed";
inline constexpr char kNoServers[] = "no servers defined to connect to";
inline constexpr char kPingTimeout[] = "pingresp not received, disconnecting";
}  // namespace texts

}  // namespace mqtt
