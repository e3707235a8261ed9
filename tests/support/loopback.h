#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/unique_fd.h"

namespace testsupport {

inline constexpr std::uint16_t kMqttPort = 1883;

// A loopback address 127.0.0.x with x picked at random from 2..254, so that
// tests running at the same time (threads or processes) rarely pick the same
// one and can all use the fixed MQTT port. 127.0.0.1 stays free for people.
std::string randomLoopbackAddress();

struct LoopbackListener {
    UniqueSocket socket;  // listening TCP socket
    std::string address;  // "127.0.0.x"
};

// Binds and listens on a random free 127.0.0.x:port, trying other addresses
// while the chosen one is taken. Throws std::runtime_error when none is found.
LoopbackListener listenOnFreeLoopback(std::uint16_t port = kMqttPort);

// Opens a blocking TCP connection to address:port. Returns an invalid socket
// when the connection is refused or not established within the timeout.
UniqueSocket connectLoopback(const std::string& address, std::uint16_t port,
                             std::chrono::milliseconds timeout);

}  // namespace testsupport
