#pragma once

#include <string>
#include <vector>

namespace testsupport {

// What excute publishes and writes, for the tests that run it as a whole program.
extern const std::string kOnlineReport;
extern const std::string kBanner;

// The messages of standard error's log lines (local date and time, the message, a line
// feed); a test failure when anything else is there.
std::vector<std::string> logMessages(const std::string& err);

}  // namespace testsupport
