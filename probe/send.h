// Sending a flow's datagrams, a batch to a system call.
#ifndef UDP_ECHO_PROBE_SEND_H
#define UDP_ECHO_PROBE_SEND_H

#include "flows.h"
#include "limits.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

struct SendBuffers {
    unsigned char pool[buffer_pool_size];
    mmsghdr messages[batch_max];
    iovec vectors[batch_max];
};

struct SendOutcome {
    std::size_t taken; // sent, or refused by the system and counted so
    bool blocked;      // the socket's buffer was full: the rest is to be tried again later
};

// Sends up to `count` new datagrams on the flow, each stamped with the time
// its batch left.
SendOutcome send_datagrams(Flow *flow, std::size_t count, const FlowSettings &settings, SendBuffers *buffers);

// The datagrams that a batch of `size`-byte datagrams holds.
std::size_t batch_for(std::size_t size);

#endif
