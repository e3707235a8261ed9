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

#include "pad/console_line.h"
#include "shared_mode.h"
#include "standard_streams.h"

namespace sim {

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
