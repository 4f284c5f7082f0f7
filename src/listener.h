// The listening endpoint, the entry's second phase.
#ifndef UDP_ECHO_LISTENER_H
#define UDP_ECHO_LISTENER_H

#include "address_argument.h"

#include <cstdint>

// Creates a UDP socket bound at `port` to `address` (IPv4's all interfaces
// when none was given), reports it and stores the port that the system
// actually bound in `bound_port` (the chosen one when `port` is 0). Yields
// the descriptor, or -1 once a failure has been reported.
int open_listener(std::uint16_t port, const ListenAddress &address, std::uint16_t *bound_port);

#endif
