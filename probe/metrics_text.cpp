// Written with the conventions of Prometheus's own exporters: base units
// (seconds), "_total" for counters, one HELP and TYPE line for each family
// with its samples together. Values are integers or exact decimals, never
// a floating-point rendering, so that a count of 2^64 - 1 reads back as
// itself. A label value holds printable ASCII alone: anything else in a
// target as typed is written as "?", so that the exposition stays UTF-8.
#include "metrics_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t nanoseconds_per_second_u = 1'000'000'000;
constexpr std::uint64_t decimal_radix = 10;
constexpr unsigned second_fraction_digits = 9;
// The longest decimal form of a 64-bit unsigned number, without room for a terminator.
constexpr std::size_t digits_max = 20; // 18446744073709551615

// The output as it grows: `at` is where the next byte goes and `end` is one past the room. Nothing
// here writes a terminating null, so the text's size is only known from `at`.
struct Text {
    char *at;
    char *end;
    bool overflow;
};

void put(Text *text, const char *bytes, std::size_t size)
{
    // Once a piece has not fitted, all later ones are dropped, even those short enough to fit, as
    // they would follow a gap. The callers can so write on without checking, and write_exposition
    // looks at the flag once, at the end.
    if (text->overflow || static_cast<std::size_t>(text->end - text->at) < size) {
        text->overflow = true;
        return;
    }
    std::memcpy(text->at, bytes, size);
    text->at += size;
}

void put(Text *text, const char *string) { put(text, string, std::strlen(string)); }

// Fills the digits from the back: 305 puts '5' at index 19, '0' at 18 and '3' at 17, and the 3
// characters from index 17 on are written. The loop tests after its first digit, so that 0 comes
// out as "0" and not as nothing.
void put_unsigned(Text *text, std::uint64_t value)
{
    char digits[digits_max];
    std::size_t count = 0;
    do {
        digits[digits_max - ++count] = static_cast<char>('0' + value % decimal_radix);
        value /= decimal_radix;
    } while (value != 0);
    put(text, digits + digits_max - count, count);
}

void put_label_value(Text *text, const char *value)
{
    for (const char *at = value; *at != '\0'; ++at) {
        const char c = *at;
        if (c == '\\' || c == '"') {
            const char escaped[] = {'\\', c};
            put(text, escaped, sizeof escaped);
        } else if (c >= ' ' && c < '\x7f') {
            put(text, &c, 1);
        } else {
            put(text, "?");
        }
    }
}

// Closes a sample's labels and ends its line with its whole-number value.
void end_sample(Text *text, std::uint64_t value)
{
    put(text, "} ");
    put_unsigned(text, value);
    put(text, "\n");
}

// Writes the name and the help as they are, without escaping, so a help text must hold no newline
// or backslash.
void put_family(Text *text, const char *name, const char *type, const char *help)
{
    put(text, "# HELP ");
    put(text, name);
    put(text, " ");
    put(text, help);
    put(text, "\n# TYPE ");
    put(text, name);
    put(text, " ");
    put(text, type);
    put(text, "\n");
}

// The first label opens the braces, and the others put a comma before themselves. They are left
// open: the caller closes them, with end_sample or with its own "} ", after the last label.
void put_label(Text *text, const char *name, const char *value, bool first)
{
    put(text, first ? "{" : ",");
    put(text, name);
    put(text, "=\"");
    put_label_value(text, value);
    put(text, "\"");
}

// The target and address labels of an address's series.
void put_address_labels(Text *text, const MetricsSnapshot &snapshot, std::size_t address)
{
    // An address refers to its target by index, so several addresses of one name share the target
    // label and differ in the address label. It opens the braces, so it has to come right after
    // the metric's name.
    put_label(text, "target", snapshot.targets[snapshot.addresses[address].target].text, true);
    put_label(text, "address", snapshot.addresses[address].text, false);
}

void put_flow_labels(Text *text, const MetricsSnapshot &snapshot, const FlowSnapshot &flow)
{
    put_address_labels(text, snapshot, flow.address);
    char number[digits_max + 1];
    static_cast<void>(std::snprintf(number, sizeof number, "%u", flow.number));
    put_label(text, "flow", number, false);
}

struct CountFamily {
    const char *name;
    const char *help;
};

// The place in this table is also the index into a flow's counts, so the order here must be that
// of the counts. A row moved alone would publish one count under another's name.
constexpr CountFamily count_families[metric_counts] = {
    {"udp_echo_probe_sent_total", "Datagrams sent, and those the system refused to send."},
    {"udp_echo_probe_received_total", "Echoes that answered a datagram within its wait, the first time."},
    {"udp_echo_probe_lost_total",
     "Datagrams whose wait passed without an echo, answered by a path error, or refused by the system."},
    {"udp_echo_probe_late_total", "Echoes of datagrams already counted lost, once for each."},
    {"udp_echo_probe_duplicated_total", "Echoes of datagrams already answered."},
    {"udp_echo_probe_reordered_total", "Echoes received with a sequence lower than one received before."},
    {"udp_echo_probe_corrupted_total", "Echoes from the target with a byte changed, or longer than the datagram."},
    {"udp_echo_probe_truncated_total", "Echoes received shorter than the datagram."},
    {"udp_echo_probe_unsolicited_total", "Datagrams that came to a flow's port and answer none of its own."},
    {"udp_echo_probe_not_sent_total", "Datagrams the system refused to send (counted lost too)."},
};

// Indexed by the same number as a flow's path_errors, so the two orders have to agree.
constexpr const char *path_error_kind_names[metric_path_errors] = {
    "port_unreachable", "host_unreachable", "time_exceeded", "fragmentation_needed", "administratively_prohibited",
    "other",
};

void put_counts(Text *text, const MetricsSnapshot &snapshot)
{
    // The families are the outer loop because the format wants the samples of one family together
    // under its HELP and TYPE. Going flow by flow would scatter them.
    for (unsigned kind = 0; kind < metric_counts; ++kind) {
        put_family(text, count_families[kind].name, "counter", count_families[kind].help);
        for (std::size_t i = 0; i < snapshot.flow_count; ++i) {
            put(text, count_families[kind].name);
            put_flow_labels(text, snapshot, snapshot.flows[i]);
            end_sample(text, snapshot.flows[i].counts[kind]);
        }
    }
}

void put_path_errors(Text *text, const MetricsSnapshot &snapshot)
{
    constexpr char name[] = "udp_echo_probe_path_errors_total";
    put_family(text, name, "counter", "ICMP and ICMPv6 errors that answered a datagram, by kind.");
    for (std::size_t i = 0; i < snapshot.flow_count; ++i) {
        // Each kind is written for each flow, at 0 too, so that a series exists before its first
        // error and a rate over it sees the step from 0 to 1.
        for (unsigned kind = 0; kind < metric_path_errors; ++kind) {
            put(text, name);
            put_flow_labels(text, snapshot, snapshot.flows[i]);
            put_label(text, "kind", path_error_kind_names[kind], false);
            end_sample(text, snapshot.flows[i].path_errors[kind]);
        }
    }
}

// The room is for the digits, the point, the fraction and one character more. The size comes from
// the end that put_seconds returns, so no terminator is needed.
void put_seconds_value(Text *text, std::uint64_t nanoseconds)
{
    char seconds[digits_max + second_fraction_digits + 2];
    put(text, seconds, static_cast<std::size_t>(put_seconds(seconds, nanoseconds) - seconds));
}

// One line of the histogram: the echoes whose round trip was at most `bound` seconds, those of the
// smaller buckets included.
void put_bucket(Text *text, const MetricsSnapshot &snapshot, std::size_t address, const char *bound,
                std::uint64_t cumulative)
{
    put(text, "udp_echo_probe_round_trip_seconds_bucket");
    put_address_labels(text, snapshot, address);
    put_label(text, "le", bound, false);
    end_sample(text, cumulative);
}

void put_histograms(Text *text, const MetricsSnapshot &snapshot)
{
    put_family(text, "udp_echo_probe_round_trip_seconds", "histogram",
               "Round trips of the echoes received, from the send to the echo's arrival.");
    for (std::size_t a = 0; a < snapshot.address_count; ++a) {
        const AddressSnapshot &address = snapshot.addresses[a];
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < snapshot.bucket_count; ++b) {
            // The snapshot counts each bucket apart, while the format wants running totals. With
            // two bounds and buckets of 3, 2 and 1, the lines say 3, 5 and, for +Inf, 6.
            cumulative += address.buckets[b];
            char bound[digits_max + second_fraction_digits + 2];
            *put_seconds(bound, snapshot.bucket_bounds_ns[b]) = '\0';
            put_bucket(text, snapshot, a, bound, cumulative);
        }
        // An address has one bucket more than there are bounds, for the round trips beyond the
        // last. Leaving it out would make +Inf miss the slowest echoes.
        cumulative += address.buckets[snapshot.bucket_count];
        put_bucket(text, snapshot, a, "+Inf", cumulative);
        put(text, "udp_echo_probe_round_trip_seconds_sum");
        put_address_labels(text, snapshot, a);
        put(text, "} ");
        put_seconds_value(text, address.round_trip_sum_ns);
        // The newline at the front ends the sum's line, which end_sample cannot do as it writes
        // whole numbers only.
        put(text, "\nudp_echo_probe_round_trip_seconds_count");
        put_address_labels(text, snapshot, a);
        // The same total as +Inf, which the format requires to be equal to the count.
        end_sample(text, cumulative);
    }
}

void put_targets_and_probe(Text *text, const MetricsSnapshot &snapshot)
{
    put_family(text, "udp_echo_probe_last_echo_timestamp_seconds", "gauge",
               "Unix time of the last echo received from the target, 0 if none yet.");
    for (std::size_t t = 0; t < snapshot.target_count; ++t) {
        put(text, "udp_echo_probe_last_echo_timestamp_seconds");
        put_label(text, "target", snapshot.targets[t].text, true);
        put(text, "} ");
        // The cast keeps the value only while it is not negative; a time before 1970 would come
        // out as a huge one.
        put_seconds_value(text, static_cast<std::uint64_t>(snapshot.targets[t].last_echo_unix_ns));
        put(text, "\n");
    }
    put_family(text, "udp_echo_probe_info", "gauge", "The probe's version, as a label; always 1.");
    put(text, "udp_echo_probe_info");
    put_label(text, "version", snapshot.version, true);
    put(text, "} 1\n");
    put_family(text, "udp_echo_probe_start_time_seconds", "gauge", "Unix time at which the probe started.");
    put(text, "udp_echo_probe_start_time_seconds ");
    put_seconds_value(text, static_cast<std::uint64_t>(snapshot.start_unix_ns));
    put(text, "\n");
}

} // namespace

// Writes the exact decimal in integer arithmetic and returns its end: 1'500'000'000 gives "1.5"
// and 2'000'000'000 gives "2". After a fraction there is no terminating null, so a caller that
// wants a string sets it at the returned end, as put_histograms does.
char *put_seconds(char *out, std::uint64_t nanoseconds)
{
    // The terminator that snprintf adds is overwritten by the point when there is a fraction.
    char *at = out + std::snprintf(out, digits_max + 1, "%llu",
                                   static_cast<unsigned long long>(nanoseconds / nanoseconds_per_second_u));
    std::uint64_t fraction = nanoseconds % nanoseconds_per_second_u;
    if (fraction == 0) {
        return at;
    }
    // Nine digits, the trailing zeros then taken off.
    *at++ = '.';
    char *const digits = at;
    at += second_fraction_digits;
    // Filling all nine places from the back keeps the leading zeros: 10'000'000 ns leaves
    // "0.010000000", which is then cut to "0.01".
    for (char *digit = at; digit != digits; fraction /= decimal_radix) {
        *--digit = static_cast<char>('0' + fraction % decimal_radix);
    }
    // Stops at the latest at the first digit that is not 0. There is one, as a fraction of 0 has
    // already returned, so the loop cannot reach the point.
    while (at[-1] == '0') {
        --at;
    }
    return at;
}

// The text is all or nothing for the caller: where it did not fit, the result is 0, though `out`
// holds the part that did. On success the size alone marks the end, as no null follows.
std::size_t write_exposition(const MetricsSnapshot &snapshot, char *out, std::size_t capacity)
{
    Text text{out, out + capacity, false};
    put_counts(&text, snapshot);
    put_path_errors(&text, snapshot);
    put_histograms(&text, snapshot);
    put_targets_and_probe(&text, snapshot);
    return text.overflow ? 0 : static_cast<std::size_t>(text.at - out);
}
