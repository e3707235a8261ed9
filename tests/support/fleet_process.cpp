#include "support/fleet_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace testsupport {

std::unique_ptr<Process> startFleet(const std::string& broker, std::vector<std::string> options,
                                    std::vector<std::string> environment) {
    std::vector<std::string> argv{EXCUTE_FLEET_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(broker);
    ProcessOptions processOptions;
    processOptions.stdinPipe = true;
    processOptions.environment = std::move(environment);
    return std::make_unique<Process>(argv, processOptions);
}

std::string stopAndSummarize(Process& fleet) {
    fleet.signal(SIGINT);
    const auto exit = fleet.waitForExit(kFleetBound);
    EXPECT_EQ(exit.code, 0) << describe(exit) << "\n" << fleet.stderrText();
    return fleet.stdoutText();
}

std::uint16_t waitForHttpPort(Process& fleet) {
    static const std::string kLine = "dashboard, metrics and API at http://";
    auto lineEnd = [](const std::string& errors) {
        const auto start = errors.find(kLine);
        return start == std::string::npos ? start : errors.find("/\n", start);
    };
    const bool printed = fleet.waitForOutput(
        [&](const std::string&, const std::string& errors) {
            return lineEnd(errors) != std::string::npos;
        },
        kFleetBound);
    if (!printed) return 0;
    const std::string errors = fleet.stderrText();
    const auto end = lineEnd(errors);
    const auto colon = errors.rfind(':', end);
    return static_cast<std::uint16_t>(std::stoul(errors.substr(colon + 1, end - colon - 1)));
}

std::uint64_t summaryCount(const std::string& summary, const std::string& name) {
    const auto at = summary.find("\n" + name + ": ");
    if (at == std::string::npos) return 0;
    return std::stoull(summary.substr(at + name.size() + 3));
}

}  // namespace testsupport
