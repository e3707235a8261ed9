// The socket calls of the test servers and raw test clients that the platform layer leaves
// out because the program needs none of them, where POSIX and Windows differ. Calls that are
// alike on both (bind, listen, getpeername, inet_ntop) are made directly, with the system
// headers included here.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "net.h"
#include "support/unique_fd.h"

namespace testsupport {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

// The error number of the socket call that failed last on this thread.
int lastSocketError();
bool isAddressInUse(int error);

// A non-blocking TCP socket over IPv4, opened as the platform layer opens the client's;
// throws std::runtime_error when none can be made.
UniqueSocket openTcpSocket();
// The IPv4 address:port for bind or connect; throws std::invalid_argument for a host that
// is no IPv4 address.
sockaddr_in ipv4Address(const std::string& address, std::uint16_t port);
// Readies a listener's socket: an active listener on the address still makes bind or listen
// fail, while the closed connections of an earlier one hold the address back as little as
// the system lets them.
void prepareToListen(const UniqueSocket& socket);
void setBlocking(const UniqueSocket& socket, bool blocking);

// A pending connection of `listener`, non-blocking; an invalid socket, with the error number
// in `error`, when none was taken.
UniqueSocket acceptConnection(const UniqueSocket& listener, int& error);
// Whether a failed accept is worth another try: the connection went before it was taken,
// or none was pending after all.
bool acceptMayRetry(int error);

// Polls `entries` until one of them is ready (the number of those), `deadline` passes (0) or
// polling fails (-1); an interrupted wait goes on.
int pollUntil(std::span<platform::PollEntry> entries,
              std::chrono::steady_clock::time_point deadline);

}  // namespace testsupport
