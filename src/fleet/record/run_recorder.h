// The run's figures second by second, as the run report draws them: every loop adds its
// share of each second, and a second is complete once all have.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "record/run_report.h"
#include "model/stats.h"

namespace fleet {

class RunRecorder {
public:
    explicit RunRecorder(std::size_t loops) : loops_(loops) {}

    // One loop's share of the second that ends `second` s after the start: its pads online
    // then, and what they did since its last share.
    void add(std::uint32_t second, std::uint32_t online,
             const std::array<std::uint64_t, kReportKinds>& acknowledged,
             std::uint64_t reconnections, const LatencyHistogram& latency);
    // A command given `atSeconds` after the start.
    void mark(double atSeconds, std::string command);

    // Every second some loop told of, in order, and the marks.
    std::vector<RunSecond> seconds() const;
    std::vector<RunMark> marks() const;

private:
    struct Second {
        RunSecond figures;
        std::unique_ptr<LatencyHistogram> latency;  // until every loop has told
        std::size_t shares = 0;
    };
    static std::optional<LatencyPercentiles> percentilesOf(const LatencyHistogram& latency);

    mutable std::mutex lock_;
    std::size_t loops_;
    std::map<std::uint32_t, Second> seconds_;
    std::vector<RunMark> marks_;
};

}  // namespace fleet
