#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <utility>

#include "net.h"
#include "standard_streams.h"

namespace testsupport {

// Owns one handle of the kind `Traits` describes and closes it when dropped.
template <class Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, Traits::invalid())) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, Traits::invalid()));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != Traits::invalid(); }
    void reset(Handle handle = Traits::invalid()) {
        if (valid()) Traits::close(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = Traits::invalid();
};

#ifdef _WIN32
// Sockets and files are handles of different kinds, each with its own way to close.
struct SocketTraits {
    using Handle = platform::Socket;
    static Handle invalid() { return platform::kInvalidSocket; }
    static void close(Handle socket) { platform::closeSocket(socket); }
};
struct FileTraits {
    using Handle = platform::FileHandle;
    static Handle invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Handle file) { CloseHandle(file); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;
using UniqueFile = UniqueHandle<FileTraits>;
#else
// Sockets, pipes and files are all descriptors.
struct DescriptorTraits {
    using Handle = int;
    static Handle invalid() { return -1; }
    static void close(Handle fd) { ::close(fd); }
};
using UniqueFd = UniqueHandle<DescriptorTraits>;
using UniqueSocket = UniqueFd;
using UniqueFile = UniqueFd;
#endif

}  // namespace testsupport
