// The addresses probed: HOST resolved, its first address or, with -a, each
// of them, at PORT, or a monitor's targets resolved likewise, each at its
// own port; and the source address that --source names.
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

// A name given, and its addresses among the run's.
struct TargetName {
    const char *text; // as given: HOST, or a monitor's TARGET
    const char *host; // the name or address to resolve: `text`, or `host_part` of a TARGET
    char host_part[target_text_max + 1];
    std::uint16_t port;
    std::size_t first_address;
    std::size_t address_count;
};

struct Targets {
    std::size_t count = 0;
    Endpoint addresses[addresses_max];
    std::size_t name_of[addresses_max]; // each address's name
    std::size_t name_count = 0;
    TargetName names[targets_max];
    Family family = Family::any; // what the names are resolved to, with the source's family
    bool has_source = false;
    Endpoint source; // at port 0
};

// Resolves HOST, and the source address if there is one; false, having
// reported why on standard error, when a name does not resolve or the
// options do not fit what it resolved to.
bool resolve_targets(const ProbeOptions &options, Targets *targets);

// A monitor's later look at a name: the addresses it resolves to now, as
// at the start (the first alone without -a), at most `room`; how many, 0
// where it does not resolve (reported on standard error).
std::size_t resolve_again(const ProbeOptions &options, const Targets &targets, const TargetName &name, Endpoint *found,
                          std::size_t room);

#endif
