// Hands a hostile console line to the trim, the integer parse and the line interpretation,
// and checks them against what they promise and against plain references.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "pad/console_line.h"

namespace {

bool isAsciiWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digit by digit, with the overflow test written out; for text that isSignedDigits accepts.
std::optional<std::int64_t> referenceInteger(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // The magnitude of the most negative value is one more than the largest value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude never passes the limit. For a positive
        // number, 922337203685477580 may take a 7, as (limit - 7) / 10 is that same number, but
        // not an 8, where the quotient is one lower. A negative number's limit is one higher and
        // admits the 8.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // The magnitude of the most negative value does not fit in an int64_t, so it can't be cast and
    // then negated like the others.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
}

bool isSignedDigits(std::string_view text) {
    // Only one sign is taken off: "+-5" fails in the loop, and a lone "-" fails as empty.
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const std::string_view trimmed = pad::trimWhiteSpace(line);
    // Compares addresses, not text: the result must be a view into the line itself, even when
    // nothing is left of it.
    check(trimmed.data() >= line.data() &&
              trimmed.data() + trimmed.size() <= line.data() + line.size(),
          "the trimmed text lies within the line");
    check(pad::trimWhiteSpace(trimmed) == trimmed, "trimming twice changes nothing more");
    check(trimmed.empty() ||
              (!isAsciiWhiteSpace(trimmed.front()) && !isAsciiWhiteSpace(trimmed.back())),
          "no ASCII white space is left at either end");

    const std::optional<std::int64_t> number = pad::parseInteger(line);
    // The line goes in untrimmed, so " 5" must be refused here. The && keeps referenceInteger from
    // seeing text that is not a sign and digits.
    check(number.has_value() == (isSignedDigits(line) && referenceInteger(line).has_value()),
          "an integer is parsed exactly from a sign and digits in range");
    check(!number || *number == referenceInteger(line), "the parsed integer has the right value");

    const pad::ConsoleLine request = pad::interpretLine(line);
    // The expected kind is worked out from the trimmed text: " 7 " is no integer for the parse
    // above, yet counts as 7 here.
    const std::optional<std::int64_t> typed = pad::parseInteger(trimmed);
    switch (request.kind) {
    case pad::LineKind::Blank:
        check(trimmed.empty(), "only a line of white space is blank");
        break;
    case pad::LineKind::NotANumber:
        check(!trimmed.empty() && !typed, "a line that is no integer is not a number");
        // Digits too large for an int64_t also belong here, not under OutOfRange, because
        // parseInteger gives no value for them.
        break;
    case pad::LineKind::OutOfRange:
        check(typed && (*typed < 0 || *typed > 45), "an integer outside 0 to 45 is out of range");
        break;
    case pad::LineKind::Mode:
        // An empty `typed` compares unequal to a mode, so this also fails when the line held no
        // integer.
        check(typed == request.mode && request.mode >= 0 && request.mode <= 45,
              "a mode is the line's integer, 0 to 45");
        break;
    }
    return 0;
}
