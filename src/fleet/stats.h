// What a loop counts of its pads. Counters are written by the loop's thread alone and read
// by the status line from another, so they are atomic; the latency histograms are read on
// the loop's thread, or once the loops have stopped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "ledger.h"
#include "mqtt/types.h"

namespace fleet {

// Latencies in microseconds in buckets of about 3 % width: each power of two is cut in 32.
class LatencyHistogram {
public:
    void add(std::uint64_t micros);
    void merge(const LatencyHistogram& other);
    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }
    // The value below which the given share of the samples lies (0 < share <= 1), to within
    // a bucket; 0 when empty.
    std::uint64_t percentile(double share) const;

private:
    static constexpr int kSubBuckets = 32;
    static constexpr int kBuckets = 64 * kSubBuckets;
    static int bucketOf(std::uint64_t micros);
    static std::uint64_t bucketMiddle(int bucket);

    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

// The reports a pad sends, counted by data type, online reports apart.
enum class ReportKind : std::uint8_t { Console, Minute, TenMinute, Online };
inline constexpr int kReportKinds = 4;

struct PadStats {
    using Counter = std::atomic<std::uint64_t>;
    using Gauge = std::atomic<std::int64_t>;

    std::array<Counter, kReportKinds> published{};
    std::array<Counter, kReportKinds> acknowledged{};
    // Reports whose fate is settled, by outcome.
    std::array<Counter, kOutcomes> settled{};
    Counter reconnections{0};
    Gauge connecting{0};
    Gauge online{0};
    Gauge reconnecting{0};
    Gauge switchedOff{0};
    Gauge unacknowledged{0};
    // PUBACK latencies of the whole run, and of those since the loop last took them.
    LatencyHistogram latency;
    LatencyHistogram recentLatency;
    // Where the pads' records go, when the run keeps a ledger.
    Ledger* ledger = nullptr;

    void count(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    void move(Gauge& gauge, std::int64_t by) { gauge.fetch_add(by, std::memory_order_relaxed); }
};

}  // namespace fleet
