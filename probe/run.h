// The run: datagrams sent every interval or in a flood, echoes taken and
// judged, waits ended, until the count is sent, the deadline passes or
// SIGINT comes, and the last echoes are waited for.
#ifndef UDP_ECHO_PROBE_RUN_H
#define UDP_ECHO_PROBE_RUN_H

#include "output.h"
#include "run_state.h"

// Before the run: the flows dealt out to the threads, and SIGINT taken
// over. False, having reported why, if the probe cannot.
bool prepare_run(RunState *run);

// The run, to its end.
RunResult run_probe(RunState *run);

#endif
