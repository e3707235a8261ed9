// Device ids of a fleet: twelve upper-case hexadecimal digits, pad k having the first id
// plus k.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

inline constexpr std::uint64_t kLargestDeviceId = 0xFFFF'FFFF'FFFF;

// Exactly twelve hexadecimal digits, either case.
std::optional<std::uint64_t> parseDeviceId(std::string_view text);
// Twelve upper-case hexadecimal digits, with leading zeros.
std::string deviceIdText(std::uint64_t id);
// Whether pads 0 to count-1 from `first` all have an id of twelve digits.
bool idsFit(std::uint64_t first, std::uint64_t count);

}  // namespace fleet
