// What a program running many connections needs of the system beyond the rest of this layer
// (POSIX only).
#pragma once

#include <cstdint>

namespace platform {

struct DescriptorLimit {
    std::uint64_t soft = 0;  // what the process may open now
    std::uint64_t hard = 0;  // what it may raise the soft limit to
};

// Raises the soft limit on open descriptors to the hard limit (to `wanted` where the hard
// limit is infinite), never lowering it; the limits afterwards.
DescriptorLimit raiseDescriptorLimit(std::uint64_t wanted);

// What the process uses of the system, under the meanings of Prometheus' process metrics.
// Linux only: read from /proc. A figure that cannot be read is 0.
struct ProcessUsage {
    double cpuSeconds = 0;  // user and system, every thread's, the ended ones' too
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openDescriptors = 0;
    std::uint64_t maxDescriptors = 0;  // the soft limit
    double startTimeSeconds = 0;       // since the Unix epoch
};

ProcessUsage processUsage();

// Hands the heap's free pages back to the system: the allocator keeps what a burst of
// allocations has freed as its own, in the process's resident memory (glibc only; elsewhere
// nothing is done).
void releaseFreeHeap();

// Names the calling thread as ps, top and /proc show it: at most 15 bytes are kept.
void nameThisThread(const char* name);

// Whether standard error is a terminal, where a status line can be redrawn in place.
bool standardErrorIsTerminal();

}  // namespace platform
