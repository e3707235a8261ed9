// The memory of idle connected sessions: sizeof(Session) and the heap each one holds once it
// has connected, published and been acknowledged. Counts every allocation of the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mqtt/session.h"

namespace {

std::atomic<std::size_t> liveBytes{0};

// Each block carries its size in front, so that delete can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    liveBytes += size;
    return block + kHeader;
}

void release(void* pointer) noexcept {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    liveBytes -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    using mqtt::Time;
    std::vector<mqtt::Session> sessions;
    sessions.reserve(static_cast<std::size_t>(count));
    const std::size_t before = liveBytes;
    const Time now{0};
    for (int k = 0; k < count; ++k) {
        mqtt::SessionConfig config;
        // A fleet pad's client id: a prefix and twelve hex digits.
        char id[64];
        std::snprintf(id, sizeof id, "go_mqtt_bed_simulator_%012X", k);
        config.clientId = id;
        auto& session = sessions.emplace_back(std::move(config));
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
        session.takeActions();
        if (session.state() != mqtt::State::Connected || session.storedReports() != 0) {
            std::fprintf(stderr, "session %d did not settle\n", k);
            return 1;
        }
    }
    // The vector's storage for the sessions themselves was reserved before `before`.
    const double heapPerSession = static_cast<double>(liveBytes - before) / count;
    std::printf("sessions %d\n", count);
    std::printf("sizeof_session %zu\n", sizeof(mqtt::Session));
    std::printf("heap_per_idle_session %.1f\n", heapPerSession);
    std::printf("total_per_idle_session %.1f\n", heapPerSession + sizeof(mqtt::Session));
    return 0;
}
