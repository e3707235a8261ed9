// Sockets as the client needs them on every system it is built for: name lookup, non-blocking
// TCP connections, waiting for readiness, and errors as numbers with the system's own texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif
inline constexpr Socket kInvalidSocket = static_cast<Socket>(-1);

struct IpAddress {
    int version = 4;                       // 4 or 6
    std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for version 4
    bool operator==(const IpAddress&) const = default;
};
// An IPv4 or IPv6 address in text form, as the system reads one.
std::optional<IpAddress> parseIpAddress(std::string_view text);
std::string ipAddressText(const IpAddress& address);

// "host:port", an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, const std::string& port);

// One resolved address of a host, ready to connect to.
struct SocketAddress {
    std::vector<std::uint8_t> bytes;  // the system's socket address structure
    std::string text;                 // "host:port", an IPv6 host in brackets
};

// The addresses of host:port for a TCP connection, or the resolver's text for its failure.
std::variant<std::vector<SocketAddress>, std::string> lookUpHost(const std::string& host,
                                                                 const std::string& port);

// A socket of the given family and type (SOCK_STREAM, SOCK_DGRAM), non-blocking; on failure
// kInvalidSocket with the error number in `error`.
Socket openSocket(int family, int type, int& error);

// A connection being opened without blocking. `error` is 0 when the socket is connected or
// the connection is under way (`pending`).
struct ConnectStart {
    Socket socket = kInvalidSocket;
    int error = 0;
    bool pending = false;
};
ConnectStart startConnect(const SocketAddress& address);
// Waits up to `timeoutMs` for a pending connection: 0 once it has succeeded or failed (see
// connectOutcome), timedOutError() when the time is up, or the wait's own error number.
int awaitConnection(Socket socket, int timeoutMs);
// The outcome of a pending connection once awaitConnection() has returned 0.
int connectOutcome(Socket socket);
// Disables Nagle's algorithm: every packet is whole when written and should leave at once.
void sendWithoutDelay(Socket socket);
std::string localAddress(Socket socket);

// A transfer's result: bytes moved, or an error number (0 with 0 bytes from recv is the end
// of the stream).
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};
Transfer receiveSome(Socket socket, std::span<std::uint8_t> buffer);
// Never raises a signal when the peer has gone.
Transfer sendSome(Socket socket, std::span<const std::uint8_t> bytes);
void closeSocket(Socket socket);

bool wouldBlock(int error);
int timedOutError();
// What kind of failure an error number stands for, for callers that act on it.
enum class ErrorClass { Refused, Reset, TimedOut, Unreachable, Other };
ErrorClass classifyError(int error);
// The system's description of an error number, first letter in lower case.
std::string errorText(int error);

enum PollEvents : short { readable = 1, writable = 2, failed = 4 };
struct PollEntry {
    Socket socket = kInvalidSocket;
    short events = 0;   // what to wait for
    short revents = 0;  // what happened, `failed` included
};
// Waits up to `timeoutMs` (-1: no limit) for one of the entries, however many there are; the
// number of entries with events, 0 on time-out or interruption, -1 with the error number in
// `error` on failure.
int pollSockets(std::span<PollEntry> entries, int timeoutMs, int& error);

}  // namespace platform
