// The simulator's entry: checks the command line, connects, announces the device, then hands
// over to the reporters and the console.
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "command_line.h"
#include "console.h"
#include "log.h"
#include "reports.h"
#include "schedule.h"
#include "shared_mode.h"
#include "standard_streams.h"
#include "system.h"

namespace {

void writeOut(const std::string& text) { platform::writeText(platform::standardOutput(), text); }

// A topic level may hold anything but the wildcards, which no broker accepts in a
// topic to publish on.
bool usableDeviceId(const std::string& deviceId) {
    return deviceId.find_first_of("+#") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a standard stream whose reader has gone fail and are ignored, instead of
    // ending the process.
    platform::ignoreBrokenPipe();
    platform::useOneHeapForAllThreads();
    const std::vector<std::string> arguments = platform::programArguments(argc, argv);
    if (arguments.size() < 3) {
        writeOut(
            "Usage: ./excute <broker_ip> <device_id>\n"
            "Example: ./excute 192.168.0.1 02B7E4611234\n");
        return 1;
    }
    const std::string& brokerIp = arguments[1];
    const std::string& deviceId = arguments[2];
    if (!usableDeviceId(deviceId)) {
        sim::logLine("Invalid device id '" + deviceId +
                     "': it must not hold '+' or '#', which no broker accepts in a topic");
        return 1;
    }

    const std::string brokerAddress = "tcp://" + brokerIp + ":1883";
    const std::string clientId = "go_mqtt_bed_simulator_" + std::to_string(platform::processId());
    const std::string sensorTopic = "Pelmar/Kimbral/Kimbral_RC-" + deviceId + "/sensor";
    const std::string onlineTopic = "Pelmar/Kimbral/Kimbral_RC-" + deviceId + "/online";

    // main never returns (see its end), so nothing disconnects the client: the broker sees
    // the connection end with the process.
    const std::unique_ptr<mqtt::Client> mqttClient = sim::setupMQTT(brokerAddress, clientId);

    sim::publishOnlineMessage(*mqttClient, onlineTopic);

    sim::SharedMode shared;
    const sim::Reporters reporters(*mqttClient, shared, sensorTopic, onlineTopic);
    sim::runConsole(platform::standardInput(), platform::standardOutput(), shared,
                    [&mqttClient, &sensorTopic](std::int64_t dataType, std::int64_t mode) {
                        sim::publishMessage(*mqttClient, sensorTopic, dataType, mode);
                    });

    // Standard input has ended for good; the reporters go on until the operating system ends
    // the process (no signal handler is installed, so Ctrl+C ends it at once).
    platform::waitForever();
}
