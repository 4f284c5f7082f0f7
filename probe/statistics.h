// What the probe counts for each flow, and the round trips in a histogram of
// fixed size: a run of a day costs the memory of a run of a second. A
// flow's own thread writes its statistics; the status line reads them
// meanwhile, so each value is an atomic that its one writer updates with a
// plain load and store.
#ifndef UDP_ECHO_PROBE_STATISTICS_H
#define UDP_ECHO_PROBE_STATISTICS_H

#include "probe_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

enum Count : unsigned {
    sent,       // datagrams the probe tried to send, refused ones too
    received,   // echoes that answered a datagram in time, the first time
    lost,       // datagrams whose wait passed without an echo, and those refused
    late,       // echoes of datagrams already counted lost
    duplicated, // echoes of datagrams already answered
    reordered,  // received, with a sequence lower than one received before
    corrupted,  // echoes of the run's datagrams with a byte changed, or longer than the datagram
    truncated,  // received, shorter than the datagram
    elsewhere,  // echoes from another address or port than the one asked
    unsent,     // datagrams that the system refused to send
    unsolicited, // datagrams that are none of the run's: no echo, and no effect on the status
    count_kinds,
};

// Round trips in nanoseconds: exact below 32, then 32 buckets for each
// power of two up to 2^36 ns (68 s), each a thirty-second of its power
// wide; longer ones fall in the last.
inline constexpr unsigned histogram_sub_bits = 5;
inline constexpr std::size_t histogram_sub_buckets = std::size_t{1} << histogram_sub_bits;
inline constexpr unsigned histogram_top_bit = 36;
inline constexpr std::size_t histogram_buckets = (histogram_top_bit - histogram_sub_bits + 1) * histogram_sub_buckets;

using Counter = std::atomic<std::uint64_t>;

inline void bump(Counter &counter, std::uint64_t by = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

inline std::uint64_t value_of(const Counter &counter) { return counter.load(std::memory_order_relaxed); }

// A monitor's histogram of round trips, with the buckets it exports: each
// bucket's own count (the last past every bound), and their sum.
struct ExportedRoundTrips {
    const std::uint64_t *bounds_ns = nullptr; // nullptr: not kept
    std::size_t bound_count = 0;
    Counter buckets[buckets_max + 1];
    Counter sum_ns;
    Counter last_echo_ns; // monotonic time of the last echo received, 0 for none
};

struct FlowStatistics {
    Counter counts[count_kinds];
    ExportedRoundTrips exported;
    Counter round_trip_min_ns{UINT64_MAX};
    Counter round_trip_max_ns;
    Counter buckets[histogram_buckets];
    // Read only once the flow's thread has ended.
    double round_trip_sum_ns = 0;
    double round_trip_sum_squares = 0;
};

void count_round_trip(FlowStatistics *statistics, std::uint64_t round_trip_ns);

// The statistics of a flow, an address or the whole run, added up once the
// run has ended (or, for the status line, as they stand).
struct Tally {
    std::uint64_t counts[count_kinds];
    std::uint64_t round_trip_min_ns;
    std::uint64_t round_trip_max_ns;
    double round_trip_sum_ns;
    double round_trip_sum_squares;
    std::uint64_t buckets[histogram_buckets];
};

void clear_tally(Tally *tally);
void add_flow(Tally *into, const FlowStatistics &flow);
void add_tally(Tally *into, const Tally &from);
// The counts and the median alone, as the status line shows them.
void add_flow_counts(Tally *into, const FlowStatistics &flow);

// Lost as a share of those sent, in percent; 0 when none was sent.
double loss_percent(const Tally &tally);

struct RoundTrips {
    bool any;
    double min_ms, mean_ms, max_ms, mdev_ms;
    double p50_ms, p90_ms, p99_ms, p999_ms;
};

RoundTrips round_trips_of(const Tally &tally);
// The round trip below which `fraction` of those counted fall, from the
// histogram, in milliseconds.
double percentile_ms(const Tally &tally, double fraction);

#endif
