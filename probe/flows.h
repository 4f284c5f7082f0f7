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

// Where a datagram of the flow's history stands.
enum class Record : std::uint8_t {
    none,    // nothing sent with this sequence yet
    waiting, // sent; its echo not yet come, its wait not yet over
    held,    // refused by the system; in a flood it holds its place in the window until its wait is over
    done,    // its echo came, its wait passed, or it was refused
};

struct DatagramRecord {
    std::uint64_t sequence;
    std::int64_t sent_ns;
    Record state;
};

// What became of a sequence, as the flow remembers it after its record.
enum class Fate : std::uint8_t {
    open,     // in flight, or not yet sent
    answered, // an echo came: the next is a duplicate
    lost,     // its wait passed without an echo: the next is late
    refused,  // it never left: no echo of it can come
};

struct Flow {
    std::size_t address_index = 0;
    std::uint64_t quota = 0; // datagrams it is to send; UINT64_MAX until stopped
    std::uint64_t next_sequence = 0;
    std::uint64_t oldest = 0; // no datagram before it waits or is held
    std::uint64_t highest_received = 0;
    DatagramRecord *records = nullptr; // its slice of the run's pool
    std::size_t history_mask = 0;      // the slice's size less one, a power of two less one
    std::uint64_t *fates = nullptr;    // two bits for each sequence
    std::size_t fates_mask = 0;        // the sequences remembered less one
    FlowStatistics statistics;
    int fd = -1;
    std::uint32_t id = 0;  // the stamp's flow: its place among all flows
    std::uint32_t run = 0; // the stamp's run
    unsigned number = 0;   // its place among its address's flows
    unsigned in_flight = 0; // waiting or held
    int path_mtu = 0;       // the last the system told of, 0 if none
    int last_refusal = 0;   // the error of the last datagram that the system refused, 0 if none
    std::int64_t last_refusal_ns = 0;
    Endpoint target;
    std::uint16_t source_port = 0;
    bool any_received = false;
    // A monitor's new address for the flow, which the resolver leaves here
    // under the run's address lock and the flow's thread takes when it can
    // have the lock without waiting.
    std::atomic<bool> retarget{false};
    Endpoint next_target;
};

inline DatagramRecord &record_of(Flow *flow, std::uint64_t sequence)
{
    return flow->records[sequence & flow->history_mask];
}

inline const DatagramRecord &record_of(const Flow &flow, std::uint64_t sequence)
{
    return flow.records[sequence & flow.history_mask];
}

// The record of `sequence`, if the flow still has it.
inline bool has_record(const Flow &flow, std::uint64_t sequence)
{
    const DatagramRecord &record = record_of(flow, sequence);
    return record.sequence == sequence && record.state != Record::none;
}

// A flood's thread of one flow waits in the receive itself, which the
// system ends at least this often, so that the thread still sees its
// deadline, its waits end and SIGINT.
inline constexpr std::int64_t receive_timeout_ns = 10 * nanoseconds_per_millisecond;

// Opens the socket of a flow to `target`, numbered `number` among its
// address's flows and `id` among all, with the options' traffic class,
// fragmentation and source. False, having reported why, if it cannot.
bool open_flow(Flow *flow, const Endpoint &target, std::uint32_t id, unsigned number, const ProbeOptions &options,
               const Targets &targets);
void close_flow(Flow *flow);

// The path MTU that the system knows towards `target`, 0 if it cannot say.
int path_mtu_to(const Endpoint &target);

#endif
