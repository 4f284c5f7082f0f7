// What the probe writes, and the only part of it that writes: the start
// line, a line for each event (an echo, a loss, a refusal) as ping writes
// them, the status line on a terminal, and the summary, as text or as one
// JSON document.
#ifndef UDP_ECHO_PROBE_OUTPUT_H
#define UDP_ECHO_PROBE_OUTPUT_H

#include "events.h"
#include "options.h"
#include "run_state.h"

#include <cstdint>

void print_start(const RunState &run);
// An event's line, where the run writes them; a failure to receive goes to
// standard error whatever the options.
void print_event(const RunState &run, const Event &event);

// The status line, for runs whose standard output is a terminal.
bool status_line_wanted(const ProbeOptions &options);
void print_status(RunState *run, std::int64_t elapsed_ns);
void clear_status();

// What the run has found, and how it ends.
struct RunResult {
    std::int64_t duration_ns;
    double processor_seconds;
    double busiest_thread_share;
};

int exit_status_of(RunState *run);
void print_summary(RunState *run, const RunResult &result);
void print_json(RunState *run, const RunResult &result);

// A monitor's lines: its start, with where its metrics are served; each
// target's counts and round trips of the last minute; a target's address
// that its name no longer resolves to, and the one that took its place.
void print_monitor_start(const RunState &run, const Endpoint &metrics_at, std::uint16_t metrics_port);
void print_minute_line(const char *target, const Tally &minute);
void print_address_change(const char *target, const Endpoint &from, const Endpoint &to);

#endif
