#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace sim {
namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

std::tm localNow() {
    // localtime_r need not read the time-zone setting itself; tzset does, once.
    static std::once_flag zoneRead;
    std::call_once(zoneRead, tzset);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void writeToStandardError(const std::string& line) {
    const std::lock_guard<std::mutex> lock(logMutex());
    const char* next = line.data();
    std::size_t left = line.size();
    // One write normally takes the whole line; the loop only finishes a short write.
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nowhere else to report a failed log write
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

std::string formatLogLine(const std::tm& localTime, std::string_view message) {
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                  localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday,
                  localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    std::string line(stamp);
    line.append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

void logLine(std::string_view message) { writeToStandardError(formatLogLine(localNow(), message)); }

void logFatal(std::string_view message) {
    logLine(message);
    _exit(1);
}

}  // namespace sim
