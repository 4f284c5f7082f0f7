// Taking a flow's echoes, a batch to a system call, and the verdict on each.
#ifndef UDP_ECHO_PROBE_RECEIVE_H
#define UDP_ECHO_PROBE_RECEIVE_H

#include "flows.h"
#include "limits.h"
#include "socket_address.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

struct ReceiveBuffers {
    unsigned char pool[buffer_pool_size];
    mmsghdr messages[batch_max];
    iovec vectors[batch_max];
    SocketAddress from[batch_max];
};

// Takes up to a batch of the echoes that wait on the flow's socket and
// judges each; how many it took.
std::size_t receive_echoes(Flow *flow, const FlowSettings &settings, ReceiveBuffers *buffers);

// The same, waiting for the first echo up to the socket's receive time-out
// (a flood's, receive_timeout_ns) or a signal.
std::size_t await_echoes(Flow *flow, const FlowSettings &settings, ReceiveBuffers *buffers);

// One echo that came to the flow's socket.
struct Echo {
    const unsigned char *bytes;
    std::size_t size;
    const SocketAddress *from;
    std::int64_t arrived_ns;
};

// Judges an echo and counts it.
void judge_echo(Flow *flow, const Echo &echo, const FlowSettings &settings);

#endif
