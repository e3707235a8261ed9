// One open connection of a pad: it owns its socket, its transport (plain or TLS) and what is
// being written, and every operation on it holds it alive, so nothing can outlive what it
// touches whatever a drill, a deadline or a power-off does meanwhile. Opening is one sequence
// of steps here (the TCP connect, the SOCKS5 exchange on the proxy route, the transport's
// start); the pad's network condition is consulted once when dialling and once where outcomes
// are handed on.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mqtt/session.h"
#include "net/network_condition.h"
#include "net/transport.h"
#include "socks5.h"

namespace fleet {

// The SOCKS5 route: connections go to the proxy, which connects them to the broker.
struct ProxyHop {
    asio::ip::tcp::endpoint proxy;
    std::string proxyText;  // host:port as configured, for error texts
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string brokerHost;
    std::string brokerPort;
};

// Where a loop's connections go and how, the same for all of them.
struct Route {
    asio::ip::tcp::endpoint broker;  // unused on the proxy route
    std::optional<ProxyHop> proxy;
    // Local addresses the connections are bound to, pad k to the (k mod n)-th; none: the
    // system's choice.
    std::vector<asio::ip::address> sources;
    // The broker as error texts name it.
    std::string brokerText;
};

// What a connection tells whoever opened it. Nothing more comes once it is closed.
class ConnectionEvents {
public:
    virtual void opened(std::uint32_t slot, mqtt::ConnectionInfo info) = 0;
    virtual void openFailed(std::uint32_t slot, const mqtt::Error& cause) = 0;
    virtual void received(std::uint32_t slot, std::span<const std::uint8_t> bytes) = 0;
    virtual void readFailed(std::uint32_t slot, const mqtt::Error& cause) = 0;
    virtual void written(std::uint32_t slot, const std::optional<mqtt::Error>& error,
                         std::size_t count) = 0;

protected:
    ~ConnectionEvents() = default;
};

// What the connections of one loop share, all of which outlives them.
struct ConnectionShared {
    asio::io_context& context;
    const Route& route;
    TransportMaker& transports;
    ConnectionEvents& events;
    // Where every connection of the loop reads into, one at a time.
    std::span<std::uint8_t> readBuffer;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // For the pad `padNumber` in the loop's `slot`, whose network is `network` (outliving the
    // connection).
    Connection(const ConnectionShared& shared, std::uint32_t slot, std::uint32_t padNumber,
               const NetworkCondition& network);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the opening steps; `opened` or `openFailed` follows.
    void open();
    // Until it is open.
    bool opening() const { return phase_ != Phase::Open && phase_ != Phase::Closed; }
    // Writes all of `bytes`; `written` follows. One write at a time. What the transport does
    // not take at once is copied: the bytes need not outlive the call.
    void write(std::span<const std::uint8_t> bytes);
    // The network went away: the connection is reset and fails as the system would tell it,
    // its read if it is open, its connect if it is being opened.
    void cut();
    // Nothing more is told. In a stall the socket stays open, silent, until the stall is over,
    // as the peer would learn of the close no sooner.
    void close();

private:
    enum class Phase : std::uint8_t { Dialling, Proxy, Starting, Open, Closed };

    static mqtt::Time now();
    std::string endsText() const;
    // The opening steps.
    void dial();
    void connected();
    void exchangeWithProxy();
    void startTransport();
    void failOpening(const mqtt::Error& cause);
    void failConnect(const asio::error_code& code);
    void failProxy(const std::string& step, const std::string& cause);
    // Reading and writing on readiness. Who waits: the transport's start, the reads, the
    // rest of a write.
    enum Waiter : std::uint8_t { kStart = 1, kRead = 2, kSend = 4 };
    void waitFor(Readiness readiness, Waiter waiter);
    void resume(Waiter waiter);
    void onReadable(const asio::error_code& code, std::size_t got);
    void readAvailable();
    void sendMore();
    // Sends from `bytes` until all has gone, a wait or a failure; false unless all has gone.
    // `sent_` counts what went.
    bool sendFrom(std::span<const std::uint8_t> bytes);
    void finishWrite(const std::optional<mqtt::Error>& error);
    mqtt::Error transferError(const TransportFailure& failure, const char* operation) const;
    // The one place outcomes reach the pad: while the network is stalled, bytes read are lost
    // and every other outcome waits for the stall's end. `tell` is called with the events.
    template <typename Tell>
    void deliver(Tell tell, bool bytesOnly);
    template <typename Then>
    void after(mqtt::Time when, Then then);
    void closeSocket(bool reset);

    const ConnectionShared& shared_;
    const NetworkCondition& network_;
    std::uint32_t slot_;
    std::uint32_t padNumber_;
    Phase phase_ = Phase::Dialling;
    LoopSocket socket_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<mqtt::socks5::Handshake> proxyExchange_;
    // What is being written (to the proxy while opening through it, then the pad's packets)
    // and how much of it has gone.
    mqtt::packets::Bytes writing_;
    std::size_t sent_ = 0;
    std::size_t unsentFrom_ = 0;  // where `writing_` starts in the pad's write
    bool waitingToSend_ = false;
    bool reading_ = false;
    // Waiting to read is one read of the socket into `inbox_`, for all who wait: Asio registers
    // the socket anew for each wait, not for a read, and what a pad is sent between two reports
    // (an acknowledgement, a ping's answer, in a TLS record too) fits the inbox, the readiness
    // and its bytes in one call.
    std::uint8_t readWaiters_ = 0;
    std::array<std::uint8_t, 32> inbox_{};
};

}  // namespace fleet
