// Which senders are not answered. An echo to a service that answers whatever
// it receives, or to this server itself, starts an exchange that never ends,
// and a forged sender address is all it takes to start one.
#ifndef UDP_ECHO_REPLY_GUARD_H
#define UDP_ECHO_REPLY_GUARD_H

#include <cstdint>

// Below this port live the system's services, many of which answer what they
// receive: echo, daytime, chargen, but also DNS, TFTP and NTP.
inline constexpr std::uint16_t first_unprivileged_port = 1024;
// NFS: a reply from a trusted host's port can carry a forged request into a
// service that trusts that host.
inline constexpr std::uint16_t nfs_port = 2049;

// Port 0 is not guarded: a reply to it cannot be sent, and that failure is
// reported like any other.
constexpr bool could_start_reply_loop(std::uint16_t sender_port, std::uint16_t bound_port)
{
    return sender_port == bound_port || (sender_port != 0 && sender_port < first_unprivileged_port) ||
           sender_port == nfs_port;
}

#endif
