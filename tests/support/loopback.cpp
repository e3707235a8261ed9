/*
 * Opens either end of a loopback TCP connection for the tests. The listening side keeps the port
 * it is given and draws another address when one is taken; the connecting side gives up at a
 * deadline.
 */
#include "support/loopback.h"

#include <random>
#include <stdexcept>

#include "support/sockets.h"

namespace testsupport {

std::string randomLoopbackAddress() {
    // One generator a thread, each with its own seed, so that threads need no lock and do not draw
    // the same series.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> lastByte(2, 254);
    return "127.0.0." + std::to_string(lastByte(generator));
}

LoopbackListener listenOnFreeLoopback(std::uint16_t port) {
    constexpr int kAttempts = 200;
    std::string lastError;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string address = randomLoopbackAddress();
        // A fresh socket for each try; the one that failed is closed when its round ends.
        UniqueSocket socket = openTcpSocket();
        prepareToListen(socket);
        sockaddr_in where = ipv4Address(address, port);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
            ::listen(socket.get(), SOMAXCONN) == 0) {
            return {std::move(socket), address};
        }
        const int error = lastSocketError();
        // Only a taken address is worth another draw; other errors end the search at once.
        if (!isAddressInUse(error)) {
            throw std::runtime_error("listen on " + address + ": " + platform::errorText(error));
        }
        lastError = address + ": " + platform::errorText(error);
    }
    throw std::runtime_error("no free loopback address for port " + std::to_string(port) +
                             " (last: " + lastError + ")");
}

UniqueSocket connectLoopback(const std::string& address, std::uint16_t port,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const sockaddr_in where = ipv4Address(address, port);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&where);
    const platform::ConnectStart start =
        platform::startConnect({{bytes, bytes + sizeof where}, address});
    // Owned from here on, so that each early return closes it.
    UniqueSocket socket(start.socket);
    if (!socket.valid()) return {};
    if (start.pending) {
        platform::PollEntry pending{socket.get(), platform::writable, 0};
        // A refused connection makes the socket ready as well, so readiness alone proves nothing
        // and the outcome has to be asked for.
        if (pollUntil({&pending, 1}, deadline) != 1 ||
            platform::connectOutcome(socket.get()) != 0) {
            return {};
        }
    }
    // Changed only now, because the wait above needs a connect that does not block.
    setBlocking(socket, true);
    return socket;
}

}  // namespace testsupport
