// The memory of idle connected sessions as a fleet holds them, sharing one configuration and
// one room: sizeof(Session) and the heap each one holds once it has connected, published and
// been acknowledged. Counts every allocation of the process.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "mqtt/session.h"

using benchsupport::liveBytes;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    using mqtt::Time;
    std::vector<mqtt::Session> sessions;
    sessions.reserve(static_cast<std::size_t>(count));
    const std::size_t before = liveBytes();
    // A fleet pad's client id, kept in place by its holder as a pad keeps it: a prefix and
    // twelve hex digits.
    std::vector<std::array<char, 35>> ids(static_cast<std::size_t>(count));
    const Time now{0};
    const mqtt::SessionConfig config;
    mqtt::SessionRoom room;
    std::vector<mqtt::Action> taken;
    for (int k = 0; k < count; ++k) {
        auto& id = ids[static_cast<std::size_t>(k)];
        std::snprintf(id.data(), id.size(), "go_mqtt_bed_simulator_%012X", k);
        auto& session = sessions.emplace_back(config, id.data(), &room);
        session.connect(now, 1);
        session.opened(now, {"127.0.0.1:40000", "127.0.0.1:1883"});
        session.writeDone(now, std::nullopt);
        const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        session.received(now, connack);
        session.publish(now, 2, "Pelmar/Kimbral/Kimbral_RC-02B7E4610000/online",
                        std::string(107, 'x'));
        session.writeDone(now, std::nullopt);
        const std::uint8_t puback[] = {0x40, 0x02, 0x00, 0x01};
        session.received(now, puback);
        session.takeActions(taken);
        if (session.state() != mqtt::State::Connected || session.storedReports() != 0) {
            std::fprintf(stderr, "session %d did not settle\n", k);
            return 1;
        }
    }
    // The vector's storage for the sessions themselves was reserved before `before`, the ids'
    // after it, so that they count as the sessions' heap; the room's and the list's memory is
    // shared by all.
    const double heapPerSession = static_cast<double>(liveBytes() - before) / count;
    std::printf("sessions %d\n", count);
    std::printf("sizeof_session %zu\n", sizeof(mqtt::Session));
    std::printf("heap_per_idle_session %.1f\n", heapPerSession);
    std::printf("total_per_idle_session %.1f\n", heapPerSession + sizeof(mqtt::Session));
    return 0;
}
