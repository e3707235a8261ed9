// The reporters' grid rule, which excute's reporter threads and the fleet's pads share.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pad {

// Ticks fall on the grid start + k·period (k = 1, 2, ...). After tick `handled`, at `elapsed`
// since the start, the tick to handle next is the coming grid point while none has passed;
// otherwise the latest grid point passed, due at once, and the ones before it are dropped.
template <typename Duration>
std::int64_t nextTickIndex(std::int64_t handled, Duration elapsed, Duration period) {
    const auto latestPassed = static_cast<std::int64_t>(elapsed / period);
    return std::max(handled + 1, latestPassed);
}

}  // namespace pad
