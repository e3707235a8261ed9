// excute-fleet run as a child process by the tests, and what they read from its summary.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// Generous bound for anything that should happen promptly.
inline constexpr std::chrono::seconds kFleetBound{60};

// excute-fleet with `options` against `broker`, its standard input a pipe.
std::unique_ptr<Process> startFleet(const std::string& broker, std::vector<std::string> options,
                                    std::vector<std::string> environment = {});

// SIGINT, then the summary; the exit status must be 0.
std::string stopAndSummarize(Process& fleet);

// Reads "name: N" from the summary; 0 when it is not there.
std::uint64_t summaryCount(const std::string& summary, const std::string& name);

}  // namespace testsupport
