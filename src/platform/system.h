// The process's surroundings as the simulator and the client read them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

// The operating system's id of this process.
std::uint32_t processId();

// A variable of the environment, UTF-8; nullopt when it is not set. Where the system's
// names ignore letter case (Windows), so does the lookup.
std::optional<std::string> environmentVariable(const std::string& name);

// The local time of `moment` by the system's time-zone setting.
std::tm localTime(std::time_t moment);

// Writes to a stream whose reader has gone then fail, instead of ending the process where
// the system would do so.
void ignoreBrokenPipe();

// Has every thread allocate from the C library's one heap instead of giving each thread
// that allocates an arena of its own (glibc's does, reserving 64 MiB of address space for
// each and keeping a few pages of it resident): the program's threads allocate little. To be
// called before the first thread starts.
void useOneHeapForAllThreads();

// Blocks the calling thread until the process ends.
[[noreturn]] void waitForever();

}  // namespace platform
