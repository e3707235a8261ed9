// Publishes `count` QoS 1 reports through the client library and waits for every
// acknowledgement, keeping at most `window` reports unacknowledged, the way mosquitto_pub -l
// does with its in-flight limit (-M, 20 by default). The window can be at most 65535, the
// packet identifiers MQTT has; the client fails a publish beyond them. The whole process is
// timed from outside, as mosquitto_pub is.
// Usage: throughput <broker_ip> <count> <window> <payload>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt/client.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <broker_ip> <count> <window> <payload>\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    const auto count = std::strtoul(argv[2], nullptr, 10);
    const auto window = std::strtoul(argv[3], nullptr, 10);
    const std::string payload = argv[4];
    if (count == 0 || window == 0) {
        std::fprintf(stderr, "count and window must be positive\n");
        return 2;
    }

    mqtt::Options options;
    options.setBroker("tcp://" + address + ":1883");
    options.clientId = "bench-throughput";
    mqtt::Client client(options);
    auto connected = client.connect();
    connected->wait();
    if (auto error = connected->error()) {
        std::fprintf(stderr, "connect: %s\n", error->c_str());
        return 1;
    }

    // Tokens in a ring of `window` slots: a slot is waited for before it is reused.
    std::vector<mqtt::TokenPtr> ring(std::min(window, count));
    unsigned long failures = 0;
    const auto settle = [&failures](mqtt::TokenPtr& token) {
        if (!token) return;
        token->wait();
        if (const auto error = token->error(); error && failures++ == 0) {
            std::fprintf(stderr, "first failure: %s\n", error->c_str());
        }
        token.reset();
    };
    for (unsigned long n = 0; n < count; ++n) {
        auto& slot = ring[n % ring.size()];
        settle(slot);
        slot = client.publish("bench/throughput", payload);
    }
    for (auto& token : ring) settle(token);
    client.disconnect(std::chrono::milliseconds(1000));
    if (failures != 0) {
        std::fprintf(stderr, "%lu publishes failed\n", failures);
        return 1;
    }
    return 0;
}
