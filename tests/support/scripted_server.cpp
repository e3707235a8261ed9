/*
 * Gives scripted servers their waits: each one polls the stop socket beside the socket of
 * interest, so a stop request ends it early. sendAll() loops over waitReady() and partial sends,
 * while ScriptedListener::accept() polls without a real deadline and hands out connections until
 * the waker is readable. The waker stays readable, so a wait begun after the stop request ends as
 * well.
 */
#include "support/scripted_server.h"

#include "support/loopback.h"
#include "support/sockets.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSendBound = 10s;

}  // namespace

bool waitReady(platform::Socket socket, short events, platform::Socket stop,
               Clock::time_point deadline) {
    if (socket == platform::kInvalidSocket) return false;
    platform::PollEntry entries[2] = {{stop, platform::readable, 0}, {socket, events, 0}};
    // Stop is entry 0 and wins even when the socket is ready in the same poll; a timeout (0) and
    // an error (-1) both fail the > 0 test.
    return pollUntil(entries, deadline) > 0 && entries[0].revents == 0;
}

bool sendAll(platform::Socket socket, platform::Socket stop,
             const std::vector<std::uint8_t>& bytes) {
    // One deadline covers the whole buffer, so a peer that drains it slowly cannot extend the
    // bound with each partial send.
    const auto deadline = Clock::now() + kSendBound;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!waitReady(socket, platform::writable, stop, deadline)) return false;
        const platform::Transfer transfer =
            platform::sendSome(socket, std::span(bytes).subspan(sent));
        if (transfer.error == 0) {
            sent += transfer.bytes;
        } else if (!platform::wouldBlock(transfer.error)) {
            return false;
        }
    }
    return true;
}

ScriptedListener::ScriptedListener(std::uint16_t port) {
    LoopbackListener listener = listenOnFreeLoopback(port);
    listener_ = std::move(listener.socket);
    address_ = std::move(listener.address);
}

std::optional<UniqueSocket> ScriptedListener::accept() {
    for (;;) {
        platform::PollEntry entries[2] = {{stop_.pollable(), platform::readable, 0},
                                          {listener_.get(), platform::readable, 0}};
        if (pollUntil(entries, Clock::time_point::max()) < 0) continue;
        if (entries[0].revents != 0) return std::nullopt;
        int error = 0;
        UniqueSocket socket = acceptConnection(listener_, error);
        if (socket.valid()) return socket;
        // The pending connection may have gone before accept; anything else
        // would repeat on every turn.
        if (!acceptMayRetry(error)) {
            throw std::runtime_error("accept failed: " + platform::errorText(error));
        }
    }
}

}  // namespace testsupport
