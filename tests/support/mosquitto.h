#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/process.h"

namespace testsupport {

inline constexpr std::uint16_t kMqttTlsPort = 8883;

// A TLS listener on port 8883 of the broker's address, beside the plain one on 1883.
struct TlsListener {
    // The anchors for client certificates, which the broker does not ask for.
    std::filesystem::path caFile;
    // The broker's certificate and key, asked for once the broker's address is chosen.
    std::function<IssuedCertificate(const std::string& address)> serverCertificate;
    // Clients must show a certificate of caFile's authority.
    bool requireCertificate = false;
};

// Debian's mosquitto broker on a free 127.0.0.x:1883, started with a
// generated configuration in a temporary directory. Throws
// std::runtime_error when it cannot be started.
class MosquittoBroker {
public:
    // With persistence, the broker saves its sessions and queued messages when
    // stopped and loads them again at restart. With `users` (name and password), a client
    // that gives a user name must give one of theirs with its password; clients that give
    // none are still let in. With `acl`, the text of an ACL file, clients may read and write
    // only what it grants them.
    explicit MosquittoBroker(bool persistence = false,
                             std::vector<std::pair<std::string, std::string>> users = {},
                             std::string acl = {});
    explicit MosquittoBroker(TlsListener tls);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const;  // -1 while stopped
    bool running() const { return process_ != nullptr; }

    // SIGTERM, then waits (bounded) for the broker to end; killed otherwise.
    void stop();
    // Starts the broker again on the same address and waits until it accepts
    // connections; stops it first if it is running. Throws on failure.
    void restart();

    // The broker's log (its standard error) of the current or last run.
    std::string log() const;
    // The connections the broker's log shows from `address` (any port).
    std::size_t connectionsFrom(const std::string& address) const;

private:
    MosquittoBroker(bool persistence, std::vector<std::pair<std::string, std::string>> users,
                    std::string acl, std::optional<TlsListener> tls);
    enum class StartResult { Running, AddressInUse };
    StartResult start();

    std::filesystem::path directory_;
    bool persistence_;
    bool passwords_;
    bool acl_;
    std::optional<TlsListener> tls_;
    std::string address_;
    std::unique_ptr<Process> process_;
    std::string lastLog_;
};

// Publishes one message with mosquitto_pub (payload bytes taken verbatim
// from its standard input) and waits for it to finish.
ProcessResult publishWithMosquittoPub(const std::string& address, const std::string& topic,
                                      const std::string& payload, int qos = 1);

// A mosquitto_sub child subscribed to one topic filter (wildcards allowed),
// printing each message as "topic payload\n". The constructor returns only
// once the subscription is in place: the subscriber also listens on a
// private marker topic, which is published to until the marker comes back.
// Marker lines are left out of everything it returns.
class Subscriber {
public:
    Subscriber(const std::string& brokerAddress, const std::string& topicFilter, int qos = 1);
    // A subscriber that keeps its session under `clientId` (clean session off),
    // so a broker with persistence holds its messages across restarts; it
    // reconnects by itself.
    Subscriber(const std::string& brokerAddress, const std::string& topicFilter,
               const std::string& clientId);

    // True once `count` messages have been printed (bounded wait).
    bool waitForLines(std::size_t count, std::chrono::milliseconds timeout);
    // The messages so far, each "topic payload" without its line feed.
    std::vector<std::string> lines() const;
    // Exactly the bytes printed for the messages so far.
    std::string output() const;

private:
    Subscriber(const std::string& brokerAddress, const std::string& topicFilter, int qos,
               std::vector<std::string> sessionArguments);

    std::string markerTopic_;
    std::string markerLine_;
    Process process_;
};

}  // namespace testsupport
