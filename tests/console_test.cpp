// The console: trimming, number parsing, the meaning of a line, the line reader, and the loop
// driven in-process over pipes.
#include "console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standard_streams.h"
#include "support/pipes.h"
#include "support/unique_fd.h"

namespace {

using pad::LineKind;
using testsupport::UniqueFile;

// Every code point with the Unicode White_Space property, in UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Written once, as a single write, before the first prompt. The loop tests compare it as one whole
// entry, so changing a character or splitting the text over two writes breaks them.
const std::string kBanner =
    "MQTT Bed Sensor Simulator Started.\n"
    "Enter 0, 1, 2, 3, or 4 to change mode and send a dataType=0 message.\n"
    "Press Ctrl+C to exit.\n";
// The answer to a line that has content but does not parse as a signed 64-bit decimal, such as
// "abc" or "1 2". A blank line gets no answer, only the next prompt.
const std::string kInvalidInput = "Invalid input. Please enter a number between 0 and 4.\n";
// The answer to a line that does parse but whose number is not accepted as a mode, such as 46 or
// -1.
const std::string kInvalidMode = "Invalid mode. Please enter a number between 0 and 4.\n";

// Builds the very long inputs below; a count of 0 gives an empty string.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.append(piece);
    return text;
}

// The text fit for a failure message: bytes outside printable ASCII escaped, long texts cut.
std::string printable(const std::string& text) {
    std::string shown;
    // The cut is by bytes and may fall inside a UTF-8 sequence, which does no harm because each
    // byte of such a sequence is escaped separately.
    for (const char c : text.substr(0, 40)) {
        // Where char is signed, 0xC2 would be negative and widen to 0xFFFFFFC2 when passed to %X,
        // so it goes through unsigned char first.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(c);
        } else {
            // An escape takes four characters, such as \xC2, plus the terminating null.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown.append(escaped);
        }
    }
    // Gives the full size, not the size shown: 10001 bytes print as the first 40 followed by "...
    // (10001 bytes)".
    if (text.size() > 40) shown.append("... (" + std::to_string(text.size()) + " bytes)");
    return shown;
}

TEST(ConsoleTrim, RemovesWhiteSpaceCodePointsAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    std::vector<Case> cases = {
        {"", ""},
        {" \t\r\n", ""},
        {"\u3000\u00A0\u2028", ""},
        {"\uFEFF2", "\uFEFF2"},  // a byte-order mark is no white space
        {"2\u200B", "2\u200B"},  // nor is a zero width space
        {"2\u180E", "2\u180E"},  // nor, since Unicode 6.3, U+180E
        {"\x85"
         "2\xA0",
         "\x85"
         "2\xA0"},                       // lone continuation bytes
        {"\xC2 2 \xC2", "\xC2 2 \xC2"},  // a truncated sequence before and after
        {"\xE2\x80 2 \xE2\x80", "\xE2\x80 2 \xE2\x80"},
        {"\xC0\xA0"
         "2",
         "\xC0\xA0"
         "2"},                         // an overlong encoding of a space
        {"\xE2\xE2\x80\x80", "\xE2"},  // U+2000 after a broken sequence
        {" \xFF ", "\xFF"},
    };
    for (const std::string& space : kWhiteSpace) {
        // Two in front prove that trimming repeats, and the one between 4 and 2 must survive,
        // since white space is removed at the ends only.
        cases.push_back({space + space + "4" + space + "2" + space, "4" + space + "2"});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(pad::trimWhiteSpace(c.text), c.trimmed) << printable(c.text);
    }
}

// Parsing does no trimming of its own: " 1" and "1 " are refused here, while interpretLine accepts
// " 44 \n". One leading sign and leading zeros are allowed, and a value one past either 64-bit
// limit gives nullopt instead of wrapping or clamping.
TEST(ConsoleNumber, ParsesStrictSigned64BitDecimals) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"007", 7},
        {"-12", -12},
        {"9223372036854775807", kMax},
        {"+09223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {"1-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"1e3", std::nullopt},
        {"\uFF13", std::nullopt},  // a fullwidth digit three
        {"\u0663", std::nullopt},  // an Arabic-Indic digit three
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(pad::parseInteger(text), value) << printable(text);
    }
}

TEST(ConsoleLine, EachLineHasItsOutcome) {
    struct Case {
        std::string line;
        LineKind kind;
        // Compared for every kind, so a line that is not a Mode must leave the mode at 0: "46\n"
        // has to yield OutOfRange with 0, not with 46.
        std::int64_t mode = 0;
    };
    std::vector<Case> cases = {
        {"3\n", LineKind::Mode, 3},
        {"0\n", LineKind::Mode, 0},
        {"4\n", LineKind::Mode, 4},
        {"45\n", LineKind::Mode, 45},
        {" 44 \n", LineKind::Mode, 44},
        {"+44\n", LineKind::Mode, 44},
        {"044\n", LineKind::Mode, 44},
        {"-0\n", LineKind::Mode, 0},
        {"3\r\n", LineKind::Mode, 3},
        {"3", LineKind::Mode, 3},
        {"-1\n", LineKind::OutOfRange},
        {"46\n", LineKind::OutOfRange},
        {"9223372036854775807\n", LineKind::OutOfRange},
        {"-9223372036854775808\n", LineKind::OutOfRange},
        {"9223372036854775808\n", LineKind::NotANumber},
        {"-9223372036854775809\n", LineKind::NotANumber},
        {"abc\n", LineKind::NotANumber},
        {"4.0\n", LineKind::NotANumber},
        {"0x2\n", LineKind::NotANumber},
        {"1 2\n", LineKind::NotANumber},
        {"+\n", LineKind::NotANumber},
        {"-\n", LineKind::NotANumber},
        {"\uFEFF"
         "2\n",
         LineKind::NotANumber},
        {"3\r\r\n", LineKind::Mode, 3},
        {"\n", LineKind::Blank},
        {"", LineKind::Blank},
        {" \t \r\n", LineKind::Blank},
        {"\u3000\u00A0\n", LineKind::Blank},
        // Lines much longer than the reader's buffer.
        {repeated("9", 10000) + "\n", LineKind::NotANumber},
        {repeated("0", 9999) + "3\n", LineKind::Mode, 3},
        {repeated("0", 9998) + "46\n", LineKind::OutOfRange},
        {std::string("-").append(repeated("0", 9999)).append("\n"), LineKind::Mode, 0},
        {repeated(" ", 10000) + "2" + repeated(" ", 10000) + "\n", LineKind::Mode, 2},
        {repeated("1 ", 5000) + "\n", LineKind::NotANumber},
        {repeated(" ", 10000) + "\n", LineKind::Blank},
    };
    for (const std::string& space : kWhiteSpace) {
        cases.push_back({space + "2" + space + "\n", LineKind::Mode, 2});
        // White space inside the text is never skipped. The list includes the line feed itself, so
        // "1\n2\n" is also passed as one line and has to be NotANumber rather than mode 1.
        cases.push_back({"1" + space + "2\n", LineKind::NotANumber});
    }
    for (const Case& c : cases) {
        const pad::ConsoleLine outcome = pad::interpretLine(c.line);
        EXPECT_EQ(std::pair(outcome.kind, outcome.mode), std::pair(c.kind, c.mode))
            << printable(c.line);
    }
}

// The read end of a pipe that a background thread fills with `input` and then closes.
struct FedPipe {
    // Writing happens on its own thread because a pipe holds a limited amount: a large input
    // written by the test's thread could block before anything reads it.
    explicit FedPipe(std::string input) {
        testsupport::PipeEnds ends = testsupport::makePipe();
        readEnd = std::move(ends.readEnd);
        // The closure owns the write end, so that end closes when the thread is done with it. Only
        // then can the reader see the end of input.
        writer = std::jthread([data = std::move(input), end = std::move(ends.writeEnd)] {
            platform::writeText(end.get(), data);
        });
    }
    UniqueFile readEnd;
    // Declared after readEnd so that it is destroyed first: its destructor joins the thread while
    // the read end is still open. A test should read the input to its end, or that join may wait
    // on a writer blocked by a full pipe.
    std::jthread writer;
};

TEST(ConsoleLineReader, ReadsWholeLinesOfAnyLength) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    // With extra x's and the line feed, the cases below give lines of 4096, 4097 and 4098 bytes,
    // stepping across a power of two one byte at a time.
    const std::string x4095 = repeated("x", 4095);
    const std::string y10000 = repeated("y", 10000);
    const Case cases[] = {
        {"", {}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\nb", {"a\n", "b"}},
        {"\n\r\n", {"\n", "\r\n"}},
        {x4095 + "\n", {x4095 + "\n"}},
        {x4095 + "\nz\n", {x4095 + "\n", "z\n"}},
        {x4095 + "x\nz", {x4095 + "x\n", "z"}},
        {x4095 + "xx\n", {x4095 + "xx\n"}},
        {y10000 + "\n" + y10000, {y10000 + "\n", y10000}},
        {"1\n" + y10000 + "\n2\n", {"1\n", y10000 + "\n", "2\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.input));
        // Must outlive the reader, which is given only the handle and not its ownership.
        FedPipe input(c.input);
        sim::LineReader reader(input.readEnd.get());
        std::vector<std::string> lines;
        while (auto line = reader.readLine()) lines.push_back(*line);
        EXPECT_EQ(lines, c.lines);
        // Asks once more after the loop has already seen nullopt.
        EXPECT_EQ(reader.readLine(), std::nullopt) << "the end stays the end";
    }
}

// What the console did, in order: each write to standard output as one entry (the output is
// a channel that keeps the bounds of writes), with the publishes recorded among them.
struct ConsoleRecord {
    std::vector<std::string> events;
    std::int64_t finalMode = 0;
};

// Keeps the published mode and the shared mode apart, so a publish made before the shared mode was
// updated shows up as a mismatch, such as mode=3 while currentMode=0.
std::string publishEvent(std::int64_t dataType, std::int64_t mode, std::int64_t currentMode) {
    return "publish dataType=" + std::to_string(dataType) + " mode=" + std::to_string(mode) +
           " while currentMode=" + std::to_string(currentMode);
}

// Runs the console on the calling thread until its input ends. Nothing drains the output between
// publishes, so what is written in between has to fit in the channel.
ConsoleRecord runConsoleOn(platform::FileHandle input) {
    const testsupport::PipeEnds output = testsupport::makeMessageChannel();
    ConsoleRecord record;
    // Moves the writes made so far into the record. The write end stays open throughout, so this
    // takes what is waiting and does not depend on an end of output.
    const auto takeWrites = [&] {
        for (std::string& write : testsupport::takeMessages(output.readEnd.get())) {
            record.events.push_back(std::move(write));
        }
    };
    sim::SharedMode shared;
    sim::runConsole(
        input, output.writeEnd.get(), shared, [&](std::int64_t dataType, std::int64_t mode) {
            // Draining first puts the earlier writes ahead of the publish. Without it, "Switched
            // to Mode: 3" would be recorded after the publish it precedes.
            takeWrites();
            record.events.push_back(publishEvent(dataType, mode, sim::copyCurrentMode(shared)));
        });
    // Collects what followed the last publish, or everything if nothing was published.
    takeWrites();
    record.finalMode = sim::copyCurrentMode(shared);
    return record;
}

TEST(ConsoleLoop, SessionWritesTheExactAnswersAndPublishesEachAcceptedMode) {
    const std::string wideTwo = repeated(" ", 10000) + "2" + repeated(" ", 10000) + "\n";
    // Every outcome occurs in one session, and the final 46 has no line feed, so an unfinished
    // last line must still be answered.
    FedPipe input("3\n\n \t \nabc\n46\n-1\n-0\n 44 \r\n" + wideTwo + "7\n1 2\n46");
    const ConsoleRecord record = runConsoleOn(input.readEnd.get());
    // An accepted mode gives its answer, then the publish, then the next prompt; a refused line
    // gives an answer without a publish.
    const std::vector<std::string> expected = {
        kBanner,
        "> ",
        "Switched to Mode: 3\n",
        publishEvent(0, 3, 3),
        "> ",  // empty line
        "> ",  // blanks
        "> ",
        kInvalidInput,
        "> ",
        kInvalidMode,
        "> ",
        kInvalidMode,
        "> ",
        "Switched to Mode: 0\n",
        publishEvent(0, 0, 0),
        "> ",
        "Switched to Mode: 44\n",
        publishEvent(0, 44, 44),
        "> ",
        "Switched to Mode: 2\n",
        publishEvent(0, 2, 2),
        "> ",
        "Switched to Mode: 7\n",
        publishEvent(0, 7, 7),
        "> ",
        kInvalidInput,
        "> ",
        kInvalidMode,  // the last line, without a line feed
        "> ",          // then the input ends: the console returns without another prompt
    };
    EXPECT_EQ(record.events, expected);
    // The refused 46 at the end leaves the last accepted mode in place.
    EXPECT_EQ(record.finalMode, 7);
}

TEST(ConsoleLoop, InputAtItsEndGivesTheBannerAndOnePrompt) {
    FedPipe closedPipe("");
    const UniqueFile nullDevice = testsupport::openNullDevice();
    ASSERT_TRUE(nullDevice.valid());
    // Two kinds of input that end at once: a pipe whose writer sends nothing, and the null device.
    for (const platform::FileHandle input : {closedPipe.readEnd.get(), nullDevice.get()}) {
        const ConsoleRecord record = runConsoleOn(input);
        EXPECT_EQ(record.events, (std::vector<std::string>{kBanner, "> "}));
        EXPECT_EQ(record.finalMode, 0);
    }
}

}  // namespace
