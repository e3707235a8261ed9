// Packet identifiers for QoS 1 publishes: issued in rising order over the client's whole
// life, wrapping after 65,535, never 0, passing over the ones still held. Which ones are
// held is known where the reports are kept, so only the last one issued is remembered here.
#pragma once

#include <cstdint>
#include <optional>

namespace mqtt {

class PacketIds {
public:
    // The next free identifier after the last one issued, `held(id)` telling which are in
    // use; none when all are held.
    template <typename Held>
    std::optional<std::uint16_t> take(const Held& held) {
        std::uint16_t candidate = last_;
        for (;;) {
            candidate = candidate == 65535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
            if (!held(candidate)) {
                last_ = candidate;
                return candidate;
            }
            // Gave up: wrapped round to where the search began, or never issued one and
            // reached the top with everything held.
            if (candidate == last_ || (last_ == 0 && candidate == 65535)) return std::nullopt;
        }
    }

private:
    std::uint16_t last_ = 0;
};

}  // namespace mqtt
