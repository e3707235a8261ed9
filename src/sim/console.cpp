#include "console.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace sim {
namespace {

constexpr std::int64_t modeChangeDataType = 0;
constexpr std::uint64_t highestMode = 45;

constexpr std::string_view banner =
    "MQTT Bed Sensor Simulator Started.\n"
    "Enter 0, 1, 2, 3, or 4 to change mode and send a dataType=0 message.\n"
    "Press Ctrl+C to exit.\n";
constexpr std::string_view prompt = "> ";
constexpr std::string_view invalidInput = "Invalid input. Please enter a number between 0 and 4.\n";
constexpr std::string_view invalidMode = "Invalid mode. Please enter a number between 0 and 4.\n";

// The UTF-8 encodings of the code points with the Unicode White_Space property. Each begins
// with a byte that never continues another sequence, so a match at either end of a text is a
// whole code point, whatever bytes surround it.
constexpr std::string_view whiteSpaceCodePoints[] = {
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
    for (const std::string_view space : whiteSpaceCodePoints) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// The byte length of the white-space code point that ends the text, 0 when none does.
std::size_t trailingWhiteSpace(std::string_view text) {
    for (const std::string_view space : whiteSpaceCodePoints) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// One write per message: the prompt shows at once and no message is split. A failed write
// to the console is ignored.
void writeMessage(platform::FileHandle output, std::string_view text) {
    platform::writeText(output, text);
}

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
    if (static_cast<std::uint64_t>(*number) > highestMode) return {LineKind::OutOfRange};
    return {LineKind::Mode, *number};
}

std::optional<std::string> LineReader::readLine() {
    std::string line;
    for (;;) {
        const char* first = buffer_.data() + begin_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        if (feed != last) {
            line.append(first, feed + 1);
            begin_ += static_cast<std::size_t>(feed + 1 - first);
            return line;
        }
        line.append(first, last);
        begin_ = 0;
        end_ = 0;
        const auto got = input_.read(buffer_);
        if (got.ended) {
            // A last line without a line feed is still a line. An end the operator typed at
            // a console window ends nothing: an empty line brings the prompt back.
            if (line.empty() && !input_.endIsOneOff()) return std::nullopt;
            return line;
        }
        end_ = got.bytes;
    }
}

void runConsole(platform::FileHandle input, platform::FileHandle output, SharedMode& shared,
                const ModePublisher& publish) {
    LineReader reader(input);
    writeMessage(output, banner);
    for (;;) {
        writeMessage(output, prompt);
        const std::optional<std::string> line = reader.readLine();
        if (!line) return;
        const ConsoleLine request = interpretLine(*line);
        switch (request.kind) {
        case LineKind::Blank:
            break;
        case LineKind::NotANumber:
            writeMessage(output, invalidInput);
            break;
        case LineKind::OutOfRange:
            writeMessage(output, invalidMode);
            break;
        case LineKind::Mode: {
            storeCurrentMode(shared, request.mode);
            std::string switched = "Switched to Mode: ";
            switched.append(std::to_string(request.mode)).push_back('\n');
            writeMessage(output, switched);
            publish(modeChangeDataType, request.mode);
            break;
        }
        }
    }
}

}  // namespace sim
