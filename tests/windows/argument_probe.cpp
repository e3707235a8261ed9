// Prints how its command line was split, one argument per line as hex bytes: first by the
// C runtime's start-up code (main's arguments, in the ANSI code page), then by the
// program's own splitting (UTF-8). The command-line tests start it with chosen lines.
#include <cstdio>
#include <string>

#include "command_line.h"

namespace {

void print(const char* source, const std::string& argument) {
    std::printf("%s", source);
    for (const char byte : argument) std::printf(" %02x", static_cast<unsigned char>(byte));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) print("crt", argv[i]);
    for (const auto& argument : platform::programArguments(argc, argv)) print("own", argument);
    return 0;
}
