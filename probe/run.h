// The run: datagrams sent every interval or in a flood, echoes taken and
// judged, waits ended, until the count is sent, the deadline passes or
// SIGINT comes, and the last echoes are waited for.
#ifndef UDP_ECHO_PROBE_RUN_H
#define UDP_ECHO_PROBE_RUN_H

#include "flows.h"
#include "options.h"
#include "output.h"

#include <cstddef>

struct RunPlan {
    const ProbeOptions *options;
    Flow *flows;
    std::size_t flow_count;
    std::size_t flows_per_address;
    FlowSettings settings;
    bool status_line;
};

// Before the run: SIGINT is taken over. False, having reported why, if the
// probe cannot.
bool prepare_run(const RunPlan &plan);

// The run, to its end.
RunResult run_probe(const RunPlan &plan);

#endif
