/*
 * Opens TCP connections against a deadline and wraps the socket in an owner that can be moved but
 * not copied. dialTcp sets one deadline, spends it first on the name lookup and then on trying the
 * found addresses in turn, and returns the first that connects. From then on readSome and
 * writeSome make one attempt per call and report bytes, "would block" or an error, leaving the
 * waiting to the caller. System error numbers pass through systemFailure, which picks the error
 * kind.
 */
#include "transport.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Connects one resolved address before `deadline`; returns the socket or an error number.
std::variant<platform::Socket, int> connectBefore(const platform::SocketAddress& address,
                                                  Clock::time_point deadline) {
    using Outcome = std::variant<platform::Socket, int>;
    const auto start = platform::startConnect(address);
    // The alternative is chosen by index because Socket may itself be an int on some platforms,
    // where choosing by type would be ambiguous.
    if (start.error != 0) return Outcome(std::in_place_index<1>, start.error);
    // The socket is a bare handle with no owner yet, so each failure after this point has to leave
    // through here to get it closed. On success the caller takes it over.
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
        // The end of the wait means only that the attempt is over, not that it worked; a refused
        // connection ends the wait too, so the result has to be asked for.
        if (const int error = platform::connectOutcome(start.socket); error != 0) {
            return fail(error);
        }
    }
    platform::sendWithoutDelay(start.socket);
    return Outcome(std::in_place_index<0>, start.socket);
}

using LookupResult = std::variant<std::vector<platform::SocketAddress>, std::string>;

// Looks the host up before `deadline`. The system's resolver cannot be cancelled, so it runs
// on a thread of its own that is left to finish alone when the deadline comes first.
std::optional<LookupResult> lookUpBefore(const std::string& host, const std::string& port,
                                         Clock::time_point deadline) {
    // A literal address needs no resolver.
    if (platform::parseIpAddress(host)) return platform::lookUpHost(host, port);
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<LookupResult> result;
    };
    // The thread can outlive this call, so the state is held jointly and host and port are
    // captured as copies. References would dangle once the caller has given up and returned.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        // The lookup runs before the mutex is taken. Held during the lookup, the lock would keep
        // the waiter from waking at its deadline.
        auto result = platform::lookUpHost(host, port);
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers a result stored before the wait began as well as spurious wake-ups. If
    // the deadline comes first the result stays empty, and that is how the caller recognises a
    // timeout.
    shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
    // The lock is still held during this move, so a thread finishing late cannot write the result
    // at the same moment.
    return std::move(shared->result);
}

}  // namespace

Error systemFailure(std::string text, int error) {
    ErrorKind kind = ErrorKind::SystemError;
    switch (platform::classifyError(error)) {
    case platform::ErrorClass::Refused:
        kind = ErrorKind::ConnectionRefused;
        break;
    case platform::ErrorClass::Reset:
        kind = ErrorKind::ConnectionReset;
        break;
    case platform::ErrorClass::TimedOut:
        kind = ErrorKind::TimedOut;
        break;
    case platform::ErrorClass::Unreachable:
        kind = ErrorKind::Unreachable;
        break;
    case platform::ErrorClass::Other:
        break;
    }
    return {kind, std::move(text), error};
}

TcpConnection::TcpConnection(platform::Socket socket, std::string local, std::string remote)
    : socket_(socket), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConnection::~TcpConnection() { close(); }

// The source is left with kInvalidSocket, so its destructor does not close the socket that now
// belongs to this object.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, platform::kInvalidSocket)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    // Without this test a self-assignment would close the very socket it is meant to keep.
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, platform::kInvalidSocket);
        local_ = std::move(other.local_);
        remote_ = std::move(other.remote_);
    }
    return *this;
}

void TcpConnection::close() {
    // The member is reset before the handle is closed, so a second close, such as the
    // destructor's, cannot hit a number the system has since given to another socket.
    platform::closeSocket(std::exchange(socket_, platform::kInvalidSocket));
}

Error TcpConnection::ioError(const char* operation, int error) const {
    return systemFailure(std::string(operation) + " tcp " + local_ + "->" + remote_ + ": " +
                             platform::errorText(error),
                         error);
}

TcpConnection::IoResult TcpConnection::readSome(std::span<std::uint8_t> buffer) {
    const auto result = platform::receiveSome(socket_, buffer);
    if (result.error == 0) {
        // Zero bytes without an error is taken as the peer's end of stream, so callers should pass
        // a buffer with room in it.
        if (result.bytes == 0) return {0, false, Error{ErrorKind::EndOfStream, "EOF"}};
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

std::variant<TcpConnection, Error> dialTcp(const std::string& host, const std::string& port,
                                           Duration timeout) {
    const std::string target = joinHostPort(host, port);
    if (host.empty())
        return Error{ErrorKind::BadAddress, "dial tcp " + target + ": missing address"};
    const auto deadline = Clock::now() + timeout;

    const auto found = lookUpBefore(host, port, deadline);
    if (!found) return Error{ErrorKind::TimedOut, "dial tcp: lookup " + host + ": i/o timeout"};
    if (const auto* failure = std::get_if<std::string>(&*found)) {
        return Error{ErrorKind::LookupFailed, "dial tcp: lookup " + host + ": " + *failure};
    }
    int lastError = platform::timedOutError();
    std::string lastAddress = target;
    // All candidates share the one deadline, so a slow address leaves less time for those after
    // it. If none connects, the error describes the last one tried.
    for (const auto& candidate : std::get<std::vector<platform::SocketAddress>>(*found)) {
        lastAddress = candidate.text;
        auto outcome = connectBefore(candidate, deadline);
        if (outcome.index() == 0) {
            const auto socket = std::get<0>(outcome);
            return TcpConnection(socket, platform::localAddress(socket), lastAddress);
        }
        lastError = std::get<1>(outcome);
        // Once the shared deadline has passed, the remaining addresses would have no time left
        // either.
        if (lastError == platform::timedOutError()) break;
    }
    if (lastError == platform::timedOutError()) {
        return Error{ErrorKind::TimedOut, "dial tcp " + lastAddress + ": i/o timeout", lastError};
    }
    return systemFailure("dial tcp " + lastAddress + ": connect: " + platform::errorText(lastError),
                         lastError);
}

}  // namespace mqtt
