// Reads standard input line by line as the console does and records each line in the file
// named by its argument, each followed by "|", then "end" once the input has ended for good,
// and exits. It prompts with "> " before each read. The console-window tests run it at a
// terminal under Wine.
#include <fstream>
#include <optional>
#include <string>

#include "command_line.h"
#include "console.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    const auto arguments = platform::programArguments(argc, argv);
    if (arguments.size() != 2) return 2;
    std::ofstream record(arguments[1], std::ios::binary);
    sim::LineReader reader(platform::standardInput());
    for (;;) {
        platform::writeText(platform::standardOutput(), "> ");
        const std::optional<std::string> line = reader.readLine();
        if (!line) break;
        record << *line << '|' << std::flush;
    }
    record << "end" << std::flush;
    return 0;
}
