// Sending a flow's datagrams, a batch to a system call. It counts and
// records each datagram and returns what happened; it writes nothing.
#ifndef UDP_ECHO_PROBE_SEND_H
#define UDP_ECHO_PROBE_SEND_H

#include "events.h"
#include "flows.h"
#include "options.h"
#include "probe_limits.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

// A call sends at most a window's datagrams, and each may be refused.
inline constexpr std::size_t send_events_max = window_max;

struct SendBuffers {
    unsigned char pool[buffer_pool_size];
    mmsghdr messages[batch_max];
    iovec vectors[batch_max];
    Event events[send_events_max]; // what the last send_datagrams found, in order
    std::size_t event_count;
};

struct SendOutcome {
    std::size_t taken; // sent, or refused by the system and counted so; fewer where the history is full
    bool blocked;      // the socket's buffer was full: the rest is to be tried again later
};

// Sends up to `count` (at most window_max) new datagrams on the flow, `batch`
// to a system call, each stamped with the time its batch left, as many as
// its history has room for; the refusals it met are in buffers->events. A
// refused datagram counts as sent and lost, and apart as not sent.
SendOutcome send_datagrams(Flow *flow, std::size_t count, const ProbeOptions &options, std::size_t batch,
                           SendBuffers *buffers);

// The datagrams that a batch of `size`-byte datagrams holds.
std::size_t batch_for(std::size_t size);

#endif
