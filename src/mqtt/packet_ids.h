// Packet identifiers for QoS 1 publishes: issued in rising order over the client's whole
// life, wrapping after 65,535, never 0, passing over the ones still held.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

namespace mqtt {

class PacketIds {
public:
    // The next free identifier after the last one issued; none when all are held.
    std::optional<std::uint16_t> take();
    void release(std::uint16_t id);
    bool held(std::uint16_t id) const { return held_.test(id); }

private:
    std::uint16_t last_ = 0;
    std::bitset<65536> held_;
};

}  // namespace mqtt
