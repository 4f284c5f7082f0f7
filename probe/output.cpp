// Standard output's failures are not tested at each printf: a failed write
// sets the stream's error indicator, which the entry tests once at the end
// and reports, as the output of the whole run is then incomplete.
#include "output.h"

#include "address_text.h"
#include "clock.h"
#include "program.h"
#include "statistics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr double median = 0.5;
constexpr std::size_t heading_size = 64; // "flow 63, port 65535: "

// Returned by value, so a text can be used straight in a printf argument: the temporary lives
// until the whole call is done, and two texts in one call do not overwrite each other.
struct EndpointText {
    char text[endpoint_text_max + 1];
};

// put_endpoint returns the place just after the text it wrote, where the terminator goes; the
// extra byte in the array leaves room for it.
EndpointText endpoint_text(const SocketAddress &address)
{
    EndpointText out{};
    *put_endpoint(out.text, address) = '\0';
    return out;
}

struct HostText {
    char text[host_text_max + 1];
};

// The same as endpoint_text but for the host alone, for places where the port is printed on its
// own or once for all addresses.
HostText host_text(const SocketAddress &address)
{
    HostText out{};
    *put_host(out.text, address) = '\0';
    return out;
}

double milliseconds(std::int64_t nanoseconds) { return milliseconds_of(static_cast<double>(nanoseconds)); }
double seconds(std::int64_t nanoseconds) { return seconds_of(static_cast<double>(nanoseconds)); }

// Flushes after each line, so that echoes show up as they come even when the output is a pipe,
// which is otherwise buffered in blocks.
void end_line()
{
    static_cast<void>(std::fputc('\n', stdout));
    static_cast<void>(std::fflush(stdout));
}

// Names one cause, the first that applies. The changed byte is printed only when the echo is
// neither too long nor foreign to the flow.
void print_corruption(const EchoReport &report)
{
    if (report.longer) {
        static_cast<void>(std::printf(" corrupted: longer than the datagram sent"));
    } else if (report.foreign) {
        static_cast<void>(std::printf(" corrupted: not a datagram of this flow"));
    } else {
        static_cast<void>(std::printf(" corrupted: byte %zu differs", report.changed_byte));
    }
}

// The remarks add up: one echo can be late, truncated and reordered at once. Duplicated and late
// exclude each other, because the verdict holds a single value.
void print_remarks(const Flow &flow, const EchoReport &report, std::size_t sent_size)
{
    if (report.verdict == Verdict::duplicated) {
        static_cast<void>(std::printf(" (DUP!)"));
    }
    if (report.verdict == Verdict::late) {
        static_cast<void>(std::printf(" (late)"));
    }
    if (report.truncated) {
        static_cast<void>(std::printf(" (truncated from %zu)", sent_size));
    }
    if (report.reordered) {
        static_cast<void>(std::printf(" (reordered)"));
    }
    if (report.elsewhere) {
        static_cast<void>(std::printf(" (not from %s)", endpoint_text(flow.target.address).text));
    }
}

// The error of the last datagram that the system refused any of `count`
// flows, 0 if none.
int last_refusal_of(const Flow *flows, std::size_t count)
{
    int error = 0;
    std::int64_t when_ns = INT64_MIN;
    for (std::size_t i = 0; i < count; ++i) {
        if (flows[i].last_refusal != 0 && flows[i].last_refusal_ns >= when_ns) {
            error = flows[i].last_refusal;
            when_ns = flows[i].last_refusal_ns;
        }
    }
    return error;
}

void print_counts(const Tally &tally, int last_refusal)
{
    static_cast<void>(std::printf("%llu late, %llu duplicated, %llu reordered, %llu corrupted, %llu truncated, %llu from elsewhere, "
                "%llu unsolicited, %llu not sent",
                static_cast<unsigned long long>(tally.counts[late]),
                static_cast<unsigned long long>(tally.counts[duplicated]),
                static_cast<unsigned long long>(tally.counts[reordered]),
                static_cast<unsigned long long>(tally.counts[corrupted]),
                static_cast<unsigned long long>(tally.counts[truncated]),
                static_cast<unsigned long long>(tally.counts[elsewhere]),
                static_cast<unsigned long long>(tally.counts[unsolicited]),
                static_cast<unsigned long long>(tally.counts[unsent])));
    if (tally.counts[unsent] != 0 && last_refusal != 0) {
        static_cast<void>(std::printf(" (the last: %s)", std::strerror(last_refusal)));
    }
}

// Leaves the line open: print_block ends it, while print_summary and its total first add the run's
// time. The percentage has four significant digits, so one lost of three shows as 33.33.
void print_loss(const Tally &tally)
{
    static_cast<void>(std::printf("%llu sent, %llu received, %.4g%% loss", static_cast<unsigned long long>(tally.counts[sent]),
                static_cast<unsigned long long>(tally.counts[received]), loss_percent(tally)));
}

// Prints two whole lines, or nothing when the tally has no round trip, so that no made-up zeros
// appear after a run without echoes.
void print_round_trips(const char *indent, const Tally &tally)
{
    const RoundTrips trips = round_trips_of(tally);
    if (!trips.any) {
        return;
    }
    static_cast<void>(std::printf("%srtt min/mean/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", indent, trips.min_ms, trips.mean_ms,
                trips.max_ms, trips.mdev_ms));
    static_cast<void>(std::printf("%srtt p50/p90/p99/p99.9 = %.3f/%.3f/%.3f/%.3f ms\n", indent, trips.p50_ms, trips.p90_ms,
                trips.p99_ms, trips.p999_ms));
}

void print_path_mtu(const char *indent, int path_mtu)
{
    if (path_mtu != 0) {
        static_cast<void>(std::printf("%spath MTU %d, as the system knows it\n", indent, path_mtu));
    }
}

// The last path MTU that the system told any of `count` flows of.
int path_mtu_of(const Flow *flows, std::size_t count)
{
    // The search runs in the order of the array, not of time: with values 1500, 0 and 1400 the
    // result is 1400. It stays 0 when no flow was told one.
    int path_mtu = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (flows[i].path_mtu != 0) {
            path_mtu = flows[i].path_mtu;
        }
    }
    return path_mtu;
}

// The block of a flow or an address: its loss, its other counts and its
// round trips.
void print_block(const char *heading, const Tally &tally, const Flow *flows, std::size_t count)
{
    constexpr char indent[] = "    ";
    static_cast<void>(std::printf("  %s", heading));
    print_loss(tally);
    static_cast<void>(std::printf("\n%s", indent));
    print_counts(tally, last_refusal_of(flows, count));
    static_cast<void>(std::printf("\n"));
    print_round_trips(indent, tally);
    print_path_mtu(indent, path_mtu_of(flows, count));
}

void print_address_blocks(RunState *run)
{
    const Targets &targets = run->targets;
    const Flow *const flows = run->flows;
    const std::size_t flows_per_address = run->options.flows;
    Tally &address_tally = run->output.address_tally;
    Tally &flow_tally = run->output.flow_tally;
    for (std::size_t a = 0; a < targets.count; ++a) {
        const Flow *first = flows + a * flows_per_address;
        static_cast<void>(std::printf("%s\n", endpoint_text(targets.addresses[a].address).text));
        clear_tally(&address_tally);
        for (std::size_t f = 0; f < flows_per_address; ++f) {
            clear_tally(&flow_tally);
            add_flow(&flow_tally, first[f].statistics);
            add_tally(&address_tally, flow_tally);
            if (flows_per_address > 1) {
                char heading[heading_size];
                static_cast<void>(std::snprintf(heading, sizeof heading, "flow %u, port %u: ", first[f].number,
                              static_cast<unsigned>(first[f].source_port)));
                print_block(heading, flow_tally, &first[f], 1);
            }
        }
        if (flows_per_address == 1 || targets.count > 1) {
            char heading[heading_size];
            if (flows_per_address == 1) {
                static_cast<void>(std::snprintf(heading, sizeof heading, "port %u: ", static_cast<unsigned>(first->source_port)));
            } else {
                static_cast<void>(std::snprintf(heading, sizeof heading, "all flows: "));
            }
            print_block(heading, address_tally, first, flows_per_address);
        }
    }
}

// Clears the tally first, so the result covers just the given flows, whatever the tally held
// before.
void add_all(Tally *into, const Flow *flows, std::size_t count)
{
    clear_tally(into);
    for (std::size_t i = 0; i < count; ++i) {
        add_flow(into, flows[i].statistics);
    }
}

// The length of the UTF-8 sequence that starts `text`, 0 if it is not one
// (a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or beyond U+10FFFF).
std::size_t utf8_sequence_length(const unsigned char *text)
{
    constexpr unsigned char ascii_end = 0x80;
    constexpr unsigned char two_byte_lead = 0xc2;
    constexpr unsigned char three_byte_lead = 0xe0;
    constexpr unsigned char four_byte_lead = 0xf0;
    constexpr unsigned char lead_end = 0xf5;
    constexpr unsigned char continuation_mask = 0xc0;
    constexpr unsigned char continuation = 0x80;
    constexpr unsigned char surrogate_lead = 0xed;
    constexpr unsigned char surrogate_second = 0xa0;   // 0xed 0xa0.. starts U+D800
    constexpr unsigned char overlong_three = 0xa0;     // 0xe0 below it: overlong
    constexpr unsigned char overlong_four = 0x90;      // 0xf0 below it: overlong
    constexpr unsigned char beyond_unicode_lead = 0xf4;
    constexpr unsigned char beyond_unicode_second = 0x90; // 0xf4 0x90.. is past U+10FFFF
    const unsigned char lead = text[0];
    if (lead < ascii_end) {
        return 1;
    }
    std::size_t length = 0;
    if (lead >= two_byte_lead && lead < three_byte_lead) {
        length = 2;
    } else if (lead >= three_byte_lead && lead < four_byte_lead) {
        length = 3;
    } else if (lead >= four_byte_lead && lead < lead_end) {
        length = 4;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & continuation_mask) != continuation) {
            return 0; // the terminating NUL ends a sequence cut short here too
        }
    }
    const unsigned char second = text[1];
    if ((lead == three_byte_lead && second < overlong_three) || (lead == surrogate_lead && second >= surrogate_second) ||
        (lead == four_byte_lead && second < overlong_four) ||
        (lead == beyond_unicode_lead && second >= beyond_unicode_second)) {
        return 0;
    }
    return length;
}

// JSON: names are the probe's own; the host is the user's text, escaped,
// and each byte of it that is not UTF-8 written as U+FFFD, so that the
// document is UTF-8 whatever the name holds.
void print_json_string(const char *text)
{
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char delete_character = 0x7f;
    static_cast<void>(std::fputc('"', stdout));
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != '\0') {
        const unsigned char c = *at;
        const std::size_t length = utf8_sequence_length(at);
        if (length == 0) {
            static_cast<void>(std::printf("\\ufffd"));
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            static_cast<void>(std::printf("\\%c", c));
        } else if (c < first_printable || c == delete_character) {
            static_cast<void>(std::printf("\\u%04x", c));
        } else {
            static_cast<void>(std::fwrite(at, 1, length, stdout));
        }
        at += length;
    }
    static_cast<void>(std::fputc('"', stdout));
}

// The key is present even without round trips, with null as its value, so a reader of the document
// need not test for a missing member.
void print_json_round_trips(const Tally &tally)
{
    const RoundTrips trips = round_trips_of(tally);
    if (!trips.any) {
        static_cast<void>(std::printf("\"rtt_ms\": null"));
        return;
    }
    static_cast<void>(std::printf("\"rtt_ms\": {\"min\": %.4f, \"mean\": %.4f, \"max\": %.4f, \"mdev\": %.4f, "
                "\"p50\": %.4f, \"p90\": %.4f, \"p99\": %.4f, \"p99.9\": %.4f}",
                trips.min_ms, trips.mean_ms, trips.max_ms, trips.mdev_ms, trips.p50_ms, trips.p90_ms, trips.p99_ms,
                trips.p999_ms));
}

// Zero means that no path MTU is known, and is written as null so that it cannot be read as a
// measured size.
void print_json_path_mtu(int path_mtu)
{
    if (path_mtu == 0) {
        static_cast<void>(std::printf("\"path_mtu\": null"));
    } else {
        static_cast<void>(std::printf("\"path_mtu\": %d", path_mtu));
    }
}

// The members of a flow's, an address's or the run's object.
void print_json_tally(const Tally &tally, const Flow *flows, std::size_t count)
{
    const char *const names[count_kinds] = {"sent",      "received",  "lost",      "late",           "duplicated",
                                            "reordered", "corrupted", "truncated", "from_elsewhere", "not_sent",
                                            "unsolicited"};
    for (unsigned kind = 0; kind < count_kinds; ++kind) {
        static_cast<void>(std::printf("\"%s\": %llu, ", names[kind], static_cast<unsigned long long>(tally.counts[kind])));
    }
    const int refusal = last_refusal_of(flows, count);
    if (refusal == 0) {
        static_cast<void>(std::printf("\"last_refusal\": null, "));
    } else {
        static_cast<void>(std::printf("\"last_refusal\": "));
        print_json_string(std::strerror(refusal));
        static_cast<void>(std::printf(", "));
    }
    static_cast<void>(std::printf("\"loss_percent\": %.6g, ", loss_percent(tally)));
    print_json_round_trips(tally);
    static_cast<void>(std::printf(", "));
    print_json_path_mtu(path_mtu_of(flows, count));
}

// Why an address fails the run, if it does: no echo came from it, or it
// lost more than --max-loss allows.
enum class AddressFailure { none, no_echo, loss_above_limit };

AddressFailure address_failure(const ProbeOptions &options, const Tally &address)
{
    if (address.counts[received] == 0) {
        return AddressFailure::no_echo;
    }
    if (options.loss_limited && loss_percent(address) > options.max_loss_percent) {
        return AddressFailure::loss_above_limit;
    }
    return AddressFailure::none;
}

// The address `a`'s tally, in `into`.
void tally_address(const RunState &run, std::size_t a, Tally *into)
{
    add_all(into, run.flows + a * run.options.flows, run.options.flows);
}

// With several addresses, the line that names those that failed, and why.
void print_failed_addresses(RunState *run)
{
    const Targets &targets = run->targets;
    if (targets.count < 2) {
        return;
    }
    bool any = false;
    for (std::size_t a = 0; a < targets.count; ++a) {
        tally_address(*run, a, &run->output.address_tally);
        const AddressFailure failure = address_failure(run->options, run->output.address_tally);
        if (failure == AddressFailure::none) {
            continue;
        }
        static_cast<void>(std::printf("%s%s", any ? ", " : "failed: ", endpoint_text(targets.addresses[a].address).text));
        if (failure == AddressFailure::no_echo) {
            static_cast<void>(std::printf(" (no echo)"));
        } else {
            static_cast<void>(std::printf(" (%.4g%% loss, above --max-loss %.9g%%)", loss_percent(run->output.address_tally),
                                          run->options.max_loss_percent));
        }
        any = true;
    }
    if (any) {
        static_cast<void>(std::printf("\n"));
    }
}

void print_json_failed_addresses(RunState *run)
{
    const Targets &targets = run->targets;
    static_cast<void>(std::printf("  \"failed_addresses\": ["));
    bool any = false;
    for (std::size_t a = 0; a < targets.count; ++a) {
        tally_address(*run, a, &run->output.address_tally);
        if (address_failure(run->options, run->output.address_tally) != AddressFailure::none) {
            static_cast<void>(std::printf("%s\"%s\"", any ? ", " : "", host_text(targets.addresses[a].address).text));
            any = true;
        }
    }
    static_cast<void>(std::printf("],\n"));
}

void print_json_flows(const Flow *first, std::size_t flows_per_address, Tally *scratch)
{
    Tally &flow_tally = *scratch;
    static_cast<void>(std::printf("\"flows\": ["));
    for (std::size_t f = 0; f < flows_per_address; ++f) {
        clear_tally(&flow_tally);
        add_flow(&flow_tally, first[f].statistics);
        static_cast<void>(std::printf("%s\n        {\"flow\": %u, \"source_port\": %u, ", f == 0 ? "" : ",", first[f].number,
                    static_cast<unsigned>(first[f].source_port)));
        print_json_tally(flow_tally, &first[f], 1);
        static_cast<void>(std::printf("}"));
    }
    static_cast<void>(std::printf("\n      ]"));
}

void print_json_addresses(RunState *run)
{
    const Targets &targets = run->targets;
    const Flow *const flows = run->flows;
    const std::size_t flows_per_address = run->options.flows;
    Tally &address_tally = run->output.address_tally;
    static_cast<void>(std::printf("  \"addresses\": ["));
    for (std::size_t a = 0; a < targets.count; ++a) {
        const Flow *first = flows + a * flows_per_address;
        add_all(&address_tally, first, flows_per_address);
        static_cast<void>(std::printf("%s\n    {\"address\": \"%s\", \"port\": %u,\n      ", a == 0 ? "" : ",",
                    host_text(targets.addresses[a].address).text,
                    static_cast<unsigned>(port_of(targets.addresses[a].address))));
        print_json_tally(address_tally, first, flows_per_address);
        const AddressFailure failure = address_failure(run->options, address_tally);
        static_cast<void>(std::printf(", \"failed\": %s", failure == AddressFailure::none ? "false" : "true"));
        static_cast<void>(std::printf(",\n      "));
        print_json_flows(first, flows_per_address, &run->output.flow_tally);
        static_cast<void>(std::printf("}"));
    }
    static_cast<void>(std::printf("\n  ],\n"));
}

// The first few of a flow's unsolicited datagrams, each on a line; then a
// line that says the rest are counted alone.
void print_unsolicited(const Flow &flow, const EchoReport &report)
{
    if (report.unsolicited_number > unsolicited_lines_max + 1) {
        return;
    }
    if (report.unsolicited_number == unsolicited_lines_max + 1) {
        static_cast<void>(std::printf("more unsolicited datagrams on flow=%u: counted, not shown", flow.number));
    } else {
        static_cast<void>(std::printf("%zu bytes from %s: flow=%u unsolicited: no datagram of this run", report.size,
                                      endpoint_text(*report.from).text, flow.number));
    }
    end_line();
}

void print_echo(const RunState &run, const Flow &flow, const EchoReport &report)
{
    if (report.verdict == Verdict::unsolicited) {
        print_unsolicited(flow, report);
        return;
    }
    static_cast<void>(std::printf("%zu bytes from %s: flow=%u", report.size, endpoint_text(*report.from).text, flow.number));
    if (report.sequence_known) {
        static_cast<void>(std::printf(" seq=%llu", static_cast<unsigned long long>(report.sequence)));
    }
    if (report.verdict == Verdict::corrupted) {
        print_corruption(report);
        if (report.elsewhere) {
            static_cast<void>(std::printf(" (not from %s)", endpoint_text(flow.target.address).text));
        }
    } else {
        // Without the record of its send, an echo has no round trip to give.
        if (report.round_trip_known) {
            static_cast<void>(std::printf(" time=%.3f ms", milliseconds(report.round_trip_ns)));
        }
        print_remarks(flow, report, run.options.size);
    }
    end_line();
}

void print_lost(const Flow &flow, std::uint64_t sequence)
{
    static_cast<void>(std::printf("no echo from %s: flow=%u seq=%llu", endpoint_text(flow.target.address).text, flow.number,
                static_cast<unsigned long long>(sequence)));
    end_line();
}

void print_unsent(const Flow &flow, std::uint64_t sequence, int error)
{
    static_cast<void>(std::printf("cannot send to %s: flow=%u seq=%llu: %s", endpoint_text(flow.target.address).text, flow.number,
                static_cast<unsigned long long>(sequence), std::strerror(error)));
    if (error == EMSGSIZE && flow.path_mtu != 0) {
        static_cast<void>(std::printf(" (path MTU %d)", flow.path_mtu));
    }
    end_line();
}

void print_receive_failure(const Flow &flow, int error)
{
    static_cast<void>(std::fprintf(stderr, "%s: receiving on flow %u: %s\n", program_name, flow.number, std::strerror(error)));
}

} // namespace

void print_start(const RunState &run)
{
    const ProbeOptions &options = run.options;
    const Targets &targets = run.targets;
    const std::size_t flows_per_address = options.flows;
    static_cast<void>(std::printf("PROBE %s (", options.host));
    for (std::size_t a = 0; a < targets.count; ++a) {
        static_cast<void>(std::printf("%s%s", a == 0 ? "" : ", ", host_text(targets.addresses[a].address).text));
    }
    static_cast<void>(std::printf(") port %u: %zu bytes, %zu flow%s%s, ", static_cast<unsigned>(options.port), options.size,
                flows_per_address, flows_per_address == 1 ? "" : "s", targets.count > 1 ? " per address" : ""));
    if (options.flood) {
        static_cast<void>(std::printf("flood, window %u", options.window));
    } else {
        char interval[seconds_text_max];
        put_seconds(interval, options.interval_ns);
        static_cast<void>(std::printf("every %s s", interval));
    }
    end_line();
}

void print_event(const RunState &run, const Event &event)
{
    if (event.kind == EventKind::receive_failure) {
        print_receive_failure(*event.flow, event.error);
        return;
    }
    if (!run.output.echo_lines) {
        return;
    }
    switch (event.kind) {
    case EventKind::echo:
        print_echo(run, *event.flow, event.echo);
        return;
    case EventKind::lost:
        print_lost(*event.flow, event.sequence);
        return;
    case EventKind::refused:
        print_unsent(*event.flow, event.sequence, event.error);
        return;
    case EventKind::receive_failure:
        break;
    }
}

bool status_line_wanted(const ProbeOptions &options)
{
    // On a pipe or in a file the line's control sequences would be noise, so a terminal is
    // required. Flood and quiet runs print no line per echo that could break up the status line.
    return (options.flood || options.quiet) && isatty(STDOUT_FILENO) == 1;
}

void print_status(RunState *run, std::int64_t elapsed_ns)
{
    Tally &total_tally = run->output.total_tally;
    std::uint64_t &status_received = run->output.status_received;
    std::int64_t &status_elapsed_ns = run->output.status_elapsed_ns;
    clear_tally(&total_tally);
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        add_flow_counts(&total_tally, run->flows[i].statistics);
    }
    const std::uint64_t now_received = total_tally.counts[received];
    const double span = seconds(elapsed_ns - status_elapsed_ns);
    const double rate = span > 0 ? static_cast<double>(now_received - status_received) / span : 0;
    status_received = now_received;
    status_elapsed_ns = elapsed_ns;
    static_cast<void>(std::printf("\rsent %llu, received %llu, %.4g%% loss, %.0f/s, p50 %.3f ms\x1b[K",
                static_cast<unsigned long long>(total_tally.counts[sent]),
                static_cast<unsigned long long>(now_received), loss_percent(total_tally), rate,
                percentile_ms(total_tally, median)));
    static_cast<void>(std::fflush(stdout));
}

// Erases the status line and leaves the cursor at its start, so that the next output does not
// begin behind old text.
void clear_status()
{
    static_cast<void>(std::printf("\r\x1b[K"));
    static_cast<void>(std::fflush(stdout));
}

int exit_status_of(RunState *run)
{
    const ProbeOptions &options = run->options;
    Tally &total_tally = run->output.total_tally;
    add_all(&total_tally, run->flows, run->flow_count);
    if (total_tally.counts[received] == 0 || total_tally.counts[corrupted] != 0) {
        return 1;
    }
    if (options.loss_limited && loss_percent(total_tally) > options.max_loss_percent) {
        return 1;
    }
    for (std::size_t a = 0; a < run->targets.count; ++a) {
        tally_address(*run, a, &run->output.address_tally);
        if (address_failure(options, run->output.address_tally) != AddressFailure::none) {
            return 1;
        }
    }
    return 0;
}

void print_summary(RunState *run, const RunResult &result)
{
    const ProbeOptions &options = run->options;
    const Targets &targets = run->targets;
    const Flow *const flows = run->flows;
    const std::size_t flow_count = run->flow_count;
    const std::size_t flows_per_address = options.flows;
    Tally &total_tally = run->output.total_tally;
    static_cast<void>(std::printf("\n--- %s port %u echo statistics ---\n", options.host, static_cast<unsigned>(options.port)));
    if (targets.count > 1 || flows_per_address > 1) {
        print_address_blocks(run);
        static_cast<void>(std::printf("in all:\n"));
    }
    add_all(&total_tally, flows, flow_count);
    print_loss(total_tally);
    static_cast<void>(std::printf(", time %.0f ms\n", milliseconds(result.duration_ns)));
    print_counts(total_tally, last_refusal_of(flows, flow_count));
    static_cast<void>(std::printf("\n"));
    print_round_trips("", total_tally);
    if (targets.count == 1 && flows_per_address == 1) {
        print_path_mtu("", flows[0].path_mtu);
    }
    print_failed_addresses(run);
    static_cast<void>(std::fflush(stdout));
}

void print_json(RunState *run, const RunResult &result)
{
    const ProbeOptions &options = run->options;
    const Flow *const flows = run->flows;
    const std::size_t flow_count = run->flow_count;
    const std::size_t flows_per_address = options.flows;
    Tally &total_tally = run->output.total_tally;
    static_cast<void>(std::printf("{\n  \"host\": "));
    print_json_string(options.host);
    static_cast<void>(std::printf(", \"port\": %u, \"size\": %zu, \"flows_per_address\": %zu,\n",
                static_cast<unsigned>(options.port), options.size, flows_per_address));
    static_cast<void>(std::printf("  \"flood\": %s, \"interval_s\": %.9g, \"wait_s\": %.9g, \"window\": %u, \"duration_s\": %.6f,\n",
                options.flood ? "true" : "false", options.flood ? 0.0 : seconds(options.interval_ns),
                seconds(options.wait_ns), options.flood ? options.window : 1U, seconds(result.duration_ns)));
    add_all(&total_tally, flows, flow_count);
    static_cast<void>(std::printf("  \"total\": {"));
    print_json_tally(total_tally, flows, flow_count);
    static_cast<void>(std::printf("},\n"));
    print_json_addresses(run);
    print_json_failed_addresses(run);
    static_cast<void>(std::printf("  \"processor\": {\"seconds\": %.6f, \"busiest_thread\": %.4f},\n", result.processor_seconds,
                result.busiest_thread_share));
    static_cast<void>(std::printf("  \"exit_status\": %d\n}\n", exit_status_of(run)));
    static_cast<void>(std::fflush(stdout));
}

void print_monitor_start(const RunState &run, const Endpoint &metrics_at, std::uint16_t metrics_port)
{
    const ProbeOptions &options = run.options;
    const Targets &targets = run.targets;
    static_cast<void>(std::printf("MONITOR %zu target%s:", targets.name_count, targets.name_count == 1 ? "" : "s"));
    for (std::size_t t = 0; t < targets.name_count; ++t) {
        const TargetName &name = targets.names[t];
        static_cast<void>(std::printf("%s %s (", t == 0 ? "" : ",", name.text));
        for (std::size_t a = 0; a < name.address_count; ++a) {
            const Endpoint &address = targets.addresses[name.first_address + a];
            static_cast<void>(std::printf("%s%s", a == 0 ? "" : ", ", endpoint_text(address.address).text));
        }
        static_cast<void>(std::printf(")"));
    }
    static_cast<void>(std::printf(": %zu bytes, %u flow%s per address, ", options.size, options.flows,
                                  options.flows == 1 ? "" : "s"));
    if (options.flood) {
        static_cast<void>(std::printf("flood, window %u", options.window));
    } else {
        static_cast<void>(std::printf("every %g s", seconds(options.interval_ns)));
    }
    SocketAddress shown = metrics_at.address;
    if (shown.any.sa_family == AF_INET6) {
        shown.ipv6.sin6_port = htons(metrics_port);
    } else {
        shown.ipv4.sin_port = htons(metrics_port);
    }
    static_cast<void>(std::printf("; metrics at http://%s/metrics", endpoint_text(shown).text));
    end_line();
}

void print_minute_line(const char *target, const Tally &minute)
{
    static_cast<void>(std::printf("%s: ", target));
    print_loss(minute);
    if (minute.counts[received] == 0) {
        static_cast<void>(std::printf(", rtt p50 - ms p99 - ms (last minute)\n"));
        return;
    }
    constexpr double ninety_ninth = 0.99;
    static_cast<void>(std::printf(", rtt p50 %.3f ms p99 %.3f ms (last minute)\n", percentile_ms(minute, median),
                                  percentile_ms(minute, ninety_ninth)));
}

void print_address_change(const char *target, const Endpoint &from, const Endpoint &to)
{
    static_cast<void>(std::printf("%s: now %s", target, endpoint_text(to.address).text));
    static_cast<void>(std::printf(" (was %s)\n", endpoint_text(from.address).text));
}
