#include "model/shards.h"

namespace fleet {

PadBlock shardBlock(std::uint32_t pads, std::uint32_t index, std::uint32_t shards) {
    // Both products fit in 64 bits for any 32-bit operands.
    const auto begin = static_cast<std::uint64_t>(index) * pads / shards;
    const auto end = (static_cast<std::uint64_t>(index) + 1) * pads / shards;
    return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
}

}  // namespace fleet
