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

    enum class End {
        none,     // bytes were read
        oneOff,   // Ctrl+Z and Enter at a console window: the operator may type on
        forGood,  // the end of a file or pipe, or input that can no longer be read
    };
    struct Chunk {
        std::size_t bytes = 0;
        End end = End::none;
    };
    // At most buffer.size() bytes; waits until there are some or the input ends.
    Chunk read(std::span<char> buffer);

private:
    FileHandle input_;
#ifdef _WIN32
    bool console_ = false;
    std::string decoded_;  // console text read but not yet handed out
    std::size_t handedOut_ = 0;
    Utf16ToUtf8Stream decoder_;
#endif
};

}  // namespace platform
