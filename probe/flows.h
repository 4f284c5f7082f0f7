// A flow: one socket, with a source port of its own, that sends to one
// address and takes that address's echoes, and the record of its last
// datagrams.
#ifndef UDP_ECHO_PROBE_FLOWS_H
#define UDP_ECHO_PROBE_FLOWS_H

#include "clock.h"
#include "probe_limits.h"
#include "options.h"
#include "statistics.h"
#include "targets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// What became of a datagram of the flow's history.
enum class Record : std::uint8_t {
    none,     // nothing sent with this sequence yet
    waiting,  // sent; its echo not yet come, its wait not yet over
    held,     // refused by the system; in a flood it holds its place in the window until its wait is over
    answered, // its echo came
    lost,     // its wait passed without an echo
    unsent,   // refused by the system
};

struct Flow {
    std::size_t address_index = 0;
    std::uint64_t quota = 0; // datagrams it is to send; UINT64_MAX until stopped
    std::uint64_t next_sequence = 0;
    std::uint64_t oldest = 0; // no datagram before it waits or is held
    std::uint64_t highest_received = 0;
    std::uint64_t record_sequence[history_size];
    std::int64_t record_sent_ns[history_size];
    FlowStatistics statistics;
    int fd = -1;
    std::uint32_t id = 0; // the stamp's flow: its place among all flows
    unsigned number = 0;  // its place among its address's flows
    unsigned in_flight = 0; // waiting or held
    int path_mtu = 0;       // the last the system told of, 0 if none
    Endpoint target;
    std::uint16_t source_port = 0;
    bool any_received = false;
    Record record_state[history_size];
    // A monitor's new address for the flow, which the resolver leaves here
    // under the run's address lock and the flow's thread takes when it can
    // have the lock without waiting.
    std::atomic<bool> retarget{false};
    Endpoint next_target;
};

// A flood's thread of one flow waits in the receive itself, which the
// system ends at least this often, so that the thread still sees its
// deadline, its waits end and SIGINT.
inline constexpr std::int64_t receive_timeout_ns = 10 * nanoseconds_per_millisecond;

inline std::size_t record_index(std::uint64_t sequence) { return sequence & (history_size - 1); }

// Opens the socket of a flow to `target`, numbered `number` among its
// address's flows and `id` among all, with the options' traffic class,
// fragmentation and source. False, having reported why, if it cannot.
bool open_flow(Flow *flow, const Endpoint &target, std::uint32_t id, unsigned number, const ProbeOptions &options,
               const Targets &targets);
void close_flow(Flow *flow);

// The path MTU that the system knows towards `target`, 0 if it cannot say.
int path_mtu_to(const Endpoint &target);

#endif
