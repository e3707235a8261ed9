/*
 * Reads a SOCKS5 client's messages off a socket piece by piece, so that a script can answer each
 * one before it reads the next. The public reads all go through readMore, which watches the socket
 * together with the server's stop socket and copies what arrives into the record the server keeps
 * under the connection's index. FakeProxy holds no state but that server, so a test asking for
 * connections or errors sees what the connections and the server wrote there.
 */
#include "support/fake_proxy.h"

#include <algorithm>

#include "support/sockets.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// ATYP values of a SOCKS5 request; readConnect chooses the address length by them.
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomainName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

}  // namespace

FakeProxyConnection::FakeProxyConnection(FakeProxy& proxy, UniqueSocket socket, std::size_t index)
    : proxy_(proxy), socket_(std::move(socket)), index_(index) {}

// Bytes that came before a failure stay in `into` and in the record. A count of 0 succeeds at once
// without touching the socket, as for a greeting that offers no methods.
bool FakeProxyConnection::readMore(ByteString& into, std::size_t count,
                                   Clock::time_point deadline) {
    while (count > 0) {
        if (!waitReady(socket_.get(), platform::readable, proxy_.server_.stopSocket(), deadline)) {
            return false;
        }
        std::uint8_t chunk[512];
        // Asks for no more than is still missing, so the start of a following message stays in the
        // socket for the next read.
        const platform::Transfer got =
            platform::receiveSome(socket_.get(), std::span(chunk, std::min(count, sizeof chunk)));
        // Tested before the byte count, because a read that would block has brought nothing either
        // and would be recorded as a close.
        if (platform::wouldBlock(got.error)) continue;
        if (got.bytes == 0) {
            proxy_.server_.update(index_,
                                  [](FakeProxyRecord& record) { record.peerClosed = true; });
            return false;
        }
        into.insert(into.end(), chunk, chunk + got.bytes);
        proxy_.server_.update(index_, [&](FakeProxyRecord& record) {
            record.received.insert(record.received.end(), chunk, chunk + got.bytes);
        });
        count -= got.bytes;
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
    // The second byte is NMETHODS, so 05 02 asks for two bytes more. It is looked at only once the
    // first read has succeeded, and both reads share one deadline.
    if (!readMore(bytes, 2, deadline) || !readMore(bytes, bytes[1], deadline)) return std::nullopt;
    return bytes;
}

std::optional<ByteString> FakeProxyConnection::readAuthentication(
    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ByteString bytes;  // VER ULEN UNAME PLEN PASSWD
    // The extra 1 takes PLEN along with the user name, which makes it the last byte so far. With
    // ULEN 4 and PLEN 6 the reads are 2, 5 and 6 bytes.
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
    // Starts with the two port bytes, to which each case adds what is left of the address. IPv4
    // needs 2 + 3 = 5 more, 10 in all; an 11-byte name needs 2 + 11 = 13 more, 18 in all.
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
        // Without a known address type the length cannot be worked out. The script gets the same
        // answer as for a timeout, and the five bytes stay recorded.
        return std::nullopt;
    }
    if (!readMore(bytes, rest, deadline)) return std::nullopt;
    return bytes;
}

bool FakeProxyConnection::send(const ByteString& bytes) {
    return sendAll(socket_.get(), proxy_.server_.stopSocket(), bytes);
}

void FakeProxyConnection::close() { socket_.reset(); }

bool FakeProxyConnection::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ByteString ignored;
    while (readMore(ignored, 1, deadline)) ignored.clear();
    // The loop ends alike on a timeout, a stop and a close; only the record tells which it was.
    return proxy_.connections()[index_].peerClosed;
}

// The lambda keeps `this` and each connection a reference to the proxy, so the proxy must stay
// where it was built.
FakeProxy::FakeProxy(Script script)
    : server_(kSocksPort, std::move(script), [this](UniqueSocket socket, std::size_t index) {
          return FakeProxyConnection(*this, std::move(socket), index);
      }) {}

FakeProxy::~FakeProxy() { stop(); }

void FakeProxy::stop() { server_.stop(); }

std::vector<FakeProxyRecord> FakeProxy::connections() const { return server_.records(); }

std::vector<std::string> FakeProxy::errors() const { return server_.errors(); }

bool FakeProxy::waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_.waitUntil(
        [&](const std::vector<FakeProxyRecord>& records) {
            std::size_t finished = 0;
            for (const FakeProxyRecord& record : records) finished += record.finished ? 1 : 0;
            return finished >= count;
        },
        timeout);
}

}  // namespace testsupport
