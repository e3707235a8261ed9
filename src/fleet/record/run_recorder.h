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

    // One loop's share of the second that ends `second` s after the start: its pads by state
    // then, and what they did since its last share.
    struct Share {
        std::array<std::uint32_t, kPadStates> padsByState{};
        std::array<std::uint64_t, kReportKinds> acknowledged{};
        std::uint64_t reconnections = 0;
        std::array<std::uint64_t, kTryCauses> tries{};
        std::uint64_t delivered = 0;
        const LatencyHistogram* latency = nullptr;
        const LatencyHistogram* endToEnd = nullptr;
    };
    void add(std::uint32_t second, const Share& share);
    // A command given `atSeconds` after the start.
    void mark(double atSeconds, std::string command);

    // Every second some loop told of after `after`, in order, and the marks from `from` on.
    std::vector<RunSecond> seconds(std::uint32_t after = 0) const;
    std::vector<RunMark> marks(double from = 0) const;

private:
    struct Second {
        RunSecond figures;
        // Until every loop has told.
        std::unique_ptr<LatencyHistogram> latency;
        std::unique_ptr<LatencyHistogram> endToEnd;
        std::size_t shares = 0;
    };
    static std::optional<LatencyPercentiles> percentilesOf(
        const std::unique_ptr<LatencyHistogram>& latency);
    static void merge(std::unique_ptr<LatencyHistogram>& into, const LatencyHistogram* share);

    mutable std::mutex lock_;
    std::size_t loops_;
    std::map<std::uint32_t, Second> seconds_;
    std::vector<RunMark> marks_;
};

}  // namespace fleet
