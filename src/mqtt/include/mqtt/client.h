// MQTT 3.1.1 client with fallback to MQTT 3.1: QoS 1 publishing, keep-alive and
// completion handles. One background I/O thread per client does all network work.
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

namespace mqtt {

using Duration = std::chrono::microseconds;

// A message the broker sent to this client.
struct Message {
    std::string topic;
    std::string payload;  // bytes, unchanged
    std::uint8_t qos = 0;
    bool dup = false;
    bool retained = false;
};

using MessageHandler = std::function<void(const Message&)>;

// One series of waits between reconnection steps. Each use doubles the last wait, up to
// `cap`; a use that comes more than the last wait plus twice `processTime` after the
// previous one starts the series over.
struct BackoffSettings {
    Duration firstDelay;
    Duration cap;
    Duration processTime;
    bool firstUseWaits;  // whether the first use of a fresh series waits `firstDelay` or not at all
};

struct Options {
    // The broker as a URI such as "tcp://host:1883"; set through setBroker, which leaves
    // the list empty when the text is no URI.
    std::optional<std::string> broker;
    std::string clientId;
    bool cleanSession = true;
    Duration keepAlive = std::chrono::seconds(60);
    // How often the keep-alive looks at the connection; a keep-alive of 10 s or less is
    // looked at four times per interval instead.
    Duration checkInterval = std::chrono::seconds(5);
    Duration pingTimeout = std::chrono::seconds(1);
    // Bounds one stage of a connection try, from the start of opening to the CONNACK.
    Duration connectTimeout = std::chrono::seconds(30);
    // Bounds opening the TCP connection, name lookup included.
    Duration dialTimeout = std::chrono::seconds(30);
    // The proxy route, which the environment variable all_proxy switches on: bounds on the
    // TCP connection to the SOCKS5 proxy, on the SOCKS5 exchange, and on a direct connection
    // that the bypass list or an unusable proxy address chooses instead.
    Duration proxyDialTimeout = std::chrono::seconds(30);
    Duration proxyHandshakeTimeout = std::chrono::seconds(30);
    Duration bypassDialTimeout = std::chrono::seconds(30);
    // How long a publish may wait for the connection to take it for writing.
    Duration handOverLimit = std::chrono::seconds(30);
    // The wait before the first try of each reconnection.
    BackoffSettings lossBackoff{std::chrono::seconds(1), std::chrono::seconds(600),
                                std::chrono::seconds(3), false};
    // The wait after each failed reconnection try.
    BackoffSettings attemptBackoff{std::chrono::seconds(1), std::chrono::seconds(600),
                                   std::chrono::seconds(30), true};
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
    TokenPtr connect();
    // Publishes `payload` on `topic` at QoS 1, not retained; the token completes on the
    // broker's acknowledgement.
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
