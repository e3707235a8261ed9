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

// The port of the fleet's HTTP server, from the line it prints once it listens; 0 when no
// such line comes within the bound.
std::uint16_t waitForHttpPort(Process& fleet);

// Reads "name: N" from the summary; 0 when it is not there.
std::uint64_t summaryCount(const std::string& summary, const std::string& name);

}  // namespace testsupport
