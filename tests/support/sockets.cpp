/*
 * Supplies the socket calls that differ between Windows and POSIX in one form for each, followed
 * by shared code for opening, addressing and polling. A listener is set up with openTcpSocket(),
 * ipv4Address() and prepareToListen(), the last before bind. Its owner then alternates pollUntil()
 * and acceptConnection(), and asks acceptMayRetry() whether a failure ends the loop. Error numbers
 * are the system's own, so each branch compares them with its own constants.
 */
#include "support/sockets.h"

#ifndef _WIN32
#include <fcntl.h>

#include <cerrno>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left until `deadline`, as a poll takes them; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    // Rounds up: with 0.4 ms left, rounding down would give 0 and pollUntil() would spin without
    // sleeping until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A far deadline, such as the time_point::max() that ScriptedListener::accept() passes, is
    // capped at INT_MAX ms, about 24.8 days; pollUntil() then polls again.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

#ifdef _WIN32
int lastSocketError() { return WSAGetLastError(); }

bool isAddressInUse(int error) { return error == WSAEADDRINUSE; }

// SO_REUSEADDR would let a second socket take the address even from an active listener
// here; SO_EXCLUSIVEADDRUSE keeps it to one socket, as it is on POSIX.
void prepareToListen(const UniqueSocket& socket) {
    const BOOL on = TRUE;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void setBlocking(const UniqueSocket& socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"  // inside the system's FIONBIO macro
    ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
#pragma GCC diagnostic pop
}

// Accepted sockets take the listener's mode; set it all the same, whatever the listener's.
UniqueSocket acceptConnection(const UniqueSocket& listener, int& error) {
    UniqueSocket socket(::accept(listener.get(), nullptr, nullptr));
    if (!socket.valid()) {
        error = lastSocketError();
        return socket;
    }
    setBlocking(socket, false);
    return socket;
}

bool acceptMayRetry(int error) {
    return error == WSAECONNRESET || error == WSAEINTR || error == WSAEWOULDBLOCK;
}
#else
int lastSocketError() { return errno; }

bool isAddressInUse(int error) { return error == EADDRINUSE; }

void prepareToListen(const UniqueSocket& socket) {
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void setBlocking(const UniqueSocket& socket, bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes and the others stay as they
    // are.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

UniqueSocket acceptConnection(const UniqueSocket& listener, int& error) {
    // Both flags are set by the accept itself: on Linux the new socket does not inherit O_NONBLOCK
    // from the listener, and a child started meanwhile by another thread cannot inherit the
    // descriptor.
    UniqueSocket socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) error = errno;
    return socket;
}

bool acceptMayRetry(int error) {
    return error == ECONNABORTED || error == EINTR || error == EAGAIN;
}
#endif

UniqueSocket openTcpSocket() {
    int error = 0;
    UniqueSocket socket(platform::openSocket(AF_INET, SOCK_STREAM, error));
    if (!socket.valid()) throw std::runtime_error("socket: " + platform::errorText(error));
    return socket;
}

sockaddr_in ipv4Address(const std::string& address, std::uint16_t port) {
    const auto parsed = platform::parseIpAddress(address);
    if (!parsed || parsed->version != 4) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // The port is stored in network byte order: 1883 (0x075B) becomes the bytes 07 5B.
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr, parsed->bytes.data(), sizeof result.sin_addr);
    return result;
}

int pollUntil(std::span<platform::PollEntry> entries, Clock::time_point deadline) {
    for (;;) {
        int error = 0;
        const int ready = platform::pollSockets(entries, millisecondsUntil(deadline), error);
        // A 0 before the deadline, as from a wait capped at INT_MAX, leads to another turn with
        // the time left worked out anew. A deadline already past still gets one poll, with timeout
        // 0.
        if (ready != 0 || Clock::now() >= deadline) return ready;
    }
}

}  // namespace testsupport
