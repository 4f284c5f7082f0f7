// Taking a flow's echoes, a batch to a system call, and the verdict on each.
// It counts each echo and returns its verdict; it writes nothing.
#ifndef UDP_ECHO_PROBE_RECEIVE_H
#define UDP_ECHO_PROBE_RECEIVE_H

#include "events.h"
#include "flows.h"
#include "probe_limits.h"
#include "socket_address.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

struct ReceiveBuffers {
    unsigned char pool[buffer_pool_size];
    mmsghdr messages[batch_max];
    iovec vectors[batch_max];
    SocketAddress from[batch_max];
    EchoReport reports[batch_max]; // the verdicts on the last batch taken, in order
};

struct ReceiveOutcome {
    std::size_t count; // echoes taken, their verdicts in the buffers' reports
    int error;         // why the receive failed; 0 if it did not
};

// What an echo is judged by: the size of the datagrams sent, and their wait.
struct Judging {
    std::size_t sent_size;
    std::int64_t wait_ns;
};

// Takes up to `batch` of the echoes that wait on the flow's socket, each
// room for the datagrams' size, and judges each.
ReceiveOutcome receive_echoes(Flow *flow, const Judging &judging, std::size_t batch, ReceiveBuffers *buffers);

// The same, waiting for the first echo up to the socket's receive time-out
// (a flood's, receive_timeout_ns) or a signal.
ReceiveOutcome await_echoes(Flow *flow, const Judging &judging, std::size_t batch, ReceiveBuffers *buffers);

// One echo that came to the flow's socket.
struct Echo {
    const unsigned char *bytes;
    std::size_t size;
    const SocketAddress *from;
    std::int64_t arrived_ns;
};

// Judges a datagram that came to the flow, counts it, and returns the
// verdict.
EchoReport judge_echo(Flow *flow, const Echo &echo, const Judging &judging);

#endif
