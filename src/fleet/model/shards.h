// Splitting a fleet into contiguous blocks, so that N processes together run each pad once.
#pragma once

#include <cstdint>

namespace fleet {

// Pads first .. first+count-1, in fleet-wide numbers.
struct PadBlock {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool contains(std::uint64_t pad) const { return pad >= first && pad - first < count; }
    bool operator==(const PadBlock&) const = default;
};

// Pads numbered first .. last, inclusive, in fleet-wide numbers.
struct PadRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// The index-th of `shards` blocks of a fleet of `pads`: pads floor(index·pads/shards) to
// floor((index+1)·pads/shards) − 1. Needs index < shards.
PadBlock shardBlock(std::uint32_t pads, std::uint32_t index, std::uint32_t shards);

}  // namespace fleet
