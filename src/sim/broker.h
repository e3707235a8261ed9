// The simulator's one broker connection.
#pragma once

#include <memory>
#include <string>

#include "mqtt/client.h"

namespace sim {

// Client settings for the simulator, before the connect.
mqtt::Options brokerOptions(const std::string& brokerAddress, const std::string& clientId);

// Creates the client, connects it and returns it connected; on failure logs the
// connect-failure line and ends the process with exit status 1.
std::unique_ptr<mqtt::Client> setupMQTT(const std::string& brokerAddress,
                                        const std::string& clientId);

// Prints a message the broker sent: "Received message: <payload> from topic: <topic>".
void printReceivedMessage(const mqtt::Message& message);

}  // namespace sim
