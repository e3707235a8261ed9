// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message", local time, whole lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace sim {

// The line as written: date, time, message and a line feed unless the message ends in one.
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Writes one log line to standard error in a single write under the logger's lock.
void logLine(std::string_view message);

// Writes the line like logLine, then ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace sim
