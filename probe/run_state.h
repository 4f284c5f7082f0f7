// The run's state, in one structure that the entry makes once and passes
// down: the options, the addresses, the flows with their histories and
// counts, the threads with their buffers, and what the output keeps
// between lines. Only what the SIGINT handler must reach lives apart, in
// run.cpp.
#ifndef UDP_ECHO_PROBE_RUN_STATE_H
#define UDP_ECHO_PROBE_RUN_STATE_H

#include "flows.h"
#include "options.h"
#include "probe_limits.h"
#include "receive.h"
#include "send.h"
#include "statistics.h"
#include "targets.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// What the output keeps from one line to the next.
struct OutputState {
    bool echo_lines = true; // the per-echo lines are written (not in a flood, nor with -q or --json)
    // The status line's last reading, for its rate.
    std::uint64_t status_received = 0;
    std::int64_t status_elapsed_ns = 0;
    // The scratch tallies of the summary: one flow's, one address's, all.
    Tally flow_tally;
    Tally address_tally;
    Tally total_tally;
};

struct RunState;

// A thread of the run and the flows it sends and receives on.
struct Worker {
    RunState *run;
    Flow *flows[sockets_max];
    std::size_t count;
    pollfd polls[sockets_max + 1];
    SendBuffers send;
    ReceiveBuffers receive;
    double processor_seconds;
    std::int64_t ended_ns;
    pthread_t thread;
    int wake_fd;
    bool status_line;
};

struct RunState {
    ProbeOptions options;
    Targets targets;
    Flow flows[sockets_max];
    std::size_t flow_count = 0;
    std::uint32_t run_id = 0; // in every datagram's stamp
    // The flows' histories, shared out at the start.
    DatagramRecord records[record_pool_size];
    std::uint64_t fates[fate_pool_words];
    std::size_t batch = 0; // datagrams a system call sends or takes, for the size
    bool status_line = false;
    OutputState output;
    Worker workers[threads_max];
    std::size_t worker_count = 0;
    int supervisor_wake_fd = -1;
    std::atomic<std::size_t> workers_running{0};
    std::int64_t started_ns = 0;
    // A monitor's resolver changes the addresses as the run goes; this lock
    // keeps the addresses, each flow's next target and the metrics' reading
    // of them whole. A flow's thread only ever tries it.
    pthread_mutex_t addresses_lock = PTHREAD_MUTEX_INITIALIZER;
};

#endif
