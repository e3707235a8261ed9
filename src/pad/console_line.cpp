#include "pad/console_line.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace pad {
namespace {

constexpr std::uint64_t kHighestMode = 45;

// The UTF-8 encodings of the code points with the Unicode White_Space property. Each begins
// with a byte that never continues another sequence, so a match at either end of a text is a
// whole code point, whatever bytes surround it.
constexpr std::string_view kWhiteSpaceCodePoints[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000 to U+200A, the typographic spaces
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// The byte length of the white-space code point that starts the text, 0 when none does.
std::size_t leadingWhiteSpace(std::string_view text) {
    for (const std::string_view space : kWhiteSpaceCodePoints) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// The byte length of the white-space code point that ends the text, 0 when none does.
std::size_t trailingWhiteSpace(std::string_view text) {
    for (const std::string_view space : kWhiteSpaceCodePoints) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    while (const std::size_t length = leadingWhiteSpace(text)) text.remove_prefix(length);
    while (const std::size_t length = trailingWhiteSpace(text)) text.remove_suffix(length);
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) {
        return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = text.starts_with('-') ? text : digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

ConsoleLine interpretLine(std::string_view line) {
    const std::string_view text = trimWhiteSpace(line);
    if (text.empty()) return {LineKind::Blank};
    const std::optional<std::int64_t> number = parseInteger(text);
    if (!number) return {LineKind::NotANumber};
    // Negative numbers turn into huge unsigned ones, so one comparison checks both ends.
    if (static_cast<std::uint64_t>(*number) > kHighestMode) return {LineKind::OutOfRange};
    return {LineKind::Mode, *number};
}

}  // namespace pad
