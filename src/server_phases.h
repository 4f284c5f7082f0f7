// The two phases that the entry runs after it has accepted the port: opening
// the listening endpoint and serving on it.
#ifndef UDP_ECHO_SERVER_PHASES_H
#define UDP_ECHO_SERVER_PHASES_H

#include <cstdint>

// Creates an IPv4 UDP socket bound to all interfaces at `port`, reports it and
// stores the port that the system actually bound in `bound_port` (the chosen
// one when `port` is 0). Yields the descriptor, or -1 once a failure has been
// reported.
int open_listener(std::uint16_t port, std::uint16_t *bound_port);

// Echoes every datagram that arrives on `descriptor`. Comes back only after the
// wait for datagrams has failed and that failure has been reported.
void serve_requests(int descriptor, std::uint16_t bound_port);

#endif
