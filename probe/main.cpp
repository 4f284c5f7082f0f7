// udp-echo-probe: sends UDP datagrams to an echo responder and checks each
// echo byte for byte, like ping for a UDP path. The entry reads the command
// line, resolves the target, opens the flows, runs and reports.
#include "flows.h"
#include "limits.h"
#include "options.h"
#include "output.h"
#include "run.h"
#include "send.h"
#include "targets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char program[] = "udp-echo-probe";
constexpr int usage_status = 2; // also a name that does not resolve, or a failure to set up

ProbeOptions options;
Targets targets;
// The history arrays take 1024 * (8 + 8 + 1) = 17408 bytes a flow, more than 4 MiB for 256 flows,
// which a stack may not hold. Flows stand address by address, as open_flows lays them out and the
// reports expect.
Flow flows[sockets_max];

bool flows_fit(std::size_t flow_count)
{
    if (flow_count > sockets_max) {
        static_cast<void>(std::fprintf(stderr, "%s: %u flows for each of %zu addresses make %zu, more than the %zu a run holds\n",
                     program, options.flows, targets.count, flow_count, sockets_max));
        return false;
    }
    constexpr std::size_t port_max = 65535;
    // The flows take consecutive ports, so the last one decides: from port 65530, 6 flows end at
    // 65535 and fit, while 7 are refused. Port 0 leaves the choice to the system and needs no
    // check.
    if (options.source_port != 0 && options.source_port + flow_count - 1 > port_max) {
        static_cast<void>(std::fprintf(stderr, "%s: %zu flows from port %u would go past port %zu\n", program, flow_count,
                     static_cast<unsigned>(options.source_port), port_max));
        return false;
    }
    // Since there is at least one thread, this also refuses a flow count of 0, by which the
    // reports would otherwise divide.
    if (options.threads > flow_count) {
        static_cast<void>(std::fprintf(stderr, "%s: %u threads for %zu flows: a thread needs a flow of its own at least\n", program,
                     options.threads, flow_count));
        return false;
    }
    return true;
}

// A count is shared out between an address's flows, the first ones taking
// one more where it does not divide evenly: the turns that the interval
// gives them.
std::uint64_t quota_of(unsigned number)
{
    if (options.count == 0) {
        return UINT64_MAX;
    }
    // A count of 10 over 4 flows gives 3, 3, 2 and 2. A count of 2 gives 1, 1, 0 and 0, so a
    // flow's quota may be zero.
    return options.count / options.flows + (number < options.count % options.flows ? 1 : 0);
}

bool open_flows(std::size_t flow_count)
{
    for (std::size_t i = 0; i < flow_count; ++i) {
        // With 2 flows per address, i = 5 is flow 1 of address 2.
        const std::size_t address = i / options.flows;
        const auto number = static_cast<unsigned>(i % options.flows);
        flows[i].address_index = address;
        flows[i].quota = quota_of(number);
        if (!open_flow(&flows[i], targets.addresses[address], static_cast<std::uint32_t>(i), number, options,
                       targets)) {
            return false;
        }
    }
    return true;
}

// Covers the whole range even when open_flows stopped partway, so close_flow also gets flows that
// were never opened, whose fd is still -1.
void close_flows(std::size_t flow_count)
{
    for (std::size_t i = 0; i < flow_count; ++i) {
        close_flow(&flows[i]);
    }
}

int run_and_report(std::size_t flow_count)
{
    // The values are matched to members by position, so a change to the order in RunPlan or
    // FlowSettings must be followed here.
    const RunPlan plan{&options,
                       flows,
                       flow_count,
                       options.flows,
                       FlowSettings{options.size, options.wait_ns, options.flood, options.window,
                                    batch_for(options.size)},
                       status_line_wanted(options)};
    set_echo_lines(!options.flood && !options.quiet && !options.json);
    if (!options.json) {
        print_start(options, targets, options.flows);
    }
    if (!prepare_run(plan)) {
        return usage_status;
    }
    const RunResult result = run_probe(plan);
    // A negative duration marks a run that failed: no summary is printed and the status is 2.
    if (result.duration_ns < 0) {
        return usage_status;
    }
    if (options.json) {
        print_json(options, targets, flows, flow_count, result);
    } else {
        print_summary(options, targets, flows, flow_count, result);
    }
    return exit_status_of(options, flows, flow_count);
}

} // namespace

int main(int argc, char **argv)
{
    switch (parse_options(argc, argv, &options)) {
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
    if (!resolve_targets(options, &targets)) {
        return usage_status;
    }
    const std::size_t flow_count = targets.count * options.flows;
    if (!flows_fit(flow_count)) {
        print_usage_line();
        return usage_status;
    }
    int status = usage_status;
    if (open_flows(flow_count)) {
        status = run_and_report(flow_count);
    }
    close_flows(flow_count);
    // A flush can succeed after an earlier write has failed, so the error indicator is tested as
    // well. Incomplete output overrides the run's own status with 2.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        static_cast<void>(std::fprintf(stderr, "%s: writing standard output: %s\n", program, std::strerror(errno)));
        return usage_status;
    }
    return status;
}
