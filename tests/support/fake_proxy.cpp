#include "support/fake_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "support/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSendBound = 10s;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomainName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

FakeProxyConnection::FakeProxyConnection(FakeProxy& proxy, UniqueFd socket, std::size_t index)
    : proxy_(proxy), socket_(std::move(socket)), index_(index) {}

bool FakeProxyConnection::waitReady(short events, Clock::time_point deadline) {
  for (;;) {
    if (!socket_.valid()) return false;
    pollfd fds[2] = {{proxy_.stopRead_.get(), POLLIN, 0}, {socket_.get(), events, 0}};
    int ready = ::poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[0].revents == 0;
  }
}

bool FakeProxyConnection::readMore(ByteString& into, std::size_t count,
                                   Clock::time_point deadline) {
  while (count > 0) {
    if (!waitReady(POLLIN, deadline)) return false;
    std::uint8_t chunk[512];
    ssize_t got = ::recv(socket_.get(), chunk, std::min(count, sizeof chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      proxy_.update(index_, [](FakeProxyRecord& record) { record.peerClosed = true; });
      return false;
    }
    into.insert(into.end(), chunk, chunk + got);
    proxy_.update(index_, [&](FakeProxyRecord& record) {
      record.received.insert(record.received.end(), chunk, chunk + got);
    });
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<ByteString> FakeProxyConnection::read(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  ByteString bytes;
  if (!readMore(bytes, count, Clock::now() + timeout)) return std::nullopt;
  return bytes;
}

std::optional<ByteString> FakeProxyConnection::readGreeting(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ByteString bytes;  // VER NMETHODS METHODS
  if (!readMore(bytes, 2, deadline) || !readMore(bytes, bytes[1], deadline)) return std::nullopt;
  return bytes;
}

std::optional<ByteString> FakeProxyConnection::readAuthentication(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ByteString bytes;  // VER ULEN UNAME PLEN PASSWD
  if (!readMore(bytes, 2, deadline) || !readMore(bytes, bytes[1] + 1u, deadline) ||
      !readMore(bytes, bytes.back(), deadline)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<ByteString> FakeProxyConnection::readConnect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ByteString bytes;  // VER CMD RSV ATYP, the address's first byte, its rest and the port
  if (!readMore(bytes, 5, deadline)) return std::nullopt;
  std::size_t rest = 2;
  switch (bytes[3]) {
    case kAddressIpv4:
      rest += 4 - 1;
      break;
    case kAddressIpv6:
      rest += 16 - 1;
      break;
    case kAddressDomainName:
      rest += bytes[4];
      break;
    default:
      return std::nullopt;
  }
  if (!readMore(bytes, rest, deadline)) return std::nullopt;
  return bytes;
}

bool FakeProxyConnection::send(const ByteString& bytes) {
  const auto deadline = Clock::now() + kSendBound;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!waitReady(POLLOUT, deadline)) return false;
    ssize_t count = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void FakeProxyConnection::close() { socket_.reset(); }

bool FakeProxyConnection::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ByteString ignored;
  while (readMore(ignored, 1, deadline)) ignored.clear();
  return proxy_.connections()[index_].peerClosed;
}

FakeProxy::FakeProxy(Script script) : script_(std::move(script)) {
  LoopbackListener listener = listenOnFreeLoopback(kSocksPort);
  listener_ = std::move(listener.fd);
  address_ = std::move(listener.address);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
  thread_ = std::thread([this] { acceptLoop(); });
}

FakeProxy::~FakeProxy() { stop(); }

void FakeProxy::stop() {
  if (!thread_.joinable()) return;
  char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(stopWrite_.get(), &byte, 1);
  thread_.join();
}

void FakeProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) break;
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) {
      if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) continue;
      std::lock_guard lock(mutex_);
      errors_.push_back(std::string("accept failed: ") + std::strerror(errno));
      break;
    }
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = records_.size();
      records_.emplace_back();
      changed_.notify_all();
    }
    FakeProxyConnection connection(*this, std::move(socket), index);
    try {
      script_(connection);
    } catch (const std::exception& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error.what());
    } catch (...) {
      std::lock_guard lock(mutex_);
      errors_.push_back("unknown exception");
    }
    connection.close();
    update(index, [](FakeProxyRecord& record) { record.finished = true; });
  }
  listener_.reset();
}

void FakeProxy::update(std::size_t index, const std::function<void(FakeProxyRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(records_[index]);
  changed_.notify_all();
}

std::vector<FakeProxyRecord> FakeProxy::connections() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> FakeProxy::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

bool FakeProxy::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t finished = 0;
    for (const FakeProxyRecord& record : records_) finished += record.finished ? 1 : 0;
    return finished >= count;
  });
}

}  // namespace testsupport
