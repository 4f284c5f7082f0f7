// The listening endpoint, the entry's second phase.
#ifndef UDP_ECHO_LISTENER_H
#define UDP_ECHO_LISTENER_H

#include "command_line.h"

#include <cstdint>

// Creates `count` UDP sockets (1 to workers_max) bound at `port` to
// `address` (IPv4's all interfaces when none was given), each reported as it
// is made, and reports the local address once. One takes the port alone, so
// that a second server on a taken port fails at the bind. Several share it
// with SO_REUSEPORT, after the server has claimed the port for itself in its
// network namespace while they bind: where another server or any other
// socket holds the address and port, the start fails in the same way,
// "Address already in use", before any of them is bound, and where another
// start of the same user's holds the claim, with "Port PORT is claimed by
// process PID". Stores the port that the system actually
// bound in `bound_port` (the chosen one when `port` is 0) and the
// descriptors in `descriptors`. Returns whether it succeeded; on a failure,
// reported, every socket made is closed.
bool open_listeners(std::uint16_t port, const ListenAddress &address, int count, int *descriptors,
                    std::uint16_t *bound_port);

#endif
