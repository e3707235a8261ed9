// Splitting of the command line Windows hands a process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows gives a process its command line as one string. The C runtime's start-up code
// splits it into main()'s arguments, but in the ANSI code page, which loses characters
// outside it, and runtime versions disagree on some quoting details; so the program splits
// the UTF-16 text of GetCommandLineW itself, into UTF-8 arguments, by these rules:
// - spaces and tabs outside double quotes separate arguments; a run of them is one
//   separator, and those at either end give no argument;
// - double quotes group what they enclose and are removed; a pair with nothing between
//   them still makes an argument, so `a "" b` gives "a", "", "b";
// - inside quotes, two double quotes give one literal quote and end the quoted part;
// - backslashes are literal unless a double quote follows them: then 2n backslashes give
//   n backslashes and the quote acts as above, and 2n+1 give n backslashes and a literal
//   quote.
// The program name, first, is split by the same rules. Unpaired surrogates become U+FFFD.
std::vector<std::string> splitCommandLine(std::u16string_view commandLine);

// The program's arguments, its name first, in UTF-8: main()'s own where the system hands
// them over split, the split command line on Windows.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace platform
