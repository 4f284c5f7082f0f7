// A host and a port in one argument, as fping and smokeping_prober take
// their hosts: "HOST", "HOST:PORT", "[IPV6]:PORT" or "[IPV6]"; an IPv6
// address without brackets is a host alone, as its colons cannot be told
// from a port's.
#ifndef UDP_ECHO_PROBE_TARGET_TEXT_H
#define UDP_ECHO_PROBE_TARGET_TEXT_H

#include "probe_limits.h"

#include <cstdint>

struct HostAndPort {
    char host[target_text_max + 1];
    bool has_port;
    std::uint16_t port;
};

// False where the text is empty, longer than target_text_max, has an empty
// host, an unclosed bracket, or a port that is not 0 to 65535 in decimal
// digits alone (1 to 65535 unless `port_zero_allowed`).
bool split_host_and_port(const char *text, bool port_zero_allowed, HostAndPort *out);

#endif
