// udp-echo-probe: sends UDP datagrams to an echo responder and checks each
// echo byte for byte, like ping for a UDP path. The entry reads the command
// line, resolves the target, opens the flows, runs and reports.
#include "flows.h"
#include "monitor.h"
#include "options.h"
#include "output.h"
#include "clock.h"
#include "probe_limits.h"
#include "program.h"
#include "records.h"
#include "run.h"
#include "run_state.h"
#include "send.h"
#include "targets.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int usage_status = 2; // also a name that does not resolve, or a failure to set up

// The run's one state, too large for the stack.
RunState run_state;

bool flows_fit(const RunState &run, std::size_t flow_count)
{
    const ProbeOptions &options = run.options;
    const Targets &targets = run.targets;
    if (flow_count > sockets_max) {
        static_cast<void>(std::fprintf(stderr, "%s: %u flows for each of %zu addresses make %zu, more than the %zu a run holds\n",
                     program_name, options.flows, targets.count, flow_count, sockets_max));
        return false;
    }
    constexpr std::size_t port_max = 65535;
    if (options.source_port != 0 && options.source_port + flow_count - 1 > port_max) {
        static_cast<void>(std::fprintf(stderr, "%s: %zu flows from port %u would go past port %zu\n", program_name, flow_count,
                     static_cast<unsigned>(options.source_port), port_max));
        return false;
    }
    if (options.threads > flow_count) {
        static_cast<void>(std::fprintf(stderr, "%s: %u threads for %zu flows: a thread needs a flow of its own at least\n", program_name,
                     options.threads, flow_count));
        return false;
    }
    return true;
}

// A count is shared out between an address's flows, the first ones taking
// one more where it does not divide evenly: the turns that the interval
// gives them.
std::uint64_t quota_of(const ProbeOptions &options, unsigned number)
{
    if (options.count == 0) {
        return UINT64_MAX;
    }
    return options.count / options.flows + (number < options.count % options.flows ? 1 : 0);
}

// Each flow's slice of the records and of the fates, where the pool holds
// what the options can keep in flight.
bool share_out_histories(RunState *run)
{
    const ProbeOptions &options = run->options;
    const std::size_t slice = history_slice(options, run->flow_count);
    if (slice == 0) {
        char wait[seconds_text_max];
        char interval[seconds_text_max];
        put_seconds(wait, options.wait_ns);
        put_seconds(interval, options.interval_ns);
        static_cast<void>(std::fprintf(
            stderr,
            "%s: -W %s over -i %s keeps up to %llu datagrams in flight on a flow; for %zu flow%s (--flows %u, "
            "%zu address%s) that is more than the %zu records the probe holds in all (each flow's a power of two, "
            "with a margin of %zu): send less often (-i), wait less (-W) or use fewer flows\n",
            program_name, wait, interval, static_cast<unsigned long long>(in_flight_per_flow(options)),
            run->flow_count, run->flow_count == 1 ? "" : "s", options.flows, run->targets.count,
            run->targets.count == 1 ? "" : "es", record_pool_size, history_margin));
        return false;
    }
    const std::size_t span = fates_span_for(slice);
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        attach_history(&run->flows[i], run->records + i * slice, slice, run->fates + i * (span / fates_per_word),
                       span);
    }
    return true;
}

// The run's number in every stamp: from the system's random source, or
// where that fails, from the clock and the process.
std::uint32_t draw_run_id()
{
    std::uint32_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) {
        return id;
    }
    constexpr unsigned high_half = 32;
    constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15U; // an odd multiplier that spreads every bit
    const auto mixed =
        static_cast<std::uint64_t>(monotonic_ns()) * golden_gamma ^ static_cast<std::uint64_t>(getpid());
    return static_cast<std::uint32_t>(mixed >> high_half);
}

bool open_flows(RunState *run)
{
    const ProbeOptions &options = run->options;
    Flow *const flows = run->flows;
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        const std::size_t address = i / options.flows;
        const auto number = static_cast<unsigned>(i % options.flows);
        flows[i].address_index = address;
        flows[i].quota = quota_of(options, number);
        flows[i].run = run->run_id;
        if (!open_flow(&flows[i], run->targets.addresses[address], static_cast<std::uint32_t>(i), number, options,
                       run->targets)) {
            return false;
        }
    }
    return true;
}

void close_flows(RunState *run)
{
    for (std::size_t i = 0; i < run->flow_count; ++i) {
        close_flow(&run->flows[i]);
    }
}

// A monitor: no line for each echo, no summary; it ends well when it is
// stopped, whatever it found, as what it found is in its metrics.
int monitor_until_stopped(RunState *run)
{
    run->batch = batch_for(run->options.size);
    run->status_line = false;
    run->output.echo_lines = false;
    if (!prepare_run(run)) {
        return usage_status;
    }
    if (!start_monitor(run)) {
        stop_monitor(run);
        return usage_status;
    }
    const RunResult result = run_probe(run);
    stop_monitor(run);
    return result.duration_ns < 0 ? usage_status : EXIT_SUCCESS;
}

int run_and_report(RunState *run)
{
    const ProbeOptions &options = run->options;
    run->batch = batch_for(options.size);
    run->status_line = status_line_wanted(options);
    run->output.echo_lines = !options.flood && !options.quiet && !options.json;
    if (!options.json) {
        print_start(*run);
    }
    if (!prepare_run(run)) {
        return usage_status;
    }
    const RunResult result = run_probe(run);
    if (result.duration_ns < 0) {
        return usage_status;
    }
    if (options.json) {
        print_json(run, result);
    } else {
        print_summary(run, result);
    }
    return exit_status_of(run);
}

} // namespace

int main(int argc, char **argv)
{
    RunState *const run = &run_state;
    switch (parse_options(argc, argv, &run->options)) {
    case ParseOutcome::help:
        print_help();
        return EXIT_SUCCESS;
    case ParseOutcome::version:
        print_version();
        return EXIT_SUCCESS;
    case ParseOutcome::refused:
        return usage_status;
    case ParseOutcome::run:
        break;
    }
    if (!resolve_targets(run->options, &run->targets)) {
        return usage_status;
    }
    const std::size_t flow_count = run->targets.count * run->options.flows;
    if (!flows_fit(*run, flow_count)) {
        print_usage_line();
        return usage_status;
    }
    run->flow_count = flow_count;
    if (!share_out_histories(run)) {
        print_usage_line();
        return usage_status;
    }
    run->run_id = draw_run_id();
    int status = usage_status;
    if (open_flows(run)) {
        status = run->options.metrics_at != nullptr ? monitor_until_stopped(run) : run_and_report(run);
    }
    close_flows(run);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: writing standard output: %s\n", program_name, std::strerror(errno)));
        return usage_status;
    }
    return status;
}
