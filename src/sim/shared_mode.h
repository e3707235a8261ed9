// The simulation mode, written by the console and read by both reporters.
#pragma once

#include <cstdint>
#include <mutex>

namespace sim {

struct SharedMode {
    std::mutex mu;
    std::int64_t currentMode = 0;  // guarded by mu; never held during a publish
};

inline std::int64_t copyCurrentMode(SharedMode& shared) {
    const std::lock_guard<std::mutex> lock(shared.mu);
    return shared.currentMode;
}

inline void storeCurrentMode(SharedMode& shared, std::int64_t mode) {
    const std::lock_guard<std::mutex> lock(shared.mu);
    shared.currentMode = mode;
}

}  // namespace sim
