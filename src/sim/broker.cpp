/*
 * Builds the simulator's MQTT client and prints what the broker sends to it. The print handler is
 * part of the options the client is created from, so it is in place before the connect. The
 * connect is waited for here without a time limit.
 */
#include "broker.h"

#include "log.h"
#include "standard_streams.h"

namespace sim {

mqtt::Options brokerOptions(const std::string& brokerAddress, const std::string& clientId) {
    mqtt::Options options;
    options.setBroker(brokerAddress);
    options.clientId = clientId;
    options.keepAlive = std::chrono::seconds(60);
    options.pingTimeout = std::chrono::seconds(1);
    options.defaultHandler = printReceivedMessage;
    return options;
}

std::unique_ptr<mqtt::Client> setupMQTT(const std::string& brokerAddress,
                                        const std::string& clientId) {
    auto client = std::make_unique<mqtt::Client>(brokerOptions(brokerAddress, clientId));
    auto token = client->connect();
    token->wait();
    // logFatal ends the process, so a caller never gets an unconnected client and needs no check
    // of its own.
    if (auto error = token->error()) logFatal("Failed to connect to MQTT broker: " + *error);
    logLine("Connected to MQTT broker: " + mqtt::displayAddress(brokerAddress));
    return client;
}

void printReceivedMessage(const mqtt::Message& message) {
    const std::string line =
        "Received message: " + message.payload + " from topic: " + message.topic + "\n";
    // One write, so the line never splits; a failed write to the console is ignored.
    platform::writeText(platform::standardOutput(), line);
}

}  // namespace sim
