#include "packet_ids.h"

namespace mqtt {

std::optional<std::uint16_t> PacketIds::take() {
    std::uint16_t candidate = last_;
    for (;;) {
        candidate = candidate == 65535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
        if (!held_.test(candidate)) {
            held_.set(candidate);
            last_ = candidate;
            return candidate;
        }
        // Gave up: wrapped round to where the search began, or never issued one and
        // reached the top with everything held.
        if (candidate == last_ || (last_ == 0 && candidate == 65535)) return std::nullopt;
    }
}

void PacketIds::release(std::uint16_t id) { held_.reset(id); }

}  // namespace mqtt
