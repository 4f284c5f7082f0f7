// The metrics in Prometheus's text exposition format (version 0.0.4), from
// a snapshot of the run's counts: counters for each flow, the round trip as
// a histogram for each address, the time of each target's last echo, and
// the probe's version and start time.
#ifndef UDP_ECHO_PROBE_METRICS_TEXT_H
#define UDP_ECHO_PROBE_METRICS_TEXT_H

#include "address_text.h"
#include "probe_limits.h"

#include <cstddef>
#include <cstdint>

// What each flow counts, in the order the metrics are written.
enum MetricCount : unsigned {
    metric_sent,
    metric_received,
    metric_lost,
    metric_late,
    metric_duplicated,
    metric_reordered,
    metric_corrupted,
    metric_truncated,
    metric_unsolicited,
    metric_not_sent,
    metric_counts,
};

// The kinds of the path's own errors (ICMP and ICMPv6) that answer a datagram.
enum MetricPathError : unsigned {
    metric_port_unreachable,
    metric_host_unreachable,
    metric_time_exceeded,
    metric_fragmentation_needed,
    metric_administratively_prohibited,
    metric_other_error,
    metric_path_errors,
};

struct TargetSnapshot {
    char text[target_text_max + 1];
    std::int64_t last_echo_unix_ns; // 0: none yet
};

struct AddressSnapshot {
    std::size_t target;
    char text[host_text_max + 1];
    std::uint64_t buckets[buckets_max + 1]; // each bucket's own count, not cumulative; the last is +Inf's
    std::uint64_t round_trip_sum_ns;
};

struct FlowSnapshot {
    std::size_t address;
    unsigned number; // among its address's flows
    std::uint64_t counts[metric_counts];
    std::uint64_t path_errors[metric_path_errors];
};

struct MetricsSnapshot {
    const char *version;
    std::int64_t start_unix_ns;
    std::size_t bucket_count;
    std::uint64_t bucket_bounds_ns[buckets_max]; // increasing
    std::size_t target_count;
    TargetSnapshot targets[targets_max];
    std::size_t address_count;
    AddressSnapshot addresses[addresses_max];
    std::size_t flow_count;
    FlowSnapshot flows[sockets_max];
};

// The longest exposition of the largest run: every flow's counters, every
// address's histogram, with the longest label values, escaped.
inline constexpr std::size_t sample_line_max = 160 + 2 * target_text_max + host_text_max;
inline constexpr std::size_t exposition_size_max =
    (sockets_max * (std::size_t{metric_counts} + metric_path_errors) + addresses_max * (buckets_max + 3) + addresses_max + 2) *
        sample_line_max +
    (metric_counts + 6) * 2 * 200;

// Writes the exposition; its size, or 0 if it did not fit in `capacity`.
std::size_t write_exposition(const MetricsSnapshot &snapshot, char *out, std::size_t capacity);

// Nanoseconds written as seconds, exactly, without trailing zeros: 50000 as
// "0.00005". At most 30 characters.
char *put_seconds(char *out, std::uint64_t nanoseconds);

#endif
