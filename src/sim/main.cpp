// The simulator's entry: checks the command line, connects, announces the device.
#include <unistd.h>

#include <string>

#include "broker.h"
#include "log.h"
#include "reports.h"

namespace {

std::unique_ptr<mqtt::Client> mqttClient;

void writeOut(const std::string& text) {
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// A topic level may hold anything but the wildcards, which no broker accepts in a
// topic to publish on.
bool usableDeviceId(const std::string& deviceId) {
    return deviceId.find_first_of("+#") == std::string::npos;
}

// Disconnects the client when the main routine is left.
struct DisconnectOnExit {
    ~DisconnectOnExit() {
        if (mqttClient) mqttClient->disconnect(std::chrono::milliseconds(250));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        writeOut("Usage: ./excute <broker_ip> <device_id>\n"
                 "Example: ./excute 192.168.0.1 02B7E4611234\n");
        return 1;
    }
    const std::string brokerIp = argv[1];
    const std::string deviceId = argv[2];
    if (!usableDeviceId(deviceId)) {
        sim::logLine("Invalid device id '" + deviceId +
                     "': it must not hold '+' or '#', which no broker accepts in a topic");
        return 1;
    }

    const std::string brokerAddress = "tcp://" + brokerIp + ":1883";
    const std::string clientId = "go_mqtt_bed_simulator_" + std::to_string(::getpid());
    const std::string sensorTopic = "Pelmar/Kimbral/Kimbral_RC-" + deviceId + "/sensor";
    const std::string onlineTopic = "Pelmar/Kimbral/Kimbral_RC-" + deviceId + "/online";

    mqttClient = sim::setupMQTT(brokerAddress, clientId);
    DisconnectOnExit disconnectOnExit;

    sim::publishOnlineMessage(*mqttClient, onlineTopic);

    // The process keeps its connection until the operating system ends it.
    for (;;) ::pause();
}
