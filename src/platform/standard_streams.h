// The standard streams: text out to a console window or a redirected stream, text in from
// either.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utf.h"

namespace platform {

#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif

FileHandle standardInput();
FileHandle standardOutput();
FileHandle standardError();

// Writes the whole text: to a console window as Unicode, to anything else as the bytes
// unchanged (a line feed stays a line feed). False when it could not all be written.
bool writeText(FileHandle output, std::string_view text);

// Text read from a file, a pipe or a console window, as UTF-8.
class TextInput {
public:
    explicit TextInput(FileHandle input);

    struct Chunk {
        std::size_t bytes = 0;
        // The input has ended: for good, or at a console window this once (endIsOneOff()).
        bool ended = false;
    };
    // At most buffer.size() bytes; waits until there are some or the input ends.
    Chunk read(std::span<char> buffer);

    // At a console window the operator ends input with Ctrl+Z and Enter, and may type on.
    bool endIsOneOff() const { return console_; }

private:
    FileHandle input_;
    bool console_ = false;
#ifdef _WIN32
    std::string decoded_;  // console text read but not yet handed out
    std::size_t handedOut_ = 0;
    Utf16ToUtf8Stream decoder_;
#endif
};

}  // namespace platform
