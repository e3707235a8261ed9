/*
 * Serialises ordinary output behind one mutex, while the two refusals write to standard error
 * without it and end the process through std::exit.
 */
#include "app/output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/fleet_options.h"

namespace fleet {
namespace {

std::mutex outputLock;

}  // namespace

void say(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed while the lock is still held, so a reader on a pipe gets each line at once.
    std::fflush(stdout);
}

void refuse(const std::string& text, int status) {
    std::fprintf(stderr, "excute-fleet: %s\n", text.c_str());
    std::exit(status);
}

void badCommandLine(const std::string& text) {
    std::fprintf(stderr, "excute-fleet: %s\n%s", text.c_str(), usageText().c_str());
    std::exit(2);
}

}  // namespace fleet
