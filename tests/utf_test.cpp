// Conversions between UTF-16 and UTF-8, whole and in pieces.
#include "utf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using platform::utf16FromUtf8;
using platform::Utf16ToUtf8Stream;
using platform::utf8FromUtf16;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char16_t kReplacement16 = 0xFFFD;

// Text that is well-formed in both forms, so each converts into the other.
struct ValidCase {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST(Utf, WellFormedTextConvertsBothWays) {
    const std::vector<ValidCase> cases = {
        {"empty", u"", ""},
        {"ASCII", u"Mode 7: ok!", "Mode 7: ok!"},
        {"NUL and DEL", u"a\0\x7F"s, "a\0\x7F"s},
        {"lowest two-byte form, U+0080", u"\x80", "\xC2\x80"},
        {"e acute, U+00E9", u"caf\xE9", "caf\xC3\xA9"},
        {"highest two-byte form, U+07FF", u"\x7FF", "\xDF\xBF"},
        {"lowest three-byte form, U+0800", u"\x800", "\xE0\xA0\x80"},
        {"euro sign, U+20AC",
         u"\x20AC"
         u"5",
         "\xE2\x82\xAC"
         "5"},
        {"just below the surrogates, U+D7FF", u"\xD7FF", "\xED\x9F\xBF"},
        {"just above the surrogates, U+E000", u"\xE000", "\xEE\x80\x80"},
        {"U+FFFD itself", u"\xFFFD", "\xEF\xBF\xBD"},
        {"highest three-byte form, U+FFFF", u"\xFFFF", "\xEF\xBF\xBF"},
        {"lowest pair, U+10000", u"\xD800\xDC00", "\xF0\x90\x80\x80"},
        {"face emoji, U+1F600", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"highest pair, U+10FFFF", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {"mixed lengths", u"a\xE9\x20AC\xD83D\xDE00z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
        EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
    }
}

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::vector<Utf16Case> cases = {
        {"high surrogate alone", u"\xD800", kReplacement},
        {"low surrogate alone", u"\xDC00", kReplacement},
        {"high surrogate before ASCII",
         u"a\xD83D"
         u"b",
         "a" + kReplacement + "b"},
        {"low surrogate after ASCII",
         u"a\xDE00"
         u"b",
         "a" + kReplacement + "b"},
        {"high surrogate at the end", u"ab\xDBFF", "ab" + kReplacement},
        {"low surrogate at the start",
         u"\xDFFF"
         u"ab",
         kReplacement + "ab"},
        {"halves in the wrong order", u"\xDE00\xD83D", kReplacement + kReplacement},
        {"two high surrogates, then a low one", u"\xD83D\xD83D\xDE00",
         kReplacement + "\xF0\x9F\x98\x80"},
        {"a pair, then a low surrogate", u"\xD83D\xDE00\xDE00", "\xF0\x9F\x98\x80" + kReplacement},
        {"high surrogate before a non-surrogate", u"\xD800\xE000", kReplacement + "\xEE\x80\x80"},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
    }
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Each maximal subpart of an ill-formed sequence gives one U+FFFD; a byte that cannot go on
// with the sequence at hand starts the next round.
TEST(Utf, IllFormedUtf8BecomesReplacementCharacters) {
    const char16_t r = kReplacement16;
    const std::vector<Utf8Case> cases = {
        {"continuation byte alone", "\x80", {r}},
        {"continuation byte between letters",
         "a\xBF"
         "b",
         {u'a', r, u'b'}},
        {"two continuation bytes", "\x80\xBF", {r, r}},
        {"lead byte C0, never used", "\xC0", {r}},
        {"lead byte C1, never used", "\xC1", {r}},
        {"byte F5, beyond the range", "\xF5", {r}},
        {"byte FE", "\xFE", {r}},
        {"byte FF",
         "\xFF"
         "a",
         {r, u'a'}},
        {"overlong two-byte slash", "\xC0\xAF", {r, r}},
        {"overlong two-byte U+007F", "\xC1\xBF", {r, r}},
        {"overlong three-byte slash", "\xE0\x80\xAF", {r, r, r}},
        {"overlong three-byte U+07FF", "\xE0\x9F\xBF", {r, r, r}},
        {"overlong four-byte slash", "\xF0\x80\x80\xAF", {r, r, r, r}},
        {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", {r, r, r, r}},
        {"encoded high surrogate U+D800", "\xED\xA0\x80", {r, r, r}},
        {"encoded low surrogate U+DFFF", "\xED\xBF\xBF", {r, r, r}},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {r, r, r, r, r, r}},
        {"U+110000", "\xF4\x90\x80\x80", {r, r, r, r}},
        {"U+13FFFF", "\xF4\xBF\xBF\xBF", {r, r, r, r}},
        {"four-byte form with lead byte F5", "\xF5\x80\x80\x80", {r, r, r, r}},
        {"five-byte form", "\xF8\x88\x80\x80\x80", {r, r, r, r, r}},
        {"two-byte form cut after its lead byte", "\xC3", {r}},
        {"three-byte form cut after one byte", "\xE2", {r}},
        {"three-byte form cut after two bytes", "\xE2\x82", {r}},
        {"four-byte form cut after three bytes", "\xF0\x9F\x98", {r}},
        {"cut form before ASCII",
         "\xE2\x82"
         "a",
         {r, u'a'}},
        {"cut form before a whole one", "\xF0\x9F\xE2\x82\xAC", {r, 0x20AC}},
        {"two cut forms", "\xE2\x82\xE2\x82", {r, r}},
        {"lead byte before another lead byte", "\xC3\xC3\xA9", {r, 0xE9}},
        {"continuation byte after a whole form", "\xC3\xA9\xA9", {0xE9, r}},
        {"mixed faults",
         "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         {u'a', r, r, r, u'b', r, u'c', r, r, u'd'}},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16FromUtf8(c.utf8), c.utf16);
    }
}

// One call on the stream: a chunk to feed, or the end of the input (no chunk), and the UTF-8
// the call gives.
struct Step {
    std::optional<std::u16string> chunk;
    std::string output;
};

struct StreamCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(Utf, StreamKeepsAHighSurrogateForTheNextChunk) {
    const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, UTF-16 D83D DE00
    const std::vector<StreamCase> cases = {
        {"ASCII chunks", {{u"ab", "ab"}, {u"c", "c"}, {std::nullopt, ""}}},
        {"pair in one chunk", {{u"a\xD83D\xDE00", "a" + face}, {std::nullopt, ""}}},
        {"pair split between chunks",
         {{u"a\xD83D", "a"},
          {u"\xDE00"
           u"b",
           face + "b"},
          {std::nullopt, ""}}},
        {"high surrogate as a whole chunk", {{u"\xD83D", ""}, {u"\xDE00", face}}},
        {"empty chunk between the halves", {{u"\xD83D", ""}, {u"", ""}, {u"\xDE00", face}}},
        {"high surrogate followed by no low one", {{u"a\xD83D", "a"}, {u"b", kReplacement + "b"}}},
        {"two high surrogates, then a low one",
         {{u"\xD83D", ""}, {u"\xD83D", kReplacement}, {u"\xDE00", face}}},
        {"low surrogate with nothing waiting",
         {{u"\xDE00"
           u"x",
           kReplacement + "x"}}},
        {"input ends after a high surrogate", {{u"a\xD83D", "a"}, {std::nullopt, kReplacement}}},
        {"end clears the waiting half",
         {{u"\xD83D", ""},
          {std::nullopt, kReplacement},
          {u"\xDE00", kReplacement},
          {std::nullopt, ""}}},
        {"non-ASCII across chunks", {{u"\xE9", "\xC3\xA9"}, {u"\x20AC", "\xE2\x82\xAC"}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        Utf16ToUtf8Stream stream;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(step.chunk ? stream.feed(*step.chunk) : stream.finish(), step.output)
                << "step " << i;
        }
    }
}

}  // namespace
