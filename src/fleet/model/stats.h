// What a loop counts of its pads. Counters are written by the loop's thread alone and read
// by the status line from another, so they are atomic; the latency histograms are read on
// the loop's thread, or once the loops have stopped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/ledger.h"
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

// PUBACK latencies in the fixed buckets of the metrics, whose upper bounds are in seconds as
// Prometheus histograms have them, with their sum.
class LatencyBuckets {
public:
    static constexpr std::array<double, 13> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
    void add(std::uint64_t micros);
    void merge(const LatencyBuckets& other);
    // The samples at or below kBounds[bound], bounds below included.
    std::uint64_t atOrBelow(std::size_t bound) const;
    std::uint64_t count() const { return count_; }
    double sumSeconds() const { return static_cast<double>(sumMicros_) / 1e6; }

private:
    std::array<std::uint64_t, kBounds.size()> inBucket_{};  // above every bound: count_ alone
    std::uint64_t count_ = 0;
    std::uint64_t sumMicros_ = 0;
};

// The reports a pad sends, counted by data type, online reports apart.
enum class ReportKind : std::uint8_t { Console, Minute, TenMinute, Online };
inline constexpr int kReportKinds = 4;

// How connection tries ended: connected, refused by the broker in its CONNACK, or failed on
// the way (TLS, the network, the proxy, a time-out).
enum class TryResult : std::uint8_t { Connected, Refused, Failed };

// Why, in more detail: what a user fixes differs for each.
enum class TryCause : std::uint8_t {
    Connected,
    BadCredentials,   // CONNACK: bad user name or password
    NotAuthorized,    // CONNACK: not authorized
    RefusedByBroker,  // CONNACK: any other refusal
    CertificateNotTrusted,
    NameMismatch,
    HandshakeFailure,
    ConnectionRefused,  // nothing listens at the address
    TimedOut,
    ProxyFailed,
    NetworkFailure,
};
inline constexpr int kTryCauses = 11;

TryCause tryCauseOf(const std::optional<mqtt::Error>& error);
TryResult tryResultOf(TryCause cause);
// "certificate not trusted", as the summary and the status line write it.
std::string_view tryCauseText(TryCause cause);
// "certificate_not_trusted", as a metric's label value.
std::string_view tryCauseLabel(TryCause cause);

struct PadStats {
    using Counter = std::atomic<std::uint64_t>;
    using Gauge = std::atomic<std::int64_t>;

    std::array<Counter, kReportKinds> published{};
    std::array<Counter, kReportKinds> acknowledged{};
    std::array<Counter, kReportKinds> failed{};
    // Reports whose fate is settled, by outcome.
    std::array<Counter, kOutcomes> settled{};
    // Reports written again after a reconnection.
    Counter resends{0};
    Counter reconnections{0};
    std::array<Counter, kTryCauses> tries{};  // by TryCause
    Gauge connecting{0};
    Gauge online{0};
    Gauge reconnecting{0};
    Gauge switchedOff{0};
    Gauge unacknowledged{0};
    // PUBACK latencies of the whole run, and of those since the loop last took them.
    LatencyHistogram latency;
    LatencyHistogram recentLatency;
    LatencyBuckets latencyBuckets;
    // The audit: reports its subscriber received (the first copy of each), copies of a report
    // received again, messages on a pad's topic that are no report of its own, and acknowledged
    // reports not received yet.
    Counter delivered{0};
    Counter duplicates{0};
    Counter unmatched{0};
    Gauge awaitingDelivery{0};
    // From a report's first writing to its delivery, as the PUBACK latencies.
    LatencyHistogram endToEnd;
    LatencyHistogram recentEndToEnd;
    LatencyBuckets endToEndBuckets;
    // Where the pads' records go, when the run keeps a ledger.
    Ledger* ledger = nullptr;

    // The loop's thread alone writes: a plain load and store, no locked instruction.
    void count(Counter& counter) {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void move(Gauge& gauge, std::int64_t by) {
        gauge.store(gauge.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
};

}  // namespace fleet
