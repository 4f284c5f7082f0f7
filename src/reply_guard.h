// Which senders are not answered. An echo to a service that answers whatever
// it receives, or to this server itself, starts an exchange that never ends,
// and a forged sender address is all it takes to start one. An echo to an
// address that names no sender at all goes to this host itself.
#ifndef UDP_ECHO_REPLY_GUARD_H
#define UDP_ECHO_REPLY_GUARD_H

#include <cstdint>

// Below this port live the system's services, many of which answer what they
// receive: echo, daytime, chargen, but also DNS, TFTP and NTP.
inline constexpr std::uint16_t first_unprivileged_port = 1024;
// NFS: a reply from a trusted host's port can carry a forged request into a
// service that trusts that host.
inline constexpr std::uint16_t nfs_port = 2049;

// 0.0.0.0/8, "this network": a source that a host uses only while it does
// not know its own address, and which the system accepts from the wire for
// datagrams to the broadcast and all-hosts addresses. A reply sent there is
// delivered to this host itself, from one of its own addresses, past any
// filter that keeps outside traffic from its local services.
inline constexpr unsigned network_shift = 24;
constexpr bool is_this_network(std::uint32_t address) { return address >> network_shift == 0; }

// Port 0 is not guarded: a reply to it cannot be sent, and that failure is
// reported like any other.
constexpr bool could_start_reply_loop(std::uint16_t sender_port, std::uint16_t bound_port)
{
    return sender_port == bound_port || (sender_port != 0 && sender_port < first_unprivileged_port) ||
           sender_port == nfs_port;
}

enum class ReplyVerdict {
    answer,
    withhold_for_address, // no reply can go to the sender's address
    withhold_for_port,    // the sender's port could start a reply loop
};

// `sender_address` in host order.
constexpr ReplyVerdict judge_reply(std::uint32_t sender_address, std::uint16_t sender_port, std::uint16_t bound_port)
{
    if (is_this_network(sender_address)) {
        return ReplyVerdict::withhold_for_address;
    }
    if (could_start_reply_loop(sender_port, bound_port)) {
        return ReplyVerdict::withhold_for_port;
    }
    return ReplyVerdict::answer;
}

#endif
