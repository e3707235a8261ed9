/*
 * Stamps messages with the local time and writes each as one string under a process-wide lock, so
 * lines from the console and the reporter threads do not mix.
 */
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "standard_streams.h"
#include "system.h"

namespace sim {
namespace {

std::mutex& logMutex() {
    // Built on first use, which the language makes safe between threads.
    static std::mutex mutex;
    return mutex;
}

void writeToStandardError(const std::string& line) {
    const std::lock_guard<std::mutex> lock(logMutex());
    // Nowhere else to report a failed log write.
    platform::writeText(platform::standardError(), line);
}

}  // namespace

std::string formatLogLine(const std::tm& localTime, std::string_view message) {
    char stamp[80];
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 2025/01.
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", localTime.tm_year + 1900,
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                  localTime.tm_sec);
    std::string line(stamp);
    line.append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void logLine(std::string_view message) {
    writeToStandardError(formatLogLine(platform::localTime(std::time(nullptr)), message));
}

void logFatal(std::string_view message) {
    logLine(message);
    // Runs no destructors or exit handlers, so other threads cannot hold up the end.
    std::_Exit(1);
}

}  // namespace sim
