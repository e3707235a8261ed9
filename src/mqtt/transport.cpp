#include "transport.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// The platform's description of an error, lower-cased at the start to read well after a colon.
std::string describe(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string addressText(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return joinHostPort(host, std::to_string(ntohs(v6->sin6_port)));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(v4->sin_port)));
}

std::string localAddressOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
    return addressText(reinterpret_cast<const sockaddr*>(&local));
}

// Connects one resolved address before `deadline`; returns the descriptor or an errno value.
std::variant<int, int> connectBefore(const addrinfo& candidate, Clock::time_point deadline) {
    const int fd = socket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          candidate.ai_protocol);
    if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
    auto fail = [fd](int error) {
        ::close(fd);
        return std::variant<int, int>(std::in_place_index<1>, error);
    };
    if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        pollfd waiting{fd, POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail(ETIMEDOUT);
            const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return fail(errno);
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return fail(error);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::variant<int, int>(std::in_place_index<0>, fd);
}

}  // namespace

std::string joinHostPort(const std::string& host, const std::string& port) {
    std::string text;
    if (host.find(':') != std::string::npos) {
        text.append("[").append(host).append("]");
    } else {
        text.append(host);
    }
    return text.append(":").append(port);
}

TcpConnection::TcpConnection(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        local_ = std::move(other.local_);
        remote_ = std::move(other.remote_);
    }
    return *this;
}

void TcpConnection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string TcpConnection::ioError(const char* operation, int error) const {
    return std::string(operation) + " tcp " + local_ + "->" + remote_ + ": " + describe(error);
}

TcpConnection::IoResult TcpConnection::readSome(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got > 0) return {static_cast<std::size_t>(got), false, {}};
        if (got == 0) return {0, false, "EOF"};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, {}};
        return {0, false, ioError("read", errno)};
    }
}

TcpConnection::IoResult TcpConnection::writeSome(std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) return {static_cast<std::size_t>(sent), false, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, {}};
        return {0, false, ioError("write", errno)};
    }
}

std::variant<TcpConnection, std::string> dialTcp(const std::string& host, const std::string& port,
                                                 Duration timeout) {
    const std::string target = joinHostPort(host, port);
    if (host.empty()) return "dial tcp " + target + ": missing address";
    const auto deadline = Clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
        const std::string cause = status == EAI_SYSTEM ? describe(errno) : gai_strerror(status);
        return "dial tcp: lookup " + host + ": " + cause;
    }
    int lastError = ETIMEDOUT;
    std::string lastAddress = target;
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        lastAddress = addressText(candidate->ai_addr);
        auto outcome = connectBefore(*candidate, deadline);
        if (outcome.index() == 0) {
            const int fd = std::get<0>(outcome);
            freeaddrinfo(found);
            return TcpConnection(fd, localAddressOf(fd), lastAddress);
        }
        lastError = std::get<1>(outcome);
        if (lastError == ETIMEDOUT) break;
    }
    freeaddrinfo(found);
    if (lastError == ETIMEDOUT) return "dial tcp " + lastAddress + ": i/o timeout";
    return "dial tcp " + lastAddress + ": connect: " + describe(lastError);
}

}  // namespace mqtt
