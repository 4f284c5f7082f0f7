// The probe's command line: `udp-echo-probe [options] HOST [PORT]`, or as a
// monitor `udp-echo-probe --metrics [ADDRESS:]PORT [options] TARGET...`.
#ifndef UDP_ECHO_PROBE_OPTIONS_H
#define UDP_ECHO_PROBE_OPTIONS_H

#include "clock.h"
#include "probe_limits.h"

#include <cstddef>
#include <cstdint>

// -M: what the system may do with a datagram too large for the path.
enum class FragmentPolicy { system_default, forbid, discover, allow };

// -4, -6, or either.
enum class Family { any, ipv4, ipv6 };

// The round trip's histogram as the metrics give it: each bucket's upper
// bound, increasing; +Inf after them.
struct BucketBounds {
    std::size_t count;
    std::uint64_t bounds_ns[buckets_max];
};

// smokeping_prober's: 50 us doubled 19 times, to 26.2144 s.
inline constexpr std::size_t default_bucket_count = 20;
inline constexpr std::uint64_t default_first_bound_ns = 50'000;
constexpr BucketBounds default_bucket_bounds()
{
    BucketBounds bounds{default_bucket_count, {}};
    for (std::size_t k = 0; k < default_bucket_count; ++k) {
        bounds.bounds_ns[k] = default_first_bound_ns << k;
    }
    return bounds;
}

struct ProbeOptions {
    const char *host = nullptr;
    std::uint16_t port = default_port;
    std::uint64_t count = 0; // datagrams to each address; 0 until stopped
    std::int64_t interval_ns = nanoseconds_per_second;
    bool flood = false;
    std::int64_t deadline_ns = 0; // 0: none
    std::int64_t wait_ns = nanoseconds_per_second;
    unsigned flows = 1;
    unsigned threads = 1;
    unsigned window = default_window;
    bool all_addresses = false;
    std::size_t size = default_size;
    FragmentPolicy fragments = FragmentPolicy::system_default;
    int traffic_class = -1; // -1: the system's
    const char *source = nullptr;
    std::uint16_t source_port = 0; // 0: the system's choice
    bool quiet = false;
    bool json = false;
    bool loss_limited = false;
    double max_loss_percent = 0;
    Family family = Family::any;
    // A monitor: the address its metrics are served at ([ADDRESS:]PORT as
    // given), its targets as given, how often their names are resolved
    // again, and its histogram's buckets.
    const char *metrics_at = nullptr;
    char *const *target_texts = nullptr;
    std::size_t target_count = 0;
    std::int64_t resolve_every_ns = 60 * nanoseconds_per_second;
    BucketBounds buckets = default_bucket_bounds();
};

enum class ParseOutcome { run, help, version, refused };

// Reads the command line into `options`. A refusal has been reported on
// standard error, with the usage line, by the time it returns.
ParseOutcome parse_options(int argc, char **argv, ProbeOptions *options);

// Writes a time of whole nanoseconds as seconds, in the form the options
// read: the whole seconds and as many decimals as it needs, at most nine.
inline constexpr std::size_t seconds_text_max = 32;
void put_seconds(char (&text)[seconds_text_max], std::int64_t nanoseconds);

void print_help();
void print_version();
// The usage line, after a refusal found once the options were read.
void print_usage_line();

#endif
