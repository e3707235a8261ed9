// Pipes and the null device for code that reads and writes platform::FileHandle.
#pragma once

#include <string>
#include <vector>

#include "standard_streams.h"
#include "support/unique_fd.h"

namespace testsupport {

struct PipeEnds {
    UniqueFile readEnd;
    UniqueFile writeEnd;
};

// An anonymous pipe, not inherited by child processes. Throws std::system_error.
PipeEnds makePipe();

// A channel whose reads give back each write whole and apart from the others: a
// SOCK_SEQPACKET socket pair on POSIX, a named pipe in message mode on Windows. Throws
// std::system_error.
PipeEnds makeMessageChannel();
// What was written to the channel so far, one entry per write, without waiting for more.
std::vector<std::string> takeMessages(platform::FileHandle readEnd);

// The null device, for reading; invalid when it cannot be opened.
UniqueFile openNullDevice();

}  // namespace testsupport
