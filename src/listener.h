// The listening endpoint, the entry's second phase.
#ifndef UDP_ECHO_LISTENER_H
#define UDP_ECHO_LISTENER_H

#include <cstdint>

// Creates an IPv4 UDP socket bound to all interfaces at `port`, reports it and
// stores the port that the system actually bound in `bound_port` (the chosen
// one when `port` is 0). Yields the descriptor, or -1 once a failure has been
// reported.
int open_listener(std::uint16_t port, std::uint16_t *bound_port);

#endif
