/*
 * Sorts latencies into buckets and keeps totals rather than samples. LatencyHistogram picks a
 * bucket from a sample's leading bits, and its percentile walks the counts and turns a bucket back
 * into a value. LatencyBuckets counts against the ascending limits in kBounds, which atOrBelow
 * sums up.
 */
#include "stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace fleet {

int LatencyHistogram::bucketOf(std::uint64_t micros) {
    if (micros < kSubBuckets) return static_cast<int>(micros);
    // The top bit picks the power of two; the next five bits the bucket within it.
    const int top = static_cast<int>(std::bit_width(micros)) - 1;
    // At least 0, since values below 32 have returned already. For 1005, top is 9 and shift 4;
    // 1005 >> 4 is 62, within is 30, and the bucket is 5 * 32 + 30 = 190.
    const int shift = top - 5;
    const auto within = static_cast<int>((micros >> shift) & (kSubBuckets - 1));
    return (shift + 1) * kSubBuckets + within;
}

std::uint64_t LatencyHistogram::bucketMiddle(int bucket) {
    if (bucket < kSubBuckets) return static_cast<std::uint64_t>(bucket);
    const int shift = bucket / kSubBuckets - 1;
    const auto within = static_cast<std::uint64_t>(bucket % kSubBuckets);
    // Adding kSubBuckets restores the top bit that bucketOf masked off: bucket 190 gives 62 << 4 =
    // 992, and half its width of 16 makes 1000.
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
    const auto wanted = static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(count_)));
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        seen += buckets_[static_cast<std::size_t>(bucket)];
        if (seen >= std::max<std::uint64_t>(wanted, 1)) {
            // A bucket's middle can exceed every sample in it: a lone 992 would otherwise report
            // 1000.
            return std::min(bucketMiddle(bucket), max_);
        }
    }
    return max_;
}

void LatencyBuckets::add(std::uint64_t micros) {
    const double seconds = static_cast<double>(micros) / 1e6;
    const auto bound = std::lower_bound(kBounds.begin(), kBounds.end(), seconds);
    // A sample equal to a limit belongs to that limit's bucket. One above the last limit shows
    // only in count_ and sumMicros_.
    if (bound != kBounds.end()) ++inBucket_[static_cast<std::size_t>(bound - kBounds.begin())];
    ++count_;
    sumMicros_ += micros;
}

void LatencyBuckets::merge(const LatencyBuckets& other) {
    for (std::size_t i = 0; i < inBucket_.size(); ++i) inBucket_[i] += other.inBucket_[i];
    count_ += other.count_;
    sumMicros_ += other.sumMicros_;
}

std::uint64_t LatencyBuckets::atOrBelow(std::size_t bound) const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i <= bound && i < inBucket_.size(); ++i) sum += inBucket_[i];
    return sum;
}

}  // namespace fleet
