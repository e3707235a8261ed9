/*
 * Makes pipes, message channels and null-device handles, and drains a channel without blocking,
 * once for Windows and once for POSIX. A pipe or channel that cannot be made throws with the
 * system's error code, while a null device that cannot be opened is left to the caller to check.
 */
#include "support/pipes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <system_error>

#include "system.h"

namespace testsupport {
namespace {

// On POSIX a message has to fit this buffer, since one recv takes one message and drops the
// excess; on Windows longer ones are put together from parts.
constexpr std::size_t kMessageBuffer = 4096;

}  // namespace

#ifdef _WIN32
namespace {

// Must directly follow the failed call, as another API call in between may replace the last error.
[[noreturn]] void throwLastError(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

PipeEnds makePipe() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) throwLastError("CreatePipe");
    return {UniqueFile(readEnd), UniqueFile(writeEnd)};
}

// Anonymous pipes know no messages, so the channel is a named pipe of a name of its own.
PipeEnds makeMessageChannel() {
    static std::atomic<unsigned> counter{0};
    const std::string name = "\\\\.\\pipe\\excute-test-" + std::to_string(platform::processId()) +
                             "-" + std::to_string(counter++);
    // With the first-instance flag, creation fails if the name already exists, so this call never
    // joins a pipe made elsewhere.
    UniqueFile readEnd(CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        1 << 16, 0, nullptr));
    if (!readEnd.valid()) throwLastError("CreateNamedPipe");
    // The client end can be opened as soon as the pipe exists; no ConnectNamedPipe is needed
    // first.
    UniqueFile writeEnd(
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!writeEnd.valid()) throwLastError("CreateFile of a named pipe");
    return {std::move(readEnd), std::move(writeEnd)};
}

std::vector<std::string> takeMessages(platform::FileHandle readEnd) {
    std::vector<std::string> messages;
    DWORD available = 0;
    // Peeking comes first because ReadFile would wait on an empty pipe.
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        // A message longer than the buffer comes in parts, each read but the last failing with
        // ERROR_MORE_DATA.
        std::string message;
        for (;;) {
            char buffer[kMessageBuffer];
            DWORD got = 0;
            const BOOL whole = ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr);
            // A read that fails with ERROR_MORE_DATA has still filled the buffer, so its bytes
            // count: 5000 bytes come as 4096 and 904.
            message.append(buffer, got);
            if (whole) break;
            if (GetLastError() != ERROR_MORE_DATA) throwLastError("ReadFile");
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

UniqueFile openNullDevice() {
    return UniqueFile(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}
#else
PipeEnds makePipe() {
    int ends[2];
    // Setting the flag in pipe2 itself leaves no moment in which another thread could start a
    // child that inherits the ends.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {UniqueFile(ends[0]), UniqueFile(ends[1])};
}

PipeEnds makeMessageChannel() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    return {UniqueFile(ends[0]), UniqueFile(ends[1])};
}

std::vector<std::string> takeMessages(platform::FileHandle readEnd) {
    std::vector<std::string> messages;
    char buffer[kMessageBuffer];
    ssize_t got;
    // MSG_DONTWAIT affects this call alone, not the socket. An empty channel gives -1 and a closed
    // write end 0; both end the loop.
    while ((got = ::recv(readEnd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return messages;
}

UniqueFile openNullDevice() { return UniqueFile(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
#endif

}  // namespace testsupport
