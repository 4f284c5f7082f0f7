// The request loop, the entry's third phase.
#ifndef UDP_ECHO_REQUEST_LOOP_H
#define UDP_ECHO_REQUEST_LOOP_H

#include "signal_requests.h"

#include <cstdint>

// What a worker's loop is chosen by, once, at its start.
struct ServiceShape {
    std::uint16_t bound_port;
    bool ipv6_socket; // an IPv6 socket, which may take IPv4 senders too
    bool shared;      // several workers share the log
};

// Echoes every datagram that arrives on `descriptor`, bound at the shape's
// port, waking also when one of `notices` (shared by every worker) says a
// request came. Comes back, with its lines written out, once its wait for
// datagrams has failed and that failure has been reported, once another
// worker's has, or once a stop signal has come and the datagram in hand has
// been answered.
void serve_requests(int descriptor, const ServiceShape &shape, const RequestNotices &notices);

#endif
