#include "transport.h"

#include <chrono>
#include <utility>

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Connects one resolved address before `deadline`; returns the socket or an error number.
std::variant<platform::Socket, int> connectBefore(const platform::SocketAddress& address,
                                                  Clock::time_point deadline) {
    using Outcome = std::variant<platform::Socket, int>;
    const auto start = platform::startConnect(address);
    if (start.error != 0) return Outcome(std::in_place_index<1>, start.error);
    auto fail = [&start](int error) {
        platform::closeSocket(start.socket);
        return Outcome(std::in_place_index<1>, error);
    };
    if (start.pending) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return fail(platform::timedOutError());
            const int waited =
                platform::awaitConnection(start.socket, static_cast<int>(left.count()));
            if (waited == 0) break;
            // A wait cut short goes on until the deadline.
            if (waited != platform::timedOutError()) return fail(waited);
        }
        if (const int error = platform::connectOutcome(start.socket); error != 0) {
            return fail(error);
        }
    }
    platform::sendWithoutDelay(start.socket);
    return Outcome(std::in_place_index<0>, start.socket);
}

}  // namespace

TcpConnection::TcpConnection(platform::Socket socket, std::string local, std::string remote)
    : socket_(socket), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, platform::invalidSocket)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, platform::invalidSocket);
        local_ = std::move(other.local_);
        remote_ = std::move(other.remote_);
    }
    return *this;
}

void TcpConnection::close() {
    platform::closeSocket(std::exchange(socket_, platform::invalidSocket));
}

std::string TcpConnection::ioError(const char* operation, int error) const {
    return std::string(operation) + " tcp " + local_ + "->" + remote_ + ": " +
           platform::errorText(error);
}

TcpConnection::IoResult TcpConnection::readSome(std::span<std::uint8_t> buffer) {
    const auto result = platform::receiveSome(socket_, buffer);
    if (result.error == 0) {
        if (result.bytes == 0) return {0, false, "EOF"};
        return {result.bytes, false, {}};
    }
    if (platform::wouldBlock(result.error)) return {0, true, {}};
    return {0, false, ioError("read", result.error)};
}

TcpConnection::IoResult TcpConnection::writeSome(std::span<const std::uint8_t> bytes) {
    const auto result = platform::sendSome(socket_, bytes);
    if (result.error == 0) return {result.bytes, false, {}};
    if (platform::wouldBlock(result.error)) return {0, true, {}};
    return {0, false, ioError("write", result.error)};
}

std::variant<TcpConnection, std::string> dialTcp(const std::string& host, const std::string& port,
                                                 Duration timeout) {
    const std::string target = joinHostPort(host, port);
    if (host.empty()) return "dial tcp " + target + ": missing address";
    const auto deadline = Clock::now() + timeout;

    auto found = platform::lookUpHost(host, port);
    if (const auto* failure = std::get_if<std::string>(&found)) {
        return "dial tcp: lookup " + host + ": " + *failure;
    }
    int lastError = platform::timedOutError();
    std::string lastAddress = target;
    for (const auto& candidate : std::get<std::vector<platform::SocketAddress>>(found)) {
        lastAddress = candidate.text;
        auto outcome = connectBefore(candidate, deadline);
        if (outcome.index() == 0) {
            const auto socket = std::get<0>(outcome);
            return TcpConnection(socket, platform::localAddress(socket), lastAddress);
        }
        lastError = std::get<1>(outcome);
        if (lastError == platform::timedOutError()) break;
    }
    if (lastError == platform::timedOutError()) return "dial tcp " + lastAddress + ": i/o timeout";
    return "dial tcp " + lastAddress + ": connect: " + platform::errorText(lastError);
}

}  // namespace mqtt
