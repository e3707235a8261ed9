// Splitting of the Windows command line into UTF-8 arguments.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::splitCommandLine;
using Arguments = std::vector<std::string>;

struct SplitCase {
    std::u16string commandLine;
    Arguments arguments;
};

// The command line for the trace: printable ASCII as is, other units as \uXXXX.
std::string shown(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out;
}

void expectSplits(const std::vector<SplitCase>& cases) {
    for (const SplitCase& c : cases) {
        SCOPED_TRACE("command line [" + shown(c.commandLine) + "]");
        EXPECT_EQ(splitCommandLine(c.commandLine), c.arguments);
    }
}

TEST(SplitCommandLine, SpacesAndTabsSeparate) {
    expectSplits({
        {u"", {}},
        {u"   ", {}},
        {u" \t ", {}},
        {u"excute", {"excute"}},
        {u"excute a b", {"excute", "a", "b"}},
        {u"excute\ta\tb", {"excute", "a", "b"}},
        {u"excute   a  \t b", {"excute", "a", "b"}},
        {u"  excute a  ", {"excute", "a"}},
        {u"\t excute \t", {"excute"}},
        // Only space and tab separate.
        {u"a\nb c", {"a\nb", "c"}},
        {u"a\rb\vc", {"a\rb\vc"}},
        {u"a\xA0"
         u"b",
         {"a\xC2\xA0"
          "b"}},
        {u"a\x3000"
         u"b",
         {"a\xE3\x80\x80"
          "b"}},
    });
}

TEST(SplitCommandLine, QuotesGroupAndAreRemoved) {
    expectSplits({
        {uR"(excute "a b")", {"excute", "a b"}},
        {u"excute \"a\tb\"", {"excute", "a\tb"}},
        {uR"(excute "  ")", {"excute", "  "}},
        {uR"(excute a" b "c)", {"excute", "a b c"}},
        {uR"(excute "a"b"c d")", {"excute", "abc d"}},
        {uR"(excute "a" "b")", {"excute", "a", "b"}},
        {uR"("C:\Program Files\excute.exe" -v)", {R"(C:\Program Files\excute.exe)", "-v"}},
        // Quotes left open run to the end of the line.
        {uR"(excute "a b)", {"excute", "a b"}},
        {uR"(excute "a b   )", {"excute", "a b   "}},
    });
}

TEST(SplitCommandLine, BackslashesBeforeAQuote) {
    expectSplits({
        // 0 to 4 backslashes before a quote outside quotes.
        {uR"(a"b c")", {"ab c"}},
        {uR"(a\"b c)", {R"(a"b)", "c"}},
        {uR"(a\\"b c")", {R"(a\b c)"}},
        {uR"(a\\\"b c)", {R"(a\"b)", "c"}},
        {uR"(a\\\\"b c")", {R"(a\\b c)"}},
        // The same inside quotes.
        {uR"("a"b c)", {"ab", "c"}},
        {uR"("a\"b c")", {R"(a"b c)"}},
        {uR"("a\\" b)", {R"(a\)", "b"}},
        {uR"("a\\\" b")", {R"(a\" b)"}},
        {uR"("a\\\\" b)", {R"(a\\)", "b"}},
        {uR"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
        {uR"(\"a\")", {R"("a")"}},
        // An even run leaves the quote to act as a quote, here a doubled one inside quotes.
        {uR"("a\\"" b)", {R"(a\")", "b"}},
    });
}

TEST(SplitCommandLine, OtherBackslashesAreLiteral) {
    expectSplits({
        {uR"(a\b)", {R"(a\b)"}},
        {uR"(a\\b)", {R"(a\\b)"}},
        {uR"(a\\\b)", {R"(a\\\b)"}},
        {uR"(\\server\share x)", {R"(\\server\share)", "x"}},
        {uR"(a\ b)", {R"(a\)", "b"}},
        {uR"(C:\dir\ x)", {R"(C:\dir\)", "x"}},
        {uR"(a\)", {R"(a\)"}},
        {uR"(a\\)", {R"(a\\)"}},
        {uR"("a\b c")", {R"(a\b c)"}},
        {uR"(a\"\b)", {R"(a"\b)"}},
    });
}

TEST(SplitCommandLine, DoubledQuoteInsideQuotesGivesAQuoteAndEndsThem) {
    expectSplits({
        {uR"("a""b c")", {R"(a"b)", "c"}},
        {uR"("a""b")", {R"(a"b)"}},
        {uR"("a"" b)", {R"(a")", "b"}},
        {uR"(""")", {R"(")"}},
        {uR"("""")", {R"(")"}},
        {uR"("""a b""")", {R"("a)", R"(b")"}},
        // Outside quotes the first quote opens them, so a third is needed for a literal one.
        {uR"(a""b)", {"ab"}},
        {uR"(a"""b c)", {R"(a"b)", "c"}},
    });
}

TEST(SplitCommandLine, EmptyQuotesGiveEmptyArguments) {
    expectSplits({
        {uR"(excute "" x)", {"excute", "", "x"}},
        {uR"(excute "")", {"excute", ""}},
        {uR"(excute x ""   )", {"excute", "x", ""}},
        {uR"(excute "" "" x)", {"excute", "", "", "x"}},
        {uR"("")", {""}},
        {uR"("" "")", {"", ""}},
        {u"\"\"\t\"\"", {"", ""}},
    });
}

TEST(SplitCommandLine, TrailingLoneQuote) {
    expectSplits({
        // An opened group with nothing in it, like "".
        {uR"(excute a ")", {"excute", "a", ""}},
        {uR"(excute a  "  )", {"excute", "a", "  "}},
        // Attached to an argument it adds nothing.
        {uR"(excute a")", {"excute", "a"}},
        {uR"(")", {""}},
    });
}

TEST(SplitCommandLine, NonAsciiCharactersBecomeUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";
    expectSplits({
        {u"excute \xE9", {"excute", "\xC3\xA9"}},
        {u"\"Gr\xFC\xDF"
         u"e Welt\" \x65E5\x672C",
         {"Gr\xC3\xBC\xC3\x9F"
          "e Welt",
          "\xE6\x97\xA5\xE6\x9C\xAC"}},
        {u"excute \xD83D\xDE00 x", {"excute", "\xF0\x9F\x98\x80", "x"}},
        {u"\"\xD83D\xDE00 a\"", {"\xF0\x9F\x98\x80 a"}},
        {u"\\\xD83D\xDE00\\\"", {"\\\xF0\x9F\x98\x80\""}},
        {u"a\xD800 b\xDC00", {"a" + replacement, "b" + replacement}},
    });
}

}  // namespace
