// The flow's history: each datagram's record from its send to its echo or
// the end of its wait.
#ifndef UDP_ECHO_PROBE_RECORDS_H
#define UDP_ECHO_PROBE_RECORDS_H

#include "flows.h"

#include <cstdint>

// Records the flow's next datagram, sent at `sent_ns` (or refused, as
// `held` or `unsent`), and counts it; returns its sequence. A datagram
// that still waited in its place in the history is counted lost first.
std::uint64_t open_record(Flow *flow, Record state, std::int64_t sent_ns);

// Ends every wait that is over at `now_ns`: a datagram still waiting is
// lost, a held one gives up its place.
void expire_records(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns);

// When will the oldest wait end; INT64_MAX if nothing waits.
std::int64_t next_expiry_ns(const Flow &flow, std::int64_t wait_ns);

// At an abrupt end: every datagram still waiting is counted lost.
void abandon_records(Flow *flow);

#endif
