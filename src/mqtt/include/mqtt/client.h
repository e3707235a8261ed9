// MQTT 3.1.1 client with fallback to MQTT 3.1: QoS 1 publishing, keep-alive and
// completion handles. One background I/O thread per client does all network work; it drives
// the sans-I/O session of mqtt/session.h, which programs with an event loop of their own can
// drive directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/types.h"

namespace mqtt {

using MessageHandler = std::function<void(const Message&)>;

struct Options {
    // The broker as a URI such as "tcp://host:1883"; set through setBroker, which leaves
    // the list empty when the text is no URI.
    std::optional<std::string> broker;
    std::string clientId;
    bool cleanSession = true;
    // Zero turns keep-alive off; at most 65,535 s.
    Duration keepAlive = defaults::kKeepAlive;
    // How often the keep-alive looks at the connection; a keep-alive of 10 s or less is
    // looked at four times per interval instead.
    Duration checkInterval = defaults::kCheckInterval;
    Duration pingTimeout = defaults::kPingTimeout;
    // Bounds one stage of a connection try, from the start of opening to the CONNACK.
    Duration connectTimeout = defaults::kConnectTimeout;
    // Bounds opening the TCP connection, name lookup included.
    Duration dialTimeout = defaults::kDialTimeout;
    // The proxy route, which the environment variable all_proxy switches on: bounds on the
    // TCP connection to the SOCKS5 proxy, on the SOCKS5 exchange, and on a direct connection
    // that the bypass list or an unusable proxy address chooses instead.
    Duration proxyDialTimeout = defaults::kProxyDialTimeout;
    Duration proxyHandshakeTimeout = defaults::kProxyHandshakeTimeout;
    Duration bypassDialTimeout = defaults::kBypassDialTimeout;
    // How long a publish may wait for the connection to take it for writing.
    Duration handOverLimit = defaults::kHandOverLimit;
    // The wait before the first try of each reconnection.
    BackoffSettings lossBackoff = defaults::kLossBackoff;
    // The wait after each failed reconnection try.
    BackoffSettings attemptBackoff = defaults::kAttemptBackoff;
    // A broker packet larger than this is a loss of the connection.
    std::size_t maxIncomingPacket = defaults::kMaxIncomingPacket;
    // Called with each message the broker sends, one at a time in arrival order, on a
    // delivery thread of the client's (started with the first message), so a slow handler
    // holds up later messages but never the connection. The message is acknowledged once the
    // handler returns. The handler may publish and wait; it must not destroy the client,
    // which aborts the process with a message saying so.
    MessageHandler defaultHandler;

    void setBroker(std::string_view uri);
};

// The completion of a connect, publish or disconnect. Once done it stays done.
class Token {
public:
    // Blocks without a time limit until the operation is done; always returns true.
    bool wait();
    // Blocks at most `limit`; true when the operation is done.
    bool waitFor(Duration limit);
    bool done() const;
    // The error text of a finished operation; none on success or while pending.
    std::optional<std::string> error() const;

    // Completes the token; later calls are ignored.
    void complete(std::optional<std::string> error);

private:
    mutable std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
    std::optional<std::string> error_;
};

using TokenPtr = std::shared_ptr<Token>;

class Client {
public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the connection in the background; the token completes once connected or failed.
    // Options that cannot work, or a broker address with a scheme other than tcp or mqtt,
    // fail it at once.
    TokenPtr connect();
    // Publishes `payload` on `topic` at QoS 1, not retained. While connected the token
    // completes on the broker's acknowledgement, or with an error when the report was not
    // taken for writing within the hand-over limit or its write failed; such a report stays
    // stored and is still sent, with DUP set, after the next reconnection. A report stored
    // across a loss completes, without error, when the writer takes its re-send, before the
    // broker acknowledges it.
    TokenPtr publish(std::string topic, std::string payload);
    // Sends DISCONNECT when it can within `quiesce` and closes the connection. Waits at most
    // `quiesce` for that; the rest goes on in the background.
    void disconnect(std::chrono::milliseconds quiesce);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The broker URI fit for display: a password it carries is masked.
std::string displayAddress(std::string_view uri);

}  // namespace mqtt
