/*
 * Sorts the ends of connection tries into causes and results, and latencies into two kinds of
 * buckets. LatencyHistogram has fine buckets that grow with the value and answers percentiles from
 * them; LatencyBuckets counts against fixed bounds and keeps an exact sum. Both add one sample at
 * a time and can be merged, since their bucket layouts are fixed. Neither locks, so a histogram
 * must not be read while another thread adds to it.
 */
#include "model/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace fleet {

namespace {

struct TryCauseNames {
    std::string_view text;
    std::string_view label;
};

// In TryCause's order.
constexpr std::array<TryCauseNames, kTryCauses> kTryCauseNames{{
    {"connected", "connected"},
    {"bad user name or password", "bad_user_name_or_password"},
    {"not authorized", "not_authorized"},
    {"refused by the broker", "refused_by_broker"},
    {"certificate not trusted", "certificate_not_trusted"},
    {"name mismatch", "name_mismatch"},
    {"handshake failure", "handshake_failure"},
    {"connection refused", "connection_refused"},
    {"timed out", "timed_out"},
    {"proxy failed", "proxy_failed"},
    {"network failure", "network_failure"},
}};

}  // namespace

// No error means the try connected. Error kinds without a case of their own count as network
// failures.
TryCause tryCauseOf(const std::optional<mqtt::Error>& error) {
    if (!error) return TryCause::Connected;
    switch (error->kind) {
    case mqtt::ErrorKind::ConnectionRefusedByBroker:
        // The return codes of MQTT 3.1.1 (and 3.1) for these two refusals.
        if (error->refusalCode == 4) return TryCause::BadCredentials;
        if (error->refusalCode == 5) return TryCause::NotAuthorized;
        return TryCause::RefusedByBroker;
    case mqtt::ErrorKind::TlsUntrusted:
        return TryCause::CertificateNotTrusted;
    case mqtt::ErrorKind::TlsNameMismatch:
        return TryCause::NameMismatch;
    case mqtt::ErrorKind::TlsFailed:
        return TryCause::HandshakeFailure;
    case mqtt::ErrorKind::ConnectionRefused:
        return TryCause::ConnectionRefused;
    case mqtt::ErrorKind::TimedOut:
        return TryCause::TimedOut;
    case mqtt::ErrorKind::ProxyFailed:
        return TryCause::ProxyFailed;
    default:
        return TryCause::NetworkFailure;
    }
}

// A cause not listed here counts as failed, so a new kind of broker refusal needs its own case.
TryResult tryResultOf(TryCause cause) {
    switch (cause) {
    case TryCause::Connected:
        return TryResult::Connected;
    case TryCause::BadCredentials:
    case TryCause::NotAuthorized:
    case TryCause::RefusedByBroker:
        return TryResult::Refused;
    default:
        return TryResult::Failed;
    }
}

// The cause's number is the index, unchecked: a cause added to or moved in TryCause needs the same
// change in the table.
std::string_view tryCauseText(TryCause cause) {
    return kTryCauseNames[static_cast<std::size_t>(cause)].text;
}

std::string_view tryCauseLabel(TryCause cause) {
    return kTryCauseNames[static_cast<std::size_t>(cause)].label;
}

// Values below 32 have a bucket each. For 1000, top is 9 and shift 4; 1000 >> 4 is 62, whose low
// five bits are 30, so the bucket is 5 * 32 + 30 = 190. The largest 64-bit value gives 1919,
// inside the array.
int LatencyHistogram::bucketOf(std::uint64_t micros) {
    if (micros < kSubBuckets) return static_cast<int>(micros);
    // The top bit picks the power of two; the next five bits the bucket within it.
    const int top = static_cast<int>(std::bit_width(micros)) - 1;
    const int shift = top - 5;
    const auto within = static_cast<int>((micros >> shift) & (kSubBuckets - 1));
    return (shift + 1) * kSubBuckets + within;
}

// Undoes bucketOf: bucket 190 has shift 4 and within 30, so it starts at 62 << 4 = 992, is 16 wide
// and has its middle at 1000.
std::uint64_t LatencyHistogram::bucketMiddle(int bucket) {
    if (bucket < kSubBuckets) return static_cast<std::uint64_t>(bucket);
    const int shift = bucket / kSubBuckets - 1;
    const auto within = static_cast<std::uint64_t>(bucket % kSubBuckets);
    const std::uint64_t low = (kSubBuckets + within) << shift;
    return low + ((std::uint64_t{1} << shift) >> 1);
}

void LatencyHistogram::add(std::uint64_t micros) {
    ++buckets_[static_cast<std::size_t>(bucketOf(micros))];
    ++count_;
    max_ = std::max(max_, micros);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::percentile(double share) const {
    if (count_ == 0) return 0;
    // The rank of the sample looked for, rounded up: half of 3 samples asks for the 2nd smallest.
    // A rank of 0 is raised to 1 below, or an empty first bucket would answer.
    const auto wanted = static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(count_)));
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        seen += buckets_[static_cast<std::size_t>(bucket)];
        if (seen >= std::max<std::uint64_t>(wanted, 1)) {
            // A bucket's middle can lie above every sample: a lone 992 has the middle 1000, and
            // max_ brings it back to 992.
            return std::min(bucketMiddle(bucket), max_);
        }
    }
    return max_;
}

void LatencyBuckets::add(std::uint64_t micros) {
    const double seconds = static_cast<double>(micros) / 1e6;
    // The first bound not below the sample, so one equal to a bound counts under it: 1000 µs goes
    // to 0.001, 3000 µs to 0.005. Samples over 10 s reach only the count and the sum.
    const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
    if (bound != kBounds.end()) ++inBucket_[static_cast<std::size_t>(bound - kBounds.begin())];
    ++count_;
    sumMicros_ += micros;
}

void LatencyBuckets::merge(const LatencyBuckets& other) {
    for (std::size_t i = 0; i < inBucket_.size(); ++i) inBucket_[i] += other.inBucket_[i];
    count_ += other.count_;
    sumMicros_ += other.sumMicros_;
}

// inBucket_ holds each bucket's own samples; the running total Prometheus wants is made here.
// Samples above the last bound are not in it, whatever `bound` is.
std::uint64_t LatencyBuckets::atOrBelow(std::size_t bound) const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i <= bound && i < inBucket_.size(); ++i) sum += inBucket_[i];
    return sum;
}

}  // namespace fleet
