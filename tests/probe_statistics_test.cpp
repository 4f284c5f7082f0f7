// The round-trip figures of the probe's summary against those computed here
// from the same round trips kept whole: min, mean and max exactly, mdev as
// the population standard deviation, and each percentile within the
// histogram's error, the smallest round trip with the share at or below it.
// Each distribution is spread over several flows, added up as the summary
// adds them, from a few nanoseconds to tens of seconds.
#include "statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double nanoseconds_per_ms = 1e6;
// The histogram's buckets are a thirty-second of their power of two wide and
// read at their middle: a sixty-fourth of the value at most.
constexpr double histogram_error = 1.0 / 64;

struct Distribution {
    const char *name;
    std::vector<std::uint64_t> round_trips_ns;
};

void PrintTo(const Distribution &distribution, std::ostream *out) { *out << distribution.name; }

std::vector<std::uint64_t> uniform(std::uint64_t low, std::uint64_t high, std::size_t count)
{
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(low + (high - low) * i / (count - 1));
    }
    return values;
}

// A spread that a fixed generator draws the same on every run: most round
// trips near `typical`, a long tail up to a thousand times that.
std::vector<std::uint64_t> long_tailed(std::uint64_t typical, std::size_t count)
{
    std::vector<std::uint64_t> values;
    std::uint64_t state = 0x2545f4914f6cdd1dU;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double unit = static_cast<double>(state >> 11) / static_cast<double>(std::uint64_t{1} << 53);
        // 1 / (1 - u) has a tail like a Pareto distribution's, cut at 1000.
        const double factor = std::min(1000.0, 1.0 / (1.0 - unit));
        values.push_back(static_cast<std::uint64_t>(static_cast<double>(typical) * factor));
    }
    return values;
}

std::vector<std::uint64_t> repeated(std::uint64_t value, std::size_t count)
{
    return std::vector<std::uint64_t>(count, value);
}

std::vector<std::uint64_t> concatenated(std::vector<std::uint64_t> first, const std::vector<std::uint64_t> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Distribution distributions[] = {
    // Ten values far apart: each percentile is one of them, and a rank one
    // lower is another.
    {"TenSpreadOut", {40'000, 1'000, 90'000, 7'000, 300'000, 2'500'000, 12'000, 650'000, 5'000'000, 20'000'000}},
    {"LoopbackMicroseconds", uniform(8'000, 60'000, 5000)},
    {"BelowThirtyTwoNanoseconds", uniform(1, 31, 31)},
    {"LongTailFromAMillisecond", long_tailed(1'000'000, 20'000)},
    {"LongTailFromTwentyMicroseconds", long_tailed(20'000, 3001)},
    {"WideAreaSeconds", uniform(100'000'000, 9'000'000'000, 1001)},
    // Each the lowest value of its bucket, where the bucket's middle lies
    // above every round trip seen.
    {"AllTheSameAtABucketsStart", repeated(std::uint64_t{1} << 20, 50)},
    {"OneRoundTrip", {3'000'000'000}},
    {"TwoClusters", concatenated(repeated(250'000, 980), repeated(40'000'000'000, 20))},
};

class RoundTripFigures : public testing::TestWithParam<Distribution> {};

// The smallest round trip with at least `fraction` of all at or below it.
double exact_percentile_ns(std::vector<std::uint64_t> sorted, double fraction)
{
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted.at(std::max<std::size_t>(rank, 1) - 1));
}

TEST_P(RoundTripFigures, AreThoseOfTheRoundTripsCounted)
{
    const std::vector<std::uint64_t> &values = GetParam().round_trips_ns;
    constexpr std::size_t flows = 3;
    // Large enough that a test's stack would not hold them.
    const auto statistics = std::make_unique<FlowStatistics[]>(flows);
    for (std::size_t i = 0; i < values.size(); ++i) {
        count_round_trip(&statistics[i % flows], values[i]);
    }
    // Two flows make an address's tally, which is added into the total with
    // the third flow's, as the summary adds them.
    const auto address = std::make_unique<Tally>();
    const auto total = std::make_unique<Tally>();
    clear_tally(address.get());
    clear_tally(total.get());
    add_flow(address.get(), statistics[0]);
    add_flow(address.get(), statistics[1]);
    add_tally(total.get(), *address);
    add_flow(total.get(), statistics[2]);

    double sum = 0;
    for (const std::uint64_t value : values) {
        sum += static_cast<double>(value);
    }
    const double count = static_cast<double>(values.size());
    const double mean = sum / count;
    double squares = 0;
    for (const std::uint64_t value : values) {
        squares += (static_cast<double>(value) - mean) * (static_cast<double>(value) - mean);
    }
    const double deviation = std::sqrt(squares / count);
    const double min = static_cast<double>(*std::min_element(values.begin(), values.end()));
    const double max = static_cast<double>(*std::max_element(values.begin(), values.end()));

    const RoundTrips trips = round_trips_of(*total);
    ASSERT_TRUE(trips.any);
    // Sums of squares of round trips in seconds lose digits in a double; a
    // millionth of the mean is far below any figure printed.
    const double rounding_ms = mean / nanoseconds_per_ms * 1e-6;
    EXPECT_DOUBLE_EQ(trips.min_ms, min / nanoseconds_per_ms);
    EXPECT_DOUBLE_EQ(trips.max_ms, max / nanoseconds_per_ms);
    EXPECT_NEAR(trips.mean_ms, mean / nanoseconds_per_ms, rounding_ms);
    EXPECT_NEAR(trips.mdev_ms, deviation / nanoseconds_per_ms, rounding_ms + deviation / nanoseconds_per_ms * 1e-6);

    const struct {
        const char *name;
        double fraction;
        double shown_ms;
    } percentiles[] = {
        {"p50", 0.5, trips.p50_ms},
        {"p90", 0.9, trips.p90_ms},
        {"p99", 0.99, trips.p99_ms},
        {"p99.9", 0.999, trips.p999_ms},
    };
    for (const auto &percentile : percentiles) {
        const double exact_ms = exact_percentile_ns(values, percentile.fraction) / nanoseconds_per_ms;
        EXPECT_NEAR(percentile.shown_ms, exact_ms, exact_ms * histogram_error) << percentile.name;
        // Never outside what was seen.
        EXPECT_GE(percentile.shown_ms, trips.min_ms) << percentile.name;
        EXPECT_LE(percentile.shown_ms, trips.max_ms) << percentile.name;
        EXPECT_DOUBLE_EQ(percentile_ms(*total, percentile.fraction), percentile.shown_ms) << percentile.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, RoundTripFigures, testing::ValuesIn(distributions),
                         [](const testing::TestParamInfo<Distribution> &case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(RoundTripFigures, AreNoneWhereNoRoundTripWasCounted)
{
    const auto statistics = std::make_unique<FlowStatistics>();
    const auto total = std::make_unique<Tally>();
    clear_tally(total.get());
    add_flow(total.get(), *statistics);
    EXPECT_FALSE(round_trips_of(*total).any);
    EXPECT_EQ(percentile_ms(*total, 0.5), 0);
}

} // namespace
