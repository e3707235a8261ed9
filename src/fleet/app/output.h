// What the program itself says: lines on standard output, whole whichever thread writes them,
// and the refusals that end it.
#pragma once

#include <string>

namespace fleet {

// Writes `line` and a line end to standard output at once, under one lock for every thread.
void say(const std::string& line);

// Tells why the fleet cannot go on, on standard error, and exits with `status`.
[[noreturn]] void refuse(const std::string& text, int status);

// Tells what is wrong with the command line, and the usage, and exits with status 2.
[[noreturn]] void badCommandLine(const std::string& text);

}  // namespace fleet
