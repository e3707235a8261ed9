#include "standard_streams.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

#ifdef _WIN32
namespace {

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// A console read ends at the end of a line, so no typed line is longer than this.
constexpr DWORD kConsoleReadUnits = 1024;
constexpr char16_t kEndOfInput = u'\x1A';  // Ctrl+Z

}  // namespace

FileHandle standardInput() { return GetStdHandle(STD_INPUT_HANDLE); }
FileHandle standardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }
FileHandle standardError() { return GetStdHandle(STD_ERROR_HANDLE); }

bool writeText(FileHandle output, std::string_view text) {
    if (isConsole(output)) {
        const std::u16string wide = utf16FromUtf8(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            const auto left =
                static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 1 << 20));
            if (!WriteConsoleW(output, wide.data() + done, left, &written, nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto left = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
        if (!WriteFile(output, text.data(), left, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}

TextInput::TextInput(FileHandle input) : input_(input), console_(isConsole(input)) {}

TextInput::Chunk TextInput::read(std::span<char> buffer) {
    if (!console_) {
        DWORD got = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 30));
        // A pipe whose writer has gone reports an error; that is its end too.
        if (!ReadFile(input_, buffer.data(), size, &got, nullptr) || got == 0) {
            return {0, End::forGood};
        }
        return {got, End::none};
    }
    while (handedOut_ == decoded_.size()) {
        decoded_.clear();
        handedOut_ = 0;
        char16_t units[kConsoleReadUnits];
        DWORD got = 0;
        // A console that cannot be read any more will not be typed at again.
        if (!ReadConsoleW(input_, units, kConsoleReadUnits, &got, nullptr)) {
            return {0, End::forGood};
        }
        // Ctrl+Z at the start of a line ends input once; what follows it on the line goes.
        if (got > 0 && units[0] == kEndOfInput) return {0, End::oneOff};
        decoded_ = decoder_.feed(std::u16string_view(units, got));
    }
    const std::size_t count = std::min(buffer.size(), decoded_.size() - handedOut_);
    std::memcpy(buffer.data(), decoded_.data() + handedOut_, count);
    handedOut_ += count;
    return {count, End::none};
}
#else
FileHandle standardInput() { return STDIN_FILENO; }
FileHandle standardOutput() { return STDOUT_FILENO; }
FileHandle standardError() { return STDERR_FILENO; }

bool writeText(FileHandle output, std::string_view text) {
    // One write normally takes the whole text; the loop only finishes a short write.
    while (!text.empty()) {
        const ssize_t written = ::write(output, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

TextInput::TextInput(FileHandle input) : input_(input) {}

TextInput::Chunk TextInput::read(std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(input_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {0, End::forGood};
        return {static_cast<std::size_t>(got), End::none};
    }
}
#endif

}  // namespace platform
