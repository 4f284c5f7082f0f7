// A percentile is read from the histogram as the middle of its bucket, kept
// within the least and the greatest round trip seen: at most a sixty-fourth
// of the value from the round trip it stands for.
#include "statistics.h"

#include "clock.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

namespace {

constexpr double percent = 100;
// Shares of one, as percentile_ms takes them, not percents.
constexpr double median = 0.5;
constexpr double ninetieth = 0.9;
constexpr double ninety_ninth = 0.99;
constexpr double ninety_nine_point_ninth = 0.999;

// The position of the highest set bit, 0 to 63: 1000 gives 9. The builtin is undefined for 0,
// which bucket_of keeps out by answering small values first.
unsigned highest_bit(std::uint64_t value)
{
    constexpr unsigned top = 63;
    return top - static_cast<unsigned>(__builtin_clzll(value));
}

// The power of two picks a row of 32 buckets and the five bits after the highest pick the place in
// it. For 1000 ns the highest bit is 9 and the shift 4; 1000 >> 4 is 62, whose low five bits are
// 30, so the bucket is 5 * 32 + 30 = 190. bucket_middle undoes this arithmetic, so the two must
// change together.
std::size_t bucket_of(std::uint64_t round_trip_ns)
{
    if (round_trip_ns < histogram_sub_buckets) {
        return static_cast<std::size_t>(round_trip_ns);
    }
    const unsigned bit = highest_bit(round_trip_ns);
    // Without this a longer round trip would index past the array; the last bucket, 1023, also
    // holds the ordinary values just below 2^36.
    if (bit >= histogram_top_bit) {
        return histogram_buckets - 1;
    }
    const unsigned shift = bit - histogram_sub_bits;
    const std::size_t sub = static_cast<std::size_t>(round_trip_ns >> shift) & (histogram_sub_buckets - 1);
    return (shift + 1) * histogram_sub_buckets + sub;
}

// The middle of a bucket, in nanoseconds.
double bucket_middle(std::size_t bucket)
{
    if (bucket < histogram_sub_buckets) {
        return static_cast<double>(bucket);
    }
    // Bucket 190 gives back shift 4 and sub 30: it starts at 62 << 4 = 992, is 16 wide, and has
    // its middle at 1000.
    const std::size_t shift = bucket / histogram_sub_buckets - 1;
    const std::size_t sub = bucket % histogram_sub_buckets;
    const double low = static_cast<double>((histogram_sub_buckets + sub) << shift);
    const double width = static_cast<double>(std::uint64_t{1} << shift);
    return low + width / 2;
}

// The number of round trips, taken from the buckets themselves, so that it agrees with what
// percentile_ms then walks through.
std::uint64_t counted(const Tally &tally)
{
    return std::accumulate(std::begin(tally.buckets), std::end(tally.buckets), std::uint64_t{0});
}

// As Prometheus counts a bucket: the first whose bound is at or above the
// round trip, where a bucket's count is of those at or below its bound.
void count_exported_round_trip(ExportedRoundTrips *exported, std::uint64_t round_trip_ns)
{
    const std::uint64_t *const end = exported->bounds_ns + exported->bound_count;
    // The bounds must ascend for the binary search. With bounds 100 and 200, a round trip of 100
    // goes to bucket 0, 101 to bucket 1, and 201 to bucket 2, the extra one past every bound.
    const auto bucket = static_cast<std::size_t>(std::lower_bound(exported->bounds_ns, end, round_trip_ns) - exported->bounds_ns);
    bump(exported->buckets[bucket]);
    bump(exported->sum_ns, round_trip_ns);
}

} // namespace

// Called from the flow's own thread alone: the separate loads and stores here would lose updates
// if two threads wrote.
void count_round_trip(FlowStatistics *statistics, std::uint64_t round_trip_ns)
{
    if (statistics->exported.bounds_ns != nullptr) {
        count_exported_round_trip(&statistics->exported, round_trip_ns);
    }
    // The minimum starts at UINT64_MAX, so the first round trip replaces it.
    if (round_trip_ns < value_of(statistics->round_trip_min_ns)) {
        statistics->round_trip_min_ns.store(round_trip_ns, std::memory_order_relaxed);
    }
    if (round_trip_ns > value_of(statistics->round_trip_max_ns)) {
        statistics->round_trip_max_ns.store(round_trip_ns, std::memory_order_relaxed);
    }
    bump(statistics->buckets[bucket_of(round_trip_ns)]);
    // Squares are summed as doubles, since from 2^32 ns (about 4.3 s) a single square no longer
    // fits in 64 bits.
    const auto value = static_cast<double>(round_trip_ns);
    statistics->round_trip_sum_ns += value;
    statistics->round_trip_sum_squares += value * value;
}

void clear_tally(Tally *tally)
{
    *tally = Tally{};
    // Left at zero, the minimum would stay zero through every std::min that follows.
    tally->round_trip_min_ns = UINT64_MAX;
}

// Leaves out the two sums, which are plain doubles, so that it can run while the flow's thread is
// still writing. The values are loaded one by one and need not all belong to the same moment.
void add_flow_counts(Tally *into, const FlowStatistics &flow)
{
    for (unsigned kind = 0; kind < count_kinds; ++kind) {
        into->counts[kind] += value_of(flow.counts[kind]);
    }
    for (std::size_t i = 0; i < histogram_buckets; ++i) {
        into->buckets[i] += value_of(flow.buckets[i]);
    }
    // A flow without round trips holds UINT64_MAX and 0 here, and so changes neither limit.
    into->round_trip_min_ns = std::min(into->round_trip_min_ns, value_of(flow.round_trip_min_ns));
    into->round_trip_max_ns = std::max(into->round_trip_max_ns, value_of(flow.round_trip_max_ns));
}

// Only for a flow whose thread has ended, as it reads the sums that are not atomic.
void add_flow(Tally *into, const FlowStatistics &flow)
{
    add_flow_counts(into, flow);
    into->round_trip_sum_ns += flow.round_trip_sum_ns;
    into->round_trip_sum_squares += flow.round_trip_sum_squares;
}

void add_tally(Tally *into, const Tally &from)
{
    for (unsigned kind = 0; kind < count_kinds; ++kind) {
        into->counts[kind] += from.counts[kind];
    }
    for (std::size_t i = 0; i < histogram_buckets; ++i) {
        into->buckets[i] += from.buckets[i];
    }
    into->round_trip_min_ns = std::min(into->round_trip_min_ns, from.round_trip_min_ns);
    into->round_trip_max_ns = std::max(into->round_trip_max_ns, from.round_trip_max_ns);
    into->round_trip_sum_ns += from.round_trip_sum_ns;
    into->round_trip_sum_squares += from.round_trip_sum_squares;
}

// Three lost of 200 sent give 1.5.
double loss_percent(const Tally &tally)
{
    if (tally.counts[sent] == 0) {
        return 0;
    }
    return percent * static_cast<double>(tally.counts[lost]) / static_cast<double>(tally.counts[sent]);
}

// Walks the buckets, adding up their counts until the rank is reached. With two round trips in
// bucket 10, one in bucket 12 and two in bucket 20, a fraction of 0.5 gives rank ceil(2.5) = 3,
// met at bucket 12.
double percentile_ms(const Tally &tally, double fraction)
{
    const std::uint64_t total = counted(tally);
    if (total == 0) {
        return 0;
    }
    // The smallest round trip with at least `fraction` of all at or below it.
    const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    std::uint64_t below = 0;
    std::size_t bucket = 0;
    // Stops short of the last bucket, so that the index stays valid if the rank is not met
    // earlier.
    for (; bucket < histogram_buckets - 1; ++bucket) {
        below += tally.buckets[bucket];
        // A fraction of 0 gives rank 0, which an empty first bucket would already meet; at least
        // one round trip is asked for.
        if (below >= std::max<std::uint64_t>(rank, 1)) {
            break;
        }
    }
    // A lone round trip of 1007 ns lies in the bucket with middle 1000; the limits bring the
    // answer back to 1007.
    const double middle = std::clamp(bucket_middle(bucket), static_cast<double>(tally.round_trip_min_ns),
                                     static_cast<double>(tally.round_trip_max_ns));
    return milliseconds_of(middle);
}

// Needs a tally with its sums, as add_flow and add_tally fill them. Without round trips all fields
// stay zero and `any` false.
RoundTrips round_trips_of(const Tally &tally)
{
    RoundTrips trips{};
    const std::uint64_t total = counted(tally);
    if (total == 0) {
        return trips;
    }
    const auto n = static_cast<double>(total);
    const double mean = tally.round_trip_sum_ns / n;
    // The mean of the squares less the square of the mean: 2 and 4 ns give 10 - 9 = 1. Rounding
    // can take it just below zero when the values are nearly equal, and the square root would then
    // be NaN.
    const double variance = std::max(0.0, tally.round_trip_sum_squares / n - mean * mean);
    trips.any = true;
    trips.min_ms = milliseconds_of(static_cast<double>(tally.round_trip_min_ns));
    trips.max_ms = milliseconds_of(static_cast<double>(tally.round_trip_max_ns));
    trips.mean_ms = milliseconds_of(mean);
    trips.mdev_ms = milliseconds_of(std::sqrt(variance));
    trips.p50_ms = percentile_ms(tally, median);
    trips.p90_ms = percentile_ms(tally, ninetieth);
    trips.p99_ms = percentile_ms(tally, ninety_ninth);
    trips.p999_ms = percentile_ms(tally, ninety_nine_point_ninth);
    return trips;
}
