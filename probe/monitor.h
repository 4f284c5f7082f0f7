// A monitor's own threads beside the run's: one serves the metrics and
// writes each target's line every minute, the other resolves the targets'
// names again at their interval. Neither touches the run's schedule: they
// read its counts, and hand a flow a new address that its thread takes
// when it can.
#ifndef UDP_ECHO_PROBE_MONITOR_H
#define UDP_ECHO_PROBE_MONITOR_H

#include "run_state.h"

// Listens for the metrics, writes the start line and starts both threads;
// false, having reported why, if it cannot. Before the run starts.
bool start_monitor(RunState *run);

// Once the run has ended: both threads stopped and joined, and the
// listening socket closed.
void stop_monitor(RunState *run);

#endif
