#include "record/run_recorder.h"

namespace fleet {

void RunRecorder::add(std::uint32_t second, std::uint32_t online,
                      const std::array<std::uint64_t, kReportKinds>& acknowledged,
                      std::uint64_t reconnections, const LatencyHistogram& latency) {
    std::lock_guard guard(lock_);
    Second& entry = seconds_[second];
    entry.figures.second = second;
    entry.figures.online += online;
    for (int kind = 0; kind < kReportKinds; ++kind) {
        entry.figures.acknowledged[static_cast<std::size_t>(kind)] +=
            acknowledged[static_cast<std::size_t>(kind)];
    }
    entry.figures.reconnections += reconnections;
    if (!entry.latency) entry.latency = std::make_unique<LatencyHistogram>();
    entry.latency->merge(latency);
    if (++entry.shares == loops_) {
        entry.figures.latency = percentilesOf(*entry.latency);
        entry.latency.reset();
    }
}

std::optional<LatencyPercentiles> RunRecorder::percentilesOf(const LatencyHistogram& latency) {
    if (latency.count() == 0) return std::nullopt;
    return LatencyPercentiles{latency.percentile(0.5), latency.percentile(0.9),
                              latency.percentile(0.99), latency.max()};
}

void RunRecorder::mark(double atSeconds, std::string command) {
    std::lock_guard guard(lock_);
    marks_.push_back({atSeconds, std::move(command)});
}

std::vector<RunSecond> RunRecorder::seconds() const {
    std::lock_guard guard(lock_);
    std::vector<RunSecond> figures;
    figures.reserve(seconds_.size());
    for (const auto& [number, second] : seconds_) {
        figures.push_back(second.figures);
        // A last second that not every loop reached counts as far as it got.
        if (second.latency) figures.back().latency = percentilesOf(*second.latency);
    }
    return figures;
}

std::vector<RunMark> RunRecorder::marks() const {
    std::lock_guard guard(lock_);
    return marks_;
}

}  // namespace fleet
