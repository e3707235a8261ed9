/*
 * Sums the loops' shares into one entry for each second and hands out copies for the report.
 * Latency histograms are kept until the last share of a second is in, then reduced to percentiles
 * and freed. One lock guards the seconds and the marks, so loops and readers may call at the same
 * time.
 */
#include "record/run_recorder.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace fleet {

void RunRecorder::add(std::uint32_t second, const Share& share) {
    std::lock_guard guard(lock_);
    Second& entry = seconds_[second];
    entry.figures.second = second;
    auto addUp = [](auto& sums, const auto& shares) {
        // Shares add up by index; the entry's arrays start from zero.
        for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += shares[i];
    };
    addUp(entry.figures.padsByState, share.padsByState);
    addUp(entry.figures.acknowledged, share.acknowledged);
    addUp(entry.figures.tries, share.tries);
    entry.figures.reconnections += share.reconnections;
    entry.figures.delivered += share.delivered;
    merge(entry.latency, share.latency);
    merge(entry.endToEnd, share.endToEnd);
    // Counts calls, not loops, so each loop must add exactly once a second, idle or not; otherwise
    // the percentiles are settled too early or left open.
    if (++entry.shares == loops_) {
        entry.figures.latency = percentilesOf(std::exchange(entry.latency, nullptr));
        entry.figures.endToEnd = percentilesOf(std::exchange(entry.endToEnd, nullptr));
    }
}

void RunRecorder::merge(std::unique_ptr<LatencyHistogram>& into, const LatencyHistogram* share) {
    if (!share || share->count() == 0) return;
    // Made on first need, so a second without latencies costs no histogram.
    if (!into) into = std::make_unique<LatencyHistogram>();
    into->merge(*share);
}

std::optional<LatencyPercentiles> RunRecorder::percentilesOf(
    const std::unique_ptr<LatencyHistogram>& latency) {
    if (!latency || latency->count() == 0) return std::nullopt;
    return LatencyPercentiles{latency->percentile(0.5), latency->percentile(0.9),
                              latency->percentile(0.99), latency->max()};
}

void RunRecorder::mark(double atSeconds, std::string command) {
    std::lock_guard guard(lock_);
    marks_.push_back({atSeconds, std::move(command)});
}

std::vector<RunSecond> RunRecorder::seconds(std::uint32_t after) const {
    std::lock_guard guard(lock_);
    std::vector<RunSecond> figures;
    // Strictly after: 5 starts at second 6, so a reader can pass the last second it has.
    const auto first = seconds_.upper_bound(after);
    figures.reserve(static_cast<std::size_t>(std::distance(first, seconds_.end())));
    // An iterator loop: clang 14 cannot take libstdc++ 12's ranges.
    for (auto at = first; at != seconds_.end(); ++at) {
        const Second& second = at->second;
        figures.push_back(second.figures);
        // A last second that not every loop reached counts as far as it got.
        if (second.shares < loops_) {
            // Worked out on the copy, leaving the entry open for shares still to come.
            figures.back().latency = percentilesOf(second.latency);
            figures.back().endToEnd = percentilesOf(second.endToEnd);
        }
    }
    return figures;
}

std::vector<RunMark> RunRecorder::marks(double from) const {
    std::lock_guard guard(lock_);
    std::vector<RunMark> marks;
    std::copy_if(marks_.begin(), marks_.end(), std::back_inserter(marks),
                 [from](const RunMark& mark) { return mark.atSeconds >= from; });
    return marks;
}

}  // namespace fleet
