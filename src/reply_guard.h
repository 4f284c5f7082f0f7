// Whom to answer, and how. An echo to a service that answers whatever it
// receives, or to this server itself, starts an exchange that never ends,
// and a forged sender address is all it takes to start one. An echo to a
// tunnel's port carries whatever the forger put in the datagram into the
// network behind that tunnel, from this host's own address. An echo to an
// address that names no sender at all goes to this host itself. Every rule
// works on the sender's address in host order.
#ifndef UDP_ECHO_REPLY_GUARD_H
#define UDP_ECHO_REPLY_GUARD_H

#include <algorithm>
#include <array>
#include <cstdint>

// Below this port live the system's services, many of which answer what they
// receive: echo, daytime, chargen, but also DNS, TFTP and NTP.
inline constexpr std::uint16_t first_unprivileged_port = 1024;

// NFS: a reply from a trusted host's port can carry a forged request into a
// service that trusts that host.
inline constexpr std::uint16_t nfs_port = 2049;

// Ports above the system's range whose service trusts a datagram by the
// address it comes from, and acts on it in a network beyond this one: a
// tunnel endpoint decapsulates a frame from a known peer into the network
// behind it, a control protocol changes a peer's state. An echo from this
// host carries a forger's payload there with this host's address on it,
// which a filter that keeps the forger out lets through. Each is the port
// its standard or its project's documentation names; protocols that
// authenticate every datagram cryptographically (IPsec, WireGuard) need no
// place here.
inline constexpr std::array<std::uint16_t, 21> peer_trusting_ports = {
    1701, // L2TP (RFC 2661, RFC 3931): PPP and Ethernet sessions
    nfs_port,
    2123, // GTP-C (3GPP TS 29.274): mobile core tunnel set-up
    2152, // GTP-U (3GPP TS 29.281): mobile core user traffic
    3544, // Teredo (RFC 4380): IPv6 carried in IPv4
    3784, // BFD control, single hop (RFC 5881): a route's liveness
    3785, // BFD echo (RFC 5881): looped back by the peer itself
    4341, // LISP data plane (RFC 9300): encapsulated packets
    4754, // GRE-in-UDP (RFC 8086)
    4784, // BFD control, multihop (RFC 5883)
    4789, // VXLAN (RFC 7348): Calico, Cilium, Docker's overlay
    4790, // VXLAN-GPE (IANA's registration)
    6081, // Geneve (RFC 8926): Cilium, Antrea, OVN
    6635, // MPLS-in-UDP (RFC 7510)
    6784, // BFD on link aggregates (RFC 7130); Weave Net's fast datapath
    7784, // Seamless BFD (RFC 7881): its reflector answers what it gets
    7946, // memberlist gossip: Docker swarm, MetalLB, Serf
    8285, // flannel's UDP backend
    8301, // Consul's Serf gossip, LAN
    8302, // Consul's Serf gossip, WAN
    8472, // VXLAN at Linux's own default port: flannel, Cilium
};

// 0.0.0.0/8, "this network": a source that a host uses only while it does
// not know its own address, and which the system accepts from the wire for
// datagrams to the broadcast and all-hosts addresses. A reply sent there is
// delivered to this host itself, from one of its own addresses, past any
// filter that keeps outside traffic from its local services.
inline constexpr unsigned network_shift = 24;
constexpr bool is_this_network(std::uint32_t address) { return address >> network_shift == 0; }

// 169.254.0.0/16, link-local addresses: never forwarded off their link, and
// on a host with several links, the same network on each of them, so that
// the route (the first link that has the network) need not lead to the
// sender.
inline constexpr std::uint32_t link_local_network = 0xa9fe0000;
inline constexpr std::uint32_t link_local_mask = 0xffff0000;
constexpr bool is_link_local(std::uint32_t address) { return (address & link_local_mask) == link_local_network; }

// Port 0 is not guarded: a reply to it cannot be sent, and that failure is
// reported like any other.
constexpr bool could_be_misused(std::uint16_t sender_port, std::uint16_t bound_port)
{
    if (sender_port == bound_port || (sender_port != 0 && sender_port < first_unprivileged_port)) {
        return true;
    }
    return std::find(peer_trusting_ports.begin(), peer_trusting_ports.end(), sender_port) != peer_trusting_ports.end();
}

enum class ReplyVerdict {
    answer,                 // by the route to the sender
    answer_on_arrival_link, // by the interface the request came in on
    withhold_for_address,   // no reply can go to the sender's address
    withhold_for_port,      // the sender's port could be misused
};

// `sender_address` in host order.
constexpr ReplyVerdict judge_reply(std::uint32_t sender_address, std::uint16_t sender_port, std::uint16_t bound_port)
{
    if (is_this_network(sender_address)) {
        return ReplyVerdict::withhold_for_address;
    }
    if (could_be_misused(sender_port, bound_port)) {
        return ReplyVerdict::withhold_for_port;
    }
    if (is_link_local(sender_address)) {
        return ReplyVerdict::answer_on_arrival_link;
    }
    return ReplyVerdict::answer;
}

#endif
