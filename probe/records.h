// The flow's history: each datagram's record from its send to its echo or
// the end of its wait, and what became of each sequence after. It counts
// what becomes of each datagram and returns what happened; it writes
// nothing.
#ifndef UDP_ECHO_PROBE_RECORDS_H
#define UDP_ECHO_PROBE_RECORDS_H

#include "events.h"
#include "flows.h"
#include "options.h"

#include <cstddef>
#include <cstdint>

// The datagrams that one flow of a run can have in flight: a flood's window,
// or those its wait holds at the flow's interval (the interval times the
// flows of an address, which take turns).
std::uint64_t in_flight_per_flow(const ProbeOptions &options);

// The records each of `flow_count` flows gets: a power of two, the largest
// the pool shares out evenly in a flood, otherwise the least that holds
// what can be in flight with the margin; 0 if the pool cannot give that
// to every flow.
std::size_t history_slice(const ProbeOptions &options, std::size_t flow_count);

// Gives the flow its `slice` records from `records` and its memory of
// `fates_span` sequences, two bits each, from `fates` (both powers of two,
// and zero, as made).
void attach_history(Flow *flow, DatagramRecord *records, std::size_t slice, std::uint64_t *fates,
                    std::size_t fates_span);

// The sequences that the flow remembers the fate of, for a slice.
std::size_t fates_span_for(std::size_t slice);

// What the flow remembers of `sequence`; sequences older than its memory
// read as answered.
Fate fate_of(const Flow &flow, std::uint64_t sequence);
void set_fate(Flow *flow, std::uint64_t sequence, Fate fate);
// Whether the flow still remembers the fate of `sequence`, which it sent.
bool remembers(const Flow &flow, std::uint64_t sequence);

// The datagrams the flow can send now without taking the record of one
// still in flight.
std::uint64_t history_room(const Flow &flow);

// Records the flow's next datagram, sent at `sent_ns`, and counts it sent;
// the flow must have room for it.
std::uint64_t open_record(Flow *flow, std::int64_t sent_ns);

// Records the flow's next datagram as one the system refused at `now_ns`
// with `error`: it counts as sent, lost and not sent. In a flood it holds
// its place in the window until its wait is over (`hold`). The flow must
// have room for it.
std::uint64_t open_refused_record(Flow *flow, std::int64_t now_ns, int error, bool hold);

// Ends the next wait that is over at `now_ns`: a datagram still waiting is
// lost, and told in `lost`; a held one gives up its place. False once no
// wait that is over is left.
bool expire_next(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns, Event *lost);

// Ends the wait of the datagram `sequence` now, as lost, where it still
// waits (an error from the path answered it); false where it did not.
bool lose_record(Flow *flow, std::uint64_t sequence);

// When will the oldest wait end; INT64_MAX if nothing waits.
std::int64_t next_expiry_ns(const Flow &flow, std::int64_t wait_ns);

// At an abrupt end: the next datagram still waiting is counted lost, and
// told in `lost`. False once none is left.
bool abandon_next(Flow *flow, Event *lost);

#endif
