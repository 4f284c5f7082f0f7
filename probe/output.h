// What the probe writes: the start line, a line per echo as ping writes
// them, the status line on a terminal, and the summary, as text or as one
// JSON document.
#ifndef UDP_ECHO_PROBE_OUTPUT_H
#define UDP_ECHO_PROBE_OUTPUT_H

#include "flows.h"
#include "options.h"
#include "socket_address.h"
#include "targets.h"

#include <cstddef>
#include <cstdint>

// What an echo was found to be.
enum class Verdict { received, duplicated, late, corrupted };

struct EchoReport {
    Verdict verdict;
    std::size_t size;
    bool sequence_known;
    std::uint64_t sequence;
    std::int64_t round_trip_ns; // for an echo of a datagram the flow still has the record of
    bool truncated;
    bool reordered;
    bool longer;              // than the datagram sent
    std::size_t changed_byte; // of a corrupted echo that is not longer
    bool foreign;             // a corrupted echo that is no datagram of the flow's
    bool elsewhere;
    const SocketAddress *from;
};

// The per-echo lines are written, or not (a flood, -q, --json).
void set_echo_lines(bool on);

void print_start(const ProbeOptions &options, const Targets &targets, std::size_t flows_per_address);
void print_echo(const Flow &flow, const EchoReport &report);
void print_lost(const Flow &flow, std::uint64_t sequence);
// A datagram that the system refused, with its error number; the path MTU
// where it was too large for it.
void print_unsent(const Flow &flow, std::uint64_t sequence, int error);

// The status line, for runs whose standard output is a terminal.
bool status_line_wanted(const ProbeOptions &options);
void print_status(const Flow *flows, std::size_t flow_count, std::int64_t elapsed_ns);
void clear_status();

// What the run has found, and how it ends.
struct RunResult {
    std::int64_t duration_ns;
    double processor_seconds;
    double busiest_thread_share;
};

int exit_status_of(const ProbeOptions &options, const Flow *flows, std::size_t flow_count);
void print_summary(const ProbeOptions &options, const Targets &targets, const Flow *flows, std::size_t flow_count,
                   const RunResult &result);
void print_json(const ProbeOptions &options, const Targets &targets, const Flow *flows, std::size_t flow_count,
                const RunResult &result);

#endif
