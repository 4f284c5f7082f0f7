// The addresses probed: HOST resolved, its first address or, with -a, each
// of them, at PORT; and the source address that --source names.
#ifndef UDP_ECHO_PROBE_TARGETS_H
#define UDP_ECHO_PROBE_TARGETS_H

#include "probe_limits.h"
#include "options.h"
#include "socket_address.h"

#include <sys/socket.h>

#include <cstddef>

struct Endpoint {
    SocketAddress address;
    socklen_t length;
};

struct Targets {
    std::size_t count = 0;
    Endpoint addresses[addresses_max];
    bool has_source = false;
    Endpoint source; // at port 0
};

// Resolves HOST, and the source address if there is one; false, having
// reported why on standard error, when a name does not resolve or the
// options do not fit what it resolved to.
bool resolve_targets(const ProbeOptions &options, Targets *targets);

#endif
