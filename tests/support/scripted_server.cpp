#include "support/scripted_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "support/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSendBound = 10s;

}  // namespace

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitReady(int socket, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    if (socket < 0) return false;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {socket, events, 0}};
    int ready = ::poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[0].revents == 0;
  }
}

bool sendAll(int socket, int stopFd, const std::vector<std::uint8_t>& bytes) {
  const auto deadline = Clock::now() + kSendBound;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!waitReady(socket, POLLOUT, stopFd, deadline)) return false;
    ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

ScriptedListener::ScriptedListener(std::uint16_t port) {
  LoopbackListener listener = listenOnFreeLoopback(port);
  listener_ = std::move(listener.fd);
  address_ = std::move(listener.address);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
}

std::optional<UniqueFd> ScriptedListener::accept() {
  for (;;) {
    pollfd fds[2] = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return std::nullopt;
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket.valid()) return socket;
    // The pending connection may have gone before accept; anything else
    // would repeat on every turn.
    if (errno != ECONNABORTED && errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error(std::string("accept failed: ") + std::strerror(errno));
    }
  }
}

void ScriptedListener::requestStop() {
  char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(stopWrite_.get(), &byte, 1);
}

}  // namespace testsupport
