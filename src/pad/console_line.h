// What one console line asks for: the mode parse that excute's console and the fleet's
// steering share. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pad {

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

}  // namespace pad
