// The flow's history: each datagram's record from its send to its echo or
// the end of its wait. It counts what becomes of each datagram and returns
// what happened; it writes nothing.
#ifndef UDP_ECHO_PROBE_RECORDS_H
#define UDP_ECHO_PROBE_RECORDS_H

#include "events.h"
#include "flows.h"

#include <cstdint>

struct OpenedRecord {
    std::uint64_t sequence;
    bool displaced; // a datagram that still waited in its place was counted lost first
    Event lost;     // that datagram's loss, where it was
};

// Records the flow's next datagram, sent at `sent_ns` (or refused, as
// `held` or `unsent`), and counts it.
OpenedRecord open_record(Flow *flow, Record state, std::int64_t sent_ns);

// Ends the next wait that is over at `now_ns`: a datagram still waiting is
// lost, and told in `lost`; a held one gives up its place. False once no
// wait that is over is left.
bool expire_next(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns, Event *lost);

// When will the oldest wait end; INT64_MAX if nothing waits.
std::int64_t next_expiry_ns(const Flow &flow, std::int64_t wait_ns);

// At an abrupt end: the next datagram still waiting is counted lost, and
// told in `lost`. False once none is left.
bool abandon_next(Flow *flow, Event *lost);

#endif
