#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.h"
#include "support/unique_fd.h"

namespace testsupport {

// The port the SOCKS5 test peers listen on.
inline constexpr std::uint16_t kSocksPort = 1080;

using ByteString = std::vector<std::uint8_t>;

class FakeProxy;

// One accepted connection, handed to the script on the proxy's thread.
// Every wait ends early (as a timeout would) when the proxy is stopping.
class FakeProxyConnection {
public:
    // Exactly `count` bytes, recorded; nullopt on timeout or when the peer
    // closes first.
    std::optional<ByteString> read(std::size_t count, std::chrono::milliseconds timeout);
    // Whole client messages, framed by their own length fields.
    std::optional<ByteString> readGreeting(std::chrono::milliseconds timeout);
    std::optional<ByteString> readAuthentication(std::chrono::milliseconds timeout);
    std::optional<ByteString> readConnect(std::chrono::milliseconds timeout);

    bool send(const ByteString& bytes);  // false when it cannot be written
    void close();
    // True once the peer has closed; bytes arriving meanwhile are recorded.
    bool waitForClose(std::chrono::milliseconds timeout);

private:
    friend class FakeProxy;
    FakeProxyConnection(FakeProxy& proxy, UniqueSocket socket, std::size_t index);
    // Reads `count` more bytes onto `into`.
    bool readMore(ByteString& into, std::size_t count,
                  std::chrono::steady_clock::time_point deadline);

    FakeProxy& proxy_;
    UniqueSocket socket_;
    std::size_t index_;
};

// What the proxy saw on one connection.
struct FakeProxyRecord {
    ByteString received;      // every byte the script read, in order
    bool peerClosed = false;  // the client closed the connection
    bool finished = false;    // the script has ended and the socket is closed
};

// A scripted SOCKS5 server for the failures a real one will not produce on
// demand. It listens on a free 127.0.0.x:1080 and, on its own thread,
// accepts one connection after another and runs the script on each, then
// closes it. Exceptions thrown by the script are recorded, not propagated.
class FakeProxy {
public:
    using Script = std::function<void(FakeProxyConnection&)>;

    explicit FakeProxy(Script script);
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;
    ~FakeProxy();

    const std::string& address() const { return server_.address(); }

    // Closes the listener, ends a running script's waits and joins the
    // thread. Idempotent.
    void stop();

    std::vector<FakeProxyRecord> connections() const;
    std::vector<std::string> errors() const;
    // Waits (bounded) until `count` scripts have finished.
    bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    friend class FakeProxyConnection;
    ScriptedServer<FakeProxyConnection, FakeProxyRecord> server_;
};

}  // namespace testsupport
