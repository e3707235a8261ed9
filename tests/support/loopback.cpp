#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return result;
}

}  // namespace

std::string randomLoopbackAddress() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> lastByte(2, 254);
  return "127.0.0." + std::to_string(lastByte(generator));
}

LoopbackListener listenOnFreeLoopback(std::uint16_t port) {
  constexpr int kAttempts = 200;
  std::string lastError;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string address = randomLoopbackAddress();
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted listener take the address back despite TIME_WAIT
    // sockets; an active listener still makes bind or listen fail.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where = socketAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
        ::listen(fd.get(), SOMAXCONN) == 0) {
      return {std::move(fd), address};
    }
    if (errno != EADDRINUSE) {
      throw std::runtime_error("listen on " + address + ": " + std::strerror(errno));
    }
    lastError = address + ": " + std::strerror(errno);
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port) +
                           " (last: " + lastError + ")");
}

UniqueFd connectLoopback(const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  sockaddr_in where = socketAddress(address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd pending{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pending, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      return {};
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace testsupport
