/*
 * Converts device ids between number and text, and checks that a run of them stays within twelve
 * digits.
 */
#include "model/device_ids.h"

namespace fleet {

std::optional<std::uint64_t> parseDeviceId(std::string_view text) {
    if (text.size() != 12) return std::nullopt;
    std::uint64_t id = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Twelve digits of four bits fill 48 bits, so nothing is shifted out.
        id = id << 4 | digit;
    }
    return id;
}

std::string deviceIdText(std::uint64_t id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(12, '0');
    // Filled from the last digit backwards: 255 gives 0000000000FF. Bits above the 48th are
    // dropped.
    for (auto at = text.rbegin(); at != text.rend(); ++at) {
        *at = kDigits[id & 0xF];
        id >>= 4;
    }
    return text;
}

bool idsFit(std::uint64_t first, std::uint64_t count) {
    // Comparing count - 1 with the room left avoids first + count, which could wrap.
    return count == 0 || (first <= kLargestDeviceId && count - 1 <= kLargestDeviceId - first);
}

}  // namespace fleet
