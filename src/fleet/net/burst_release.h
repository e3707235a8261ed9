#pragma once

#include <cstdint>

namespace fleet {

// When a loop hands the heap's free memory back to the system. The handshakes under way at once
// during a ramp or a mass reconnection allocate far more than their connections keep (a TLS
// handshake tens of KiB), and the allocator keeps what they freed: at 5,000 TLS openings a second
// a quarter of the fleet's resident memory. A second without an opening that follows a burst of
// openings ends the burst; steady churn reuses that memory and never asks for a release.
class BurstRelease {
public:
    // At least this many openings since the last release make a burst.
    static constexpr std::uint32_t kBurst = 100;

    // A connection's opening has ended, in success or failure.
    void openingEnded() {
        ++sinceRelease_;
        ++thisSecond_;
    }

    // Called at the end of every second: whether the heap is to be released now.
    bool secondEnded() {
        const bool quiet = thisSecond_ == 0;
        thisSecond_ = 0;
        if (!quiet || sinceRelease_ < kBurst) return false;
        sinceRelease_ = 0;
        return true;
    }

private:
    std::uint32_t sinceRelease_ = 0;
    std::uint32_t thisSecond_ = 0;
};

}  // namespace fleet
