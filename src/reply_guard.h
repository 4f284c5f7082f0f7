// Whom to answer, and how. An echo to a service that answers whatever it
// receives, or to this server itself, starts an exchange that never ends,
// and a forged sender address is all it takes to start one. An echo to a
// tunnel's port carries whatever the forger put in the datagram into the
// network behind that tunnel, from this host's own address. An echo to an
// address that names no sender at all goes to this host itself. An IPv4
// sender is judged by the same rules whichever socket it reaches: on an
// IPv4 socket as its address is, on an IPv6 one in its mapped form
// (::ffff:a.b.c.d), which is read back as IPv4.
#ifndef UDP_ECHO_REPLY_GUARD_H
#define UDP_ECHO_REPLY_GUARD_H

#include <algorithm>
#include <array>
#include <cstddef>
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

// An IPv6 address, or an IPv4 one mapped into IPv6, in network order.
inline constexpr std::size_t address_bytes = 16;
using SenderAddress = std::array<unsigned char, address_bytes>;

inline constexpr std::size_t mapped_prefix_bytes = 12;
inline constexpr std::array<unsigned char, mapped_prefix_bytes> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4 address, given in host order, as IPv6 maps it.
constexpr SenderAddress ipv4_mapped(std::uint32_t address)
{
    SenderAddress mapped{};
    std::copy(mapped_prefix.begin(), mapped_prefix.end(), mapped.begin());
    constexpr unsigned byte_bits = 8;
    for (std::size_t i = 0; i < address_bytes - mapped_prefix_bytes; ++i) {
        mapped[address_bytes - 1 - i] = static_cast<unsigned char>(address >> (byte_bits * i));
    }
    return mapped;
}

constexpr bool is_ipv4_mapped(const SenderAddress &address)
{
    return std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.begin());
}

// The mapped IPv4 address, in host order.
constexpr std::uint32_t mapped_ipv4(const SenderAddress &address)
{
    constexpr unsigned byte_bits = 8;
    std::uint32_t value = 0;
    for (std::size_t i = mapped_prefix_bytes; i < address_bytes; ++i) {
        value = value << byte_bits | address[i];
    }
    return value;
}

// 0.0.0.0/8, "this network": a source that a host uses only while it does
// not know its own address, and which the system accepts from the wire for
// datagrams to the broadcast and all-hosts addresses. A reply sent there is
// delivered to this host itself, from one of its own addresses, past any
// filter that keeps outside traffic from its local services. IPv6's
// unspecified address, ::, is the same for IPv6.
inline constexpr unsigned network_shift = 24;
constexpr bool is_this_network(std::uint32_t ipv4) { return ipv4 >> network_shift == 0; }
constexpr bool is_this_network(const SenderAddress &address)
{
    if (is_ipv4_mapped(address)) {
        return is_this_network(mapped_ipv4(address));
    }
    return std::all_of(address.begin(), address.end(), [](unsigned char byte) { return byte == 0; });
}

// Link-local addresses, 169.254.0.0/16 and fe80::/10: never forwarded off
// their link, and on a host with several links, the same network on each of
// them, so that the route (the first link that has the network) need not
// lead to the sender.
inline constexpr std::uint32_t link_local_network = 0xa9fe0000;
inline constexpr std::uint32_t link_local_mask = 0xffff0000;
inline constexpr unsigned char ipv6_link_local_first = 0xfe;
inline constexpr unsigned char ipv6_link_local_second = 0x80;
inline constexpr unsigned char ipv6_link_local_second_mask = 0xc0;
constexpr bool is_link_local(std::uint32_t ipv4) { return (ipv4 & link_local_mask) == link_local_network; }
constexpr bool is_link_local(const SenderAddress &address)
{
    if (is_ipv4_mapped(address)) {
        return is_link_local(mapped_ipv4(address));
    }
    return address[0] == ipv6_link_local_first &&
           (address[1] & ipv6_link_local_second_mask) == ipv6_link_local_second;
}

// The guarded ports but the server's own, one bit each, so that a sender's
// port costs one look whatever the list's length. Port 0 is not guarded: a
// reply to it cannot be sent, and that failure is reported like any other.
inline constexpr std::size_t port_count = std::size_t{UINT16_MAX} + 1;
inline constexpr std::size_t ports_per_word = 64;
using PortSet = std::array<std::uint64_t, port_count / ports_per_word>;

constexpr void add_port(PortSet *set, std::size_t port)
{
    (*set)[port / ports_per_word] |= std::uint64_t{1} << (port % ports_per_word);
}

constexpr PortSet make_guarded_ports()
{
    PortSet set{};
    for (std::size_t port = 1; port < first_unprivileged_port; ++port) {
        add_port(&set, port);
    }
    for (const std::uint16_t port : peer_trusting_ports) {
        add_port(&set, port);
    }
    return set;
}

inline constexpr PortSet guarded_ports = make_guarded_ports();

constexpr bool could_be_misused(std::uint16_t sender_port, std::uint16_t bound_port)
{
    return sender_port == bound_port ||
           ((guarded_ports[sender_port / ports_per_word] >> (sender_port % ports_per_word)) & 1U) != 0;
}

enum class ReplyVerdict {
    answer,                 // by the route to the sender
    answer_on_arrival_link, // by the interface the request came in on
    withhold_for_address,   // no reply can go to the sender's address
    withhold_for_port,      // the sender's port could be misused
};

// The rules in their order, once the address has been read: no reply to an
// address that names no sender, none from a port that could be misused,
// and a link-local sender's by the link its request came in on.
constexpr ReplyVerdict verdict_for(bool names_no_sender, bool link_local, std::uint16_t sender_port,
                                   std::uint16_t bound_port)
{
    if (names_no_sender) {
        return ReplyVerdict::withhold_for_address;
    }
    if (could_be_misused(sender_port, bound_port)) {
        return ReplyVerdict::withhold_for_port;
    }
    return link_local ? ReplyVerdict::answer_on_arrival_link : ReplyVerdict::answer;
}

// An IPv4 sender on an IPv4 socket, its address in host order.
constexpr ReplyVerdict judge_reply(std::uint32_t sender_address, std::uint16_t sender_port, std::uint16_t bound_port)
{
    return verdict_for(is_this_network(sender_address), is_link_local(sender_address), sender_port, bound_port);
}

// `over_ipv6`: the datagram came as IPv6. A mapped address is a source that
// no IPv6 datagram has on the wire; the system hands one over all the same,
// and a reply would leave as IPv4 to an address that never sent anything.
// An IPv4 datagram's mapped sender is judged as on an IPv4 socket.
constexpr ReplyVerdict judge_reply(const SenderAddress &sender_address, std::uint16_t sender_port,
                                   std::uint16_t bound_port, bool over_ipv6 = false)
{
    if (is_ipv4_mapped(sender_address) && !over_ipv6) {
        return judge_reply(mapped_ipv4(sender_address), sender_port, bound_port);
    }
    return verdict_for(is_this_network(sender_address) || (over_ipv6 && is_ipv4_mapped(sender_address)),
                       is_link_local(sender_address), sender_port, bound_port);
}

#endif
