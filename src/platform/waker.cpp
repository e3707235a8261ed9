#include "waker.h"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32
// Only sockets can be polled here, so the channel is a UDP socket on the loopback interface
// that sends to itself.
Waker::Waker() {
    int error = 0;
    receiver_ = openSocket(AF_INET, SOCK_DGRAM, error);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const auto socket = static_cast<SOCKET>(receiver_);
    // Without its wake-up channel a client cannot work at all: a broken system.
    if (receiver_ == kInvalidSocket ||
        bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        std::abort();
    }
    sender_ = receiver_;
}

Waker::~Waker() { closeSocket(receiver_); }

void Waker::wake() {
    const char byte = 1;
    ::send(static_cast<SOCKET>(sender_), &byte, 1, 0);
}

void Waker::drain() {
    char drained[64];
    while (::recv(static_cast<SOCKET>(receiver_), drained, sizeof drained, 0) > 0) {
    }
}
#else
Waker::Waker() {
    int fds[2];
    // Without its wake-up channel a client cannot work at all: a broken system.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    receiver_ = fds[0];
    sender_ = fds[1];
}

Waker::~Waker() {
    ::close(receiver_);
    ::close(sender_);
}

void Waker::wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(sender_, &byte, 1);
}

void Waker::drain() {
    char drained[64];
    while (::read(receiver_, drained, sizeof drained) == sizeof drained) {
    }
}
#endif

}  // namespace platform
