/*
 * Splits a UTF-16 command line in one pass, collecting the current argument and converting it to
 * UTF-8 when a separator or the end closes it. Two flags steer the pass: whether an argument has
 * begun, and whether the position is inside quotes.
 */
#include "command_line.h"

#include <cstddef>

#include "utf.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

std::vector<std::string> splitCommandLine(std::u16string_view commandLine) {
    std::vector<std::string> arguments;
    std::u16string argument;
    bool inArgument = false;  // set by any character or quote, so "" makes an argument
    bool quoted = false;
    const auto endArgument = [&] {
        if (inArgument) {
            arguments.push_back(utf8FromUtf16(argument));
            argument.clear();
            inArgument = false;
        }
    };
    std::size_t i = 0;
    while (i < commandLine.size()) {
        const char16_t c = commandLine[i];
        if (c == u'\\') {
            std::size_t backslashes = 0;
            while (i < commandLine.size() && commandLine[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            const bool beforeQuote = i < commandLine.size() && commandLine[i] == u'"';
            // Three backslashes and a quote give one backslash and a literal quote. With two, one
            // backslash is added and the quote is left for the next round to open or close
            // quoting.
            argument.append(beforeQuote ? backslashes / 2 : backslashes, u'\\');
            if (beforeQuote && backslashes % 2 == 1) {
                argument.push_back(u'"');
                ++i;
            }
            inArgument = true;
        } else if (c == u'"') {
            // Thus `"a""b c"` gives `a"b` and `c`: the doubled quote ends quoting, so the space
            // separates.
            if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == u'"') {
                argument.push_back(u'"');
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            inArgument = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            endArgument();
            ++i;
        } else {
            argument.push_back(c);
            inArgument = true;
            ++i;
        }
    }
    // Closes an argument that runs to the end, even with its quote still open.
    endArgument();
    return arguments;
}

std::vector<std::string> programArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    // wchar_t has 16 bits on Windows, so its units can be read as char16_t.
    return splitCommandLine(reinterpret_cast<const char16_t*>(GetCommandLineW()));
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace platform
