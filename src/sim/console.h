// The console: the operator types mode numbers on standard input; each accepted one becomes
// the mode of every later report and is reported at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared_mode.h"
#include "standard_streams.h"

namespace sim {

// The text without the Unicode White_Space code points at either end of its UTF-8. Bytes
// that are not valid UTF-8 are not white space.
std::string_view trimWhiteSpace(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed
// 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

enum class LineKind { Blank, NotANumber, OutOfRange, Mode };

struct ConsoleLine {
    LineKind kind = LineKind::Blank;
    std::int64_t mode = 0;  // for LineKind::Mode
};

// What one console line asks for.
ConsoleLine interpretLine(std::string_view line);

// Reads lines through a 4096-byte buffer; a longer line is read whole.
class LineReader {
public:
    explicit LineReader(platform::FileHandle input) : input_(input) {}

    // The next line with its line feed, or the last line without one; nullopt once the input
    // has ended for good (or cannot be read).
    std::optional<std::string> readLine();

private:
    platform::TextInput input_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Publishes one report with the given data type and mode, and returns once it is through.
using ModePublisher = std::function<void(std::int64_t dataType, std::int64_t mode)>;

// Writes the banner, then prompts for, reads and applies one line after another. Returns when
// the input has ended for good.
void runConsole(platform::FileHandle input, platform::FileHandle output, SharedMode& shared,
                const ModePublisher& publish);

}  // namespace sim
