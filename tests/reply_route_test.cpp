// Where a reply may go and which way it leaves, on links between network
// namespaces that the test makes (root only): a datagram from "this
// network" is never answered, nor one from a tunnel's port, a link-local
// sender is answered on its own link, and any other reply follows the
// route.
#include "namespaces.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace udp_echo_test {
namespace {

// A UDP socket of a namespace's, bound to `host` there.
struct Client {
    Descriptor fd;
    std::uint16_t port = 0;
};

std::unique_ptr<Client> client_in(const NamedNamespace &where, in_addr_t host)
{
    auto client = std::make_unique<Client>();
    client->fd.reset(where.socket_inside(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in own = address_of(host, 0);
    socklen_t length = sizeof own;
    if (client->fd.get() < 0 || bind(client->fd.get(), reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
        getsockname(client->fd.get(), reinterpret_cast<sockaddr *>(&own), &length) != 0) {
        return nullptr;
    }
    client->port = ntohs(own.sin_port);
    return client;
}

std::optional<Bytes> echo_of(const Client &client, in_addr_t to, std::uint16_t port, const Bytes &payload,
                             sockaddr_in *from)
{
    return echo_to(client.fd.get(), address_of(to, port), payload, from);
}

std::string dotted(in_addr_t host)
{
    in_addr address{};
    address.s_addr = htonl(host);
    return inet_ntoa(address);
}

// The server's network namespace and peers linked to it by veth pairs.
class LinkedNamespaces : public ServerNetwork {
  protected:
    // A veth pair from the server's side (`near`, at `near_address`) to a
    // peer's (`far`, at `far_address`), both with a prefix length.
    void link(const NamedNamespace &peer, const std::string &near, const std::string &near_address,
              const std::string &far, const std::string &far_address)
    {
        ASSERT_EQ(run_command({"ip", "link", "add", near, "type", "veth", "peer", "name", far, "netns", peer.name()}),
                  0);
        ASSERT_EQ(run_command({"ip", "address", "add", near_address, "dev", near}), 0);
        ASSERT_EQ(run_command({"ip", "link", "set", near, "up"}), 0);
        ASSERT_TRUE(peer.ip({"address", "add", far_address, "dev", far}));
        ASSERT_TRUE(peer.ip({"link", "set", far, "up"}));
    }
};

constexpr in_addr_t server_address = 0x0a090001; // 10.9.0.1
constexpr in_addr_t client_address = 0x0a090002; // 10.9.0.2

// An Ethernet frame that carries a UDP datagram from 0.0.0.0, which the
// system accepts for the broadcast and the all-hosts address.
struct ZeroSourceFrame {
    const char *destination_text;
    in_addr_t destination;
    std::array<unsigned char, ETH_ALEN> destination_mac;
};

const ZeroSourceFrame zero_source_frames[] = {
    {"255.255.255.255", 0xffffffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    {"224.0.0.1", 0xe0000001, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
};

// The IPv4 header's checksum, which a raw IP socket fills in but a packet
// socket leaves to its user.
void set_header_checksum(Bytes *datagram)
{
    constexpr std::size_t header_size = 20;
    constexpr std::size_t checksum_at = 10;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < header_size; i += 2) {
        sum += static_cast<std::uint32_t>((*datagram)[i] << 8 | (*datagram)[i + 1]);
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    (*datagram)[checksum_at] = static_cast<unsigned char>(checksum >> 8);
    (*datagram)[checksum_at + 1] = static_cast<unsigned char>(checksum & 0xff);
}

// An Ethernet frame from `from_mac` to `to_mac` that carries `packet`, of
// the kind `type` names.
Bytes ethernet_frame(const unsigned char *to_mac, const unsigned char *from_mac, std::uint16_t type,
                     const Bytes &packet)
{
    ether_header header{};
    std::memcpy(header.ether_dhost, to_mac, ETH_ALEN);
    std::memcpy(header.ether_shost, from_mac, ETH_ALEN);
    header.ether_type = htons(type);
    Bytes frame(ETH_HLEN);
    std::memcpy(frame.data(), &header, ETH_HLEN);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

bool send_frame(int packet_socket, int interface, const ZeroSourceFrame &frame, std::uint16_t from_port,
                std::uint16_t to_port, const Bytes &payload)
{
    Bytes datagram = forged_datagram(INADDR_ANY, from_port, frame.destination, to_port, payload);
    set_header_checksum(&datagram);
    const unsigned char source_mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    const Bytes ethernet = ethernet_frame(frame.destination_mac.data(), source_mac, ETHERTYPE_IP, datagram);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = interface;
    to.sll_halen = ETH_ALEN;
    std::memcpy(to.sll_addr, frame.destination_mac.data(), ETH_ALEN);
    return sendto(packet_socket, ethernet.data(), ethernet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(ethernet.size());
}

using ThisNetworkSender = LinkedNamespaces;

// A datagram from 0.0.0.0 would be answered to this host itself, from its
// own address, and reach a local service that only the host should reach:
// it is withheld, while a real sender on the same link is answered.
TEST_F(ThisNetworkSender, IsNeverAnsweredAndNothingReachesTheHostsOwnServices)
{
    const NamedNamespace &outside = peer();
    ASSERT_EQ(outside.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link(outside, "echo-near", "10.9.0.1/24", "echo-far", "10.9.0.2/24"));
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    // A local service on every address of the server's host.
    const Descriptor local_service(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in service = address_of(INADDR_ANY, 0);
    socklen_t service_length = sizeof service;
    ASSERT_EQ(bind(local_service.get(), reinterpret_cast<sockaddr *>(&service), sizeof service), 0);
    ASSERT_EQ(getsockname(local_service.get(), reinterpret_cast<sockaddr *>(&service), &service_length), 0);
    const std::uint16_t service_port = ntohs(service.sin_port);
    ASSERT_NE(service_port, *port);

    const Descriptor packets(outside.socket_inside(AF_PACKET, SOCK_RAW, htons(ETH_P_IP)));
    ASSERT_GE(packets.get(), 0) << std::strerror(errno);
    ifreq interface{};
    std::strncpy(interface.ifr_name, "echo-far", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(packets.get(), SIOCGIFINDEX, &interface), 0) << std::strerror(errno);
    std::string expected;
    for (const ZeroSourceFrame &frame : zero_source_frames) {
        const std::string text = std::string("INJECTED via ") + frame.destination_text;
        const Bytes payload(text.begin(), text.end());
        ASSERT_TRUE(send_frame(packets.get(), interface.ifr_ifindex, frame, service_port, *port, payload))
            << std::strerror(errno);
        expected += report_line(INADDR_ANY, service_port, payload) +
                    "Response withheld: sender address 0.0.0.0 cannot be answered\n";
    }

    // The control: served after the frames, so that once its echo is back
    // any reply to them would have been delivered.
    const auto client = client_in(outside, client_address);
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes control{'r', 'e', 'a', 'l'};
    sockaddr_in from{};
    EXPECT_EQ(echo_of(*client, server_address, *port, control, &from), control);
    expected += report_line(client_address, client->port, control) + sent_line(control.size());

    const std::size_t log_start = startup_lines(0, *port).size();
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    pollfd injected{.fd = local_service.get(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&injected, 1, 0), 0) << "a datagram reached the host's own service";
    EXPECT_EQ(server.err(), "");
}

using TunnelPeer = LinkedNamespaces;

// A VXLAN device of a node's, as flannel (at Linux's port, 8472) or Calico
// (at IANA's, 4789) makes one, with a pod network behind it.
struct Overlay {
    const char *device;
    std::uint16_t port;
    const char *vni;
    const char *mac;
    std::array<unsigned char, ETH_ALEN> mac_bytes;
    const char *pod_address;
    in_addr_t pod; // the pod's socket, host order
};

const Overlay overlays[] = {
    {"vx-flannel", 8472, "1", "02:00:00:00:01:01", {0x02, 0, 0, 0, 0x01, 0x01}, "10.244.1.1/24", 0x0af40101},
    {"vx-iana", 4789, "2", "02:00:00:00:02:01", {0x02, 0, 0, 0, 0x02, 0x01}, "10.245.1.1/24", 0x0af50101},
};

constexpr std::uint16_t pod_port = 5000;
constexpr in_addr_t made_up_pod = 0x0af40042; // 10.244.0.66
constexpr std::size_t vxlan_header_size = 8;
constexpr unsigned char vxlan_vni_present = 0x08;
constexpr auto nothing_relayed_wait = 200ms;

// What a node's overlay takes from its peer: a VXLAN header for `vni`, then
// an Ethernet frame to the overlay device that carries a UDP datagram from
// a pod that does not exist to the pod behind it.
Bytes encapsulated_frame(const Overlay &overlay, unsigned vni)
{
    const std::string text = std::string("INJECTED into ") + overlay.device;
    Bytes inner = forged_datagram(made_up_pod, 1234, overlay.pod, pod_port, Bytes(text.begin(), text.end()));
    set_header_checksum(&inner);
    Bytes payload(vxlan_header_size);
    payload[0] = vxlan_vni_present;
    payload[4] = static_cast<unsigned char>(vni >> 16);
    payload[5] = static_cast<unsigned char>(vni >> 8);
    payload[6] = static_cast<unsigned char>(vni);
    const unsigned char pod_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x66};
    const Bytes frame = ethernet_frame(overlay.mac_bytes.data(), pod_mac, ETHERTYPE_IP, inner);
    payload.insert(payload.end(), frame.begin(), frame.end());
    return payload;
}

// Node A runs the server; node B has two VXLAN overlays whose one peer is
// node A, each with a pod behind it. A datagram forged from node B's tunnel
// port, carrying a frame for a pod, would be echoed from node A's own
// address, which node B's overlay trusts, into the pod network. It is
// withheld, for both ports, while a real sender on node B is answered.
TEST_F(TunnelPeer, ForgedFromAnOverlaysPortRelaysNothingIntoItsPods)
{
    const NamedNamespace &node_b = peer();
    ASSERT_EQ(node_b.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link(node_b, "node-a", "10.77.0.1/24", "node-b", "10.77.0.2/24"));
    ASSERT_EQ(run_command({"ip", "netns", "exec", node_b.name(), "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                           "net.ipv4.conf.default.rp_filter=0"}),
              0);
    std::vector<std::unique_ptr<Client>> pods;
    for (const Overlay &overlay : overlays) {
        ASSERT_TRUE(node_b.ip({"link", "add", overlay.device, "address", overlay.mac, "type", "vxlan", "id",
                               overlay.vni, "dstport", std::to_string(overlay.port), "remote", "10.77.0.1", "local",
                               "10.77.0.2", "dev", "node-b"}))
            << "no VXLAN device (is the vxlan module at hand?)";
        ASSERT_TRUE(node_b.ip({"address", "add", overlay.pod_address, "dev", overlay.device}));
        ASSERT_TRUE(node_b.ip({"link", "set", overlay.device, "up"}));
        pods.push_back(std::make_unique<Client>());
        pods.back()->fd.reset(node_b.socket_inside(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in pod = address_of(overlay.pod, pod_port);
        ASSERT_EQ(bind(pods.back()->fd.get(), reinterpret_cast<const sockaddr *>(&pod), sizeof pod), 0)
            << std::strerror(errno);
    }
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    const Descriptor raw(node_b.socket_inside(AF_INET, SOCK_RAW, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    constexpr in_addr_t node_a = 0x0a4d0001; // 10.77.0.1
    constexpr in_addr_t node_b_address = 0x0a4d0002;
    std::string expected;
    unsigned vni = 1;
    for (const Overlay &overlay : overlays) {
        const Bytes payload = encapsulated_frame(overlay, vni++);
        const Bytes datagram = forged_datagram(node_b_address, overlay.port, node_a, *port, payload);
        const sockaddr_in to = address_of(node_a, *port);
        ASSERT_EQ(sendto(raw.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(datagram.size()))
            << std::strerror(errno);
        expected += report_line(node_b_address, overlay.port, payload) + withheld_line(overlay.port);
    }

    // The control, served after the forged datagrams: once its echo is back,
    // any relay of theirs has been sent.
    const auto client = client_in(node_b, node_b_address);
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes control{'r', 'e', 'a', 'l'};
    sockaddr_in from{};
    EXPECT_EQ(echo_of(*client, node_a, *port, control, &from), control);
    expected += report_line(node_b_address, client->port, control) + sent_line(control.size());

    const std::size_t log_start = startup_lines(0, *port).size();
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    for (std::size_t i = 0; i < pods.size(); ++i) {
        pollfd relayed{.fd = pods[i]->fd.get(), .events = POLLIN, .revents = 0};
        EXPECT_EQ(poll(&relayed, 1, static_cast<int>(nothing_relayed_wait.count())), 0)
            << "a frame reached the pod behind " << overlays[i].device;
    }
    EXPECT_EQ(server.err(), "");
}

using LinkLocalSenders = LinkedNamespaces;

// Two links with link-local addresses, as a host whose two network cards
// fell back to them: both are 169.254.0.0/16, and the route to that network
// is the first link's. Each client is answered on its own link, from the
// address it asked.
TEST_F(LinkLocalSenders, OnTwoLinksAreEachAnsweredOnTheirOwn)
{
    const NamedNamespace &first = peer();
    const NamedNamespace &second = peer();
    ASSERT_EQ(first.failure(), "");
    ASSERT_EQ(second.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link(first, "ll-near-1", "169.254.1.1/16", "ll-far-1", "169.254.1.10/16"));
    ASSERT_NO_FATAL_FAILURE(link(second, "ll-near-2", "169.254.2.2/16", "ll-far-2", "169.254.2.20/16"));
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    struct Sender {
        const NamedNamespace &where;
        in_addr_t own;
        in_addr_t asked;
    };
    for (const Sender &sender : {Sender{first, 0xa9fe010a, 0xa9fe0101}, Sender{second, 0xa9fe0214, 0xa9fe0202}}) {
        const auto client = client_in(sender.where, sender.own);
        ASSERT_TRUE(client) << std::strerror(errno);
        const Bytes payload{'l', 'i', 'n', 'k'};
        sockaddr_in from{};
        EXPECT_EQ(echo_of(*client, sender.asked, *port, payload, &from), payload)
            << "no echo for " << dotted(sender.own);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), sender.asked);
        EXPECT_EQ(ntohs(from.sin_port), *port);
    }
    EXPECT_EQ(server.err(), "");
}

// A socket bound to one IPv4 address still learns each datagram's link:
// bound to the second link's address, it answers that link's neighbour
// there, where the route to 169.254.0.0/16 leads by the first.
TEST_F(LinkLocalSenders, AreAnsweredOnTheirLinkBySocketBoundToOneAddress)
{
    const NamedNamespace &first = peer();
    const NamedNamespace &second = peer();
    ASSERT_EQ(first.failure(), "");
    ASSERT_EQ(second.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link(first, "lb-near-1", "169.254.1.1/16", "lb-far-1", "169.254.1.10/16"));
    ASSERT_NO_FATAL_FAILURE(link(second, "lb-near-2", "169.254.2.2/16", "lb-far-2", "169.254.2.20/16"));
    ServerProcess server({.arguments = {"0", "169.254.2.2"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const auto client = client_in(second, 0xa9fe0214);
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes payload{'b', 'o', 'u', 'n', 'd'};
    sockaddr_in from{};
    EXPECT_EQ(echo_of(*client, 0xa9fe0202, *port, payload, &from), payload);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0xa9fe0202U);
    EXPECT_EQ(server.err(), "");
}

// IPv6, on links between namespaces of the test's own: addresses are added
// with nodad, so that they are usable at once.
class Ipv6Links : public LinkedNamespaces {
  protected:
    // A veth pair as link() makes one, with IPv6 addresses on both sides.
    void link6(const NamedNamespace &peer, const std::string &near, const std::vector<std::string> &near_addresses,
               const std::string &far, const std::string &far_address)
    {
        ASSERT_EQ(run_command({"ip", "link", "add", near, "type", "veth", "peer", "name", far, "netns", peer.name()}),
                  0);
        // The server's side has the addresses given and no other, so that
        // the address the system chooses there for a reply is known.
        ASSERT_EQ(run_command({"ip", "link", "set", near, "addrgenmode", "none"}), 0);
        for (const std::string &address : near_addresses) {
            ASSERT_EQ(run_command({"ip", "-6", "address", "add", address, "dev", near, "nodad"}), 0);
        }
        ASSERT_EQ(run_command({"ip", "link", "set", near, "up"}), 0);
        ASSERT_TRUE(peer.ip({"-6", "address", "add", far_address, "dev", far, "nodad"}));
        ASSERT_TRUE(peer.ip({"link", "set", far, "up"}));
    }
};

// An IPv6 UDP socket of a namespace's, bound to `own` there.
std::unique_ptr<Client> ipv6_client_in(const NamedNamespace &where, const sockaddr_in6 &own)
{
    auto client = std::make_unique<Client>();
    client->fd.reset(where.socket_inside(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 bound = own;
    socklen_t length = sizeof bound;
    if (client->fd.get() < 0 || bind(client->fd.get(), reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
        getsockname(client->fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return nullptr;
    }
    client->port = ntohs(bound.sin6_port);
    return client;
}

std::string text_of(const in6_addr &address)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &address, text, sizeof text);
}

constexpr auto no_echo_wait = 300ms;

// The index of interface `name` in `where`.
std::uint32_t interface_index(const NamedNamespace &where, const std::string &name)
{
    const Descriptor index_socket(where.socket_inside(AF_INET6, SOCK_DGRAM, 0));
    ifreq interface{};
    std::strncpy(interface.ifr_name, name.c_str(), IFNAMSIZ - 1);
    EXPECT_EQ(ioctl(index_socket.get(), SIOCGIFINDEX, &interface), 0) << name << ": " << std::strerror(errno);
    return static_cast<std::uint32_t>(interface.ifr_ifindex);
}

// A socket address of either family from its text: an IPv4 address, or an
// IPv6 one with, for a scoped one, "%" and an interface of `where`.
sockaddr_storage endpoint_in(const NamedNamespace &where, const std::string &text, std::uint16_t port)
{
    sockaddr_storage endpoint{};
    const std::size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    if (address.find(':') == std::string::npos) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr), 1) << text;
        std::memcpy(&endpoint, &ipv4, sizeof ipv4);
        return endpoint;
    }
    const std::uint32_t scope = percent == std::string::npos ? 0 : interface_index(where, text.substr(percent + 1));
    const sockaddr_in6 ipv6 = ipv6_endpoint(address, port, scope);
    std::memcpy(&endpoint, &ipv6, sizeof ipv6);
    return endpoint;
}

// The address of `endpoint` as text, without its scope.
std::string address_text(const sockaddr_storage &endpoint)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (endpoint.ss_family == AF_INET) {
        return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(endpoint).sin_addr, text, sizeof text);
    }
    return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(endpoint).sin6_addr, text, sizeof text);
}

std::uint16_t port_at(const sockaddr_storage &endpoint)
{
    return ntohs(endpoint.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(endpoint).sin_port
                                               : reinterpret_cast<const sockaddr_in6 &>(endpoint).sin6_port);
}

// A UDP socket of a namespace's, of either family, bound to `own` there; an
// IPv4 one may send to a broadcast address.
std::unique_ptr<Client> bound_client(const NamedNamespace &where, const sockaddr_storage &own)
{
    auto client = std::make_unique<Client>();
    client->fd.reset(where.socket_inside(own.ss_family, SOCK_DGRAM, 0));
    sockaddr_storage bound = own;
    socklen_t length = sizeof bound;
    const int on = 1;
    if (client->fd.get() < 0 ||
        (own.ss_family == AF_INET && setsockopt(client->fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) ||
        bind(client->fd.get(), reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0 ||
        getsockname(client->fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return nullptr;
    }
    client->port = port_at(bound);
    return client;
}

// The same, on any port but `avoid`, the server's own: a sender on the
// server's port may be another echo server, which the reply guard rightly
// does not answer, and a namespace of its own can give the client that same
// number by chance.
std::unique_ptr<Client> client_at(const NamedNamespace &where, const sockaddr_storage &own, std::uint16_t avoid)
{
    auto client = bound_client(where, own);
    if (client != nullptr && client->port == avoid) {
        // Held open, so that the next bind takes another port.
        const std::unique_ptr<Client> taken = std::move(client);
        client = bound_client(where, own);
    }
    return client;
}

// The server's arguments: the port the system chooses, and `address` if
// there is one.
std::vector<std::string> serving_at(const char *address)
{
    std::vector<std::string> arguments = {"0"};
    if (address != nullptr) {
        arguments.emplace_back(address);
    }
    return arguments;
}

// A client whose datagram comes in on one link but whose address is reached
// by the other. The server has two routes of equal rank to the client's
// network, the first by the link the client is on, the other by the link
// the datagram came in on: the reply follows the route, the first, not the
// link it came in on. (IPv6 takes a reply's interface as a preference among
// routes of equal rank, IPv4 whatever its routes say.) On the second link
// the client answers address resolution only for that link's own address,
// so a reply sent out of the link it came in on would not find it.
struct RoutedCase {
    const char *name;
    const char *server_address; // nullptr: IPv4 on all interfaces
    bool ipv6;
    const char *first_near; // each with its prefix length
    const char *first_far;
    const char *second_near;
    const char *second_far;
    const char *client_network; // the first link's
    const char *metric;         // that of the first link's own route to it
    const char *client;         // on the first link
    const char *asked;          // the server's address on the second link
};

void PrintTo(const RoutedCase &c, std::ostream *os) { *os << c.name; }

class RoutedSender : public Ipv6Links, public testing::WithParamInterface<RoutedCase> {
  protected:
    void link_either(bool ipv6, const NamedNamespace &where, const std::string &near, const std::string &near_address,
                     const std::string &far, const std::string &far_address)
    {
        if (ipv6) {
            link6(where, near, {near_address}, far, far_address);
        } else {
            link(where, near, near_address, far, far_address);
        }
    }
};

TEST_P(RoutedSender, IsAnsweredByTheRouteNotByTheLinkItCameIn)
{
    const RoutedCase &c = GetParam();
    const NamedNamespace &client_side = peer();
    ASSERT_EQ(client_side.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link_either(c.ipv6, client_side, "route-near-1", c.first_near, "route-far-1", c.first_far));
    ASSERT_NO_FATAL_FAILURE(
        link_either(c.ipv6, client_side, "route-near-2", c.second_near, "route-far-2", c.second_far));
    ASSERT_EQ(run_command({"ip", "route", "append", c.client_network, "dev", "route-near-2", "metric", c.metric}), 0);
    if (c.ipv6) {
        // The datagram and its reply each leave by a link from an address
        // that is not that link's, and neighbour discovery there asks from
        // the link's link-local address: one usable at once.
        ASSERT_EQ(run_command({"ip", "-6", "address", "add", "fe80::1/64", "dev", "route-near-1", "nodad"}), 0);
        ASSERT_TRUE(client_side.ip({"-6", "address", "add", "fe80::2/64", "dev", "route-far-2", "nodad"}));
    }
    // IPv6 answers neighbour solicitations that way by itself.
    ASSERT_EQ(run_command({"ip", "netns", "exec", client_side.name(), "sysctl", "-qw",
                           "net.ipv4.conf.route-far-2.arp_ignore=1", "net.ipv4.conf.route-far-2.arp_announce=2"}),
              0);
    ServerProcess server({.arguments = serving_at(c.server_address)});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    const auto client = client_at(client_side, endpoint_in(client_side, c.client, 0), *port);
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes payload{'r', 'o', 'u', 't', 'e'};
    sockaddr_storage from{};
    EXPECT_EQ(echo_to(client->fd.get(), endpoint_in(client_side, c.asked, *port), payload, &from), payload);
    EXPECT_EQ(address_text(from), c.asked);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutedSender,
    testing::Values(RoutedCase{"Ipv4", nullptr, false, "10.9.1.1/24", "10.9.1.2/24", "10.9.2.1/24", "10.9.2.2/24",
                               "10.9.1.0/24", "0", "10.9.1.2", "10.9.2.1"},
                    RoutedCase{"Ipv4OnDualStack", "::", false, "10.9.1.1/24", "10.9.1.2/24", "10.9.2.1/24",
                               "10.9.2.2/24", "10.9.1.0/24", "0", "10.9.1.2", "10.9.2.1"},
                    RoutedCase{"Ipv6", "::", true, "2001:db8:11::1/64", "2001:db8:11::2/64", "2001:db8:12::1/64",
                               "2001:db8:12::2/64", "2001:db8:11::/64", "256", "2001:db8:11::2",
                               "2001:db8:12::1"}),
    [](const testing::TestParamInfo<RoutedCase> &param) { return param.param.name; });

// Datagrams that a socket bound to one unicast address would not take: to
// the link's broadcast address or to a group, or, from a global sender, to
// the server's link-local address. Each is answered, on the socket of every
// address of its family and on that of ::, as a socket of that family bound
// to every address answers it: from an address of the link it came in on,
// and from a link-local address only by that link. IPv4's all-hosts group
// reaches the IPv4 socket, but not that of ::, which takes no IPv4 group
// that it has not joined. A datagram to the server's own address follows,
// on the same link, and is answered too.
struct SharedDestinationCase {
    const char *name;
    const char *server_address; // nullptr: IPv4 on all interfaces
    const char *client;         // its own address, with its scope on the far side
    const char *asked;
    const char *answered_from; // nullptr: nothing reaches the server
    const char *logged;        // the sender as the log writes it
    const char *unicast;       // the server's own address, for the datagram that follows
};

void PrintTo(const SharedDestinationCase &c, std::ostream *os) { *os << c.name; }

class SharedDestinations : public Ipv6Links, public testing::WithParamInterface<SharedDestinationCase> {};

TEST_P(SharedDestinations, AreAnsweredFromAnAddressOfTheLinkTheyCameIn)
{
    const SharedDestinationCase &c = GetParam();
    const NamedNamespace &outside = peer();
    ASSERT_EQ(outside.failure(), "");
    ASSERT_NO_FATAL_FAILURE(
        link6(outside, "grp-near", {"2001:db8:1::1/64", "fe80::1/64"}, "grp-far", "2001:db8:1::2/64"));
    ASSERT_TRUE(outside.ip({"-6", "address", "add", "fe80::10/64", "dev", "grp-far", "nodad"}));
    ASSERT_EQ(run_command({"ip", "address", "add", "10.9.0.1/24", "dev", "grp-near"}), 0);
    ASSERT_TRUE(outside.ip({"address", "add", "10.9.0.2/24", "dev", "grp-far"}));
    ServerProcess server({.arguments = serving_at(c.server_address)});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    const auto client = client_at(outside, endpoint_in(outside, c.client, 0), *port);
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes payload(c.name, c.name + std::strlen(c.name));
    sockaddr_storage from{};
    const auto echo = echo_to(client->fd.get(), endpoint_in(outside, c.asked, *port), payload, &from,
                              c.answered_from != nullptr ? read_deadline : no_echo_wait);
    std::string expected;
    if (c.answered_from != nullptr) {
        EXPECT_EQ(echo, payload) << "no echo to " << c.asked;
        EXPECT_EQ(address_text(from), c.answered_from);
        EXPECT_EQ(port_at(from), *port);
        expected += report_line(c.logged, client->port, payload) + sent_line(payload.size());
    } else {
        EXPECT_EQ(echo, std::nullopt);
    }

    const Bytes control{'o', 'w', 'n'};
    EXPECT_EQ(echo_to(client->fd.get(), endpoint_in(outside, c.unicast, *port), control, &from), control);
    EXPECT_EQ(address_text(from), std::string(c.unicast).substr(0, std::string(c.unicast).find('%')));
    expected += report_line(c.logged, client->port, control) + sent_line(control.size());
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, SharedDestinations,
    testing::Values(
        SharedDestinationCase{"Ipv4Broadcast", nullptr, "10.9.0.2", "10.9.0.255", "10.9.0.1", "10.9.0.2", "10.9.0.1"},
        SharedDestinationCase{"Ipv4BroadcastOnDualStack", "::", "10.9.0.2", "10.9.0.255", "10.9.0.1", "10.9.0.2",
                              "10.9.0.1"},
        SharedDestinationCase{"Ipv4LimitedBroadcast", nullptr, "10.9.0.2", "255.255.255.255", "10.9.0.1",
                              "10.9.0.2", "10.9.0.1"},
        SharedDestinationCase{"Ipv4LimitedBroadcastOnDualStack", "::", "10.9.0.2", "255.255.255.255", "10.9.0.1",
                              "10.9.0.2", "10.9.0.1"},
        SharedDestinationCase{"Ipv4AllHosts", nullptr, "10.9.0.2", "224.0.0.1", "10.9.0.1", "10.9.0.2", "10.9.0.1"},
        SharedDestinationCase{"Ipv4AllHostsOnDualStack", "::", "10.9.0.2", "224.0.0.1", nullptr, "10.9.0.2",
                              "10.9.0.1"},
        SharedDestinationCase{"Ipv6AllNodesFromGlobal", "::", "2001:db8:1::2", "ff02::1%grp-far", "2001:db8:1::1",
                              "[2001:db8:1::2]", "2001:db8:1::1"},
        SharedDestinationCase{"Ipv6AllNodesFromLinkLocal", "::", "fe80::10%grp-far", "ff02::1%grp-far", "fe80::1",
                              "[fe80::10%grp-near]", "fe80::1%grp-far"},
        SharedDestinationCase{"Ipv6LinkLocalFromGlobal", "::", "2001:db8:1::2", "fe80::1%grp-far", "fe80::1",
                              "[2001:db8:1::2]", "2001:db8:1::1"}),
    [](const testing::TestParamInfo<SharedDestinationCase> &param) { return param.param.name; });

// An IPv6 sender and an IPv4 one, each answered on a dual-stack socket from
// the address it asked, with the IPv4 sender written as IPv4; and a socket
// bound to one IPv6 address does not answer on another of the host's.
TEST_F(Ipv6Links, DualStackAnswersBothFamiliesFromTheAddressAsked)
{
    const NamedNamespace &outside = peer();
    ASSERT_EQ(outside.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link6(outside, "six-near", {"2001:db8:1::1/64", "2001:db8:1::5/64"}, "six-far",
                                  "2001:db8:1::2/64"));
    ASSERT_EQ(run_command({"ip", "address", "add", "10.9.0.1/24", "dev", "six-near"}), 0);
    ASSERT_TRUE(outside.ip({"address", "add", "10.9.0.2/24", "dev", "six-far"}));
    ServerProcess server({.arguments = {"0", "::"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    EXPECT_EQ(server.out(), startup_lines(0, *port, "[::]"));
    std::string expected;

    const auto client = ipv6_client_in(outside, ipv6_endpoint("2001:db8:1::2", 0));
    ASSERT_TRUE(client) << std::strerror(errno);
    for (const char *asked : {"2001:db8:1::1", "2001:db8:1::5"}) {
        const Bytes payload{'s', 'i', 'x', static_cast<unsigned char>(asked[13])};
        sockaddr_in6 from{};
        EXPECT_EQ(echo_to(client->fd.get(), ipv6_endpoint(asked, *port), payload, &from), payload) << asked;
        EXPECT_EQ(text_of(from.sin6_addr), asked);
        EXPECT_EQ(ntohs(from.sin6_port), *port);
        expected += report_line("[2001:db8:1::2]", client->port, payload) + sent_line(payload.size());
    }

    const auto ipv4_client = client_in(outside, client_address);
    ASSERT_TRUE(ipv4_client) << std::strerror(errno);
    const Bytes payload{'f', 'o', 'u', 'r'};
    sockaddr_in from{};
    EXPECT_EQ(echo_of(*ipv4_client, server_address, *port, payload, &from), payload);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), server_address);
    expected += report_line(client_address, ipv4_client->port, payload) + sent_line(payload.size());

    const std::size_t log_start = startup_lines(0, *port, "[::]").size();
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

TEST_F(Ipv6Links, BoundToOneAddressAnswersThereAlone)
{
    const NamedNamespace &outside = peer();
    ASSERT_EQ(outside.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link6(outside, "one-near", {"2001:db8:1::1/64", "2001:db8:1::5/64"}, "one-far",
                                  "2001:db8:1::2/64"));
    ServerProcess server({.arguments = {"0", "2001:db8:1::1"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const auto client = ipv6_client_in(outside, ipv6_endpoint("2001:db8:1::2", 0));
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes elsewhere{'n', 'o'};
    sockaddr_in6 from{};
    EXPECT_EQ(echo_to(client->fd.get(), ipv6_endpoint("2001:db8:1::5", *port), elsewhere, &from, no_echo_wait),
              std::nullopt);
    const Bytes here{'y', 'e', 's'};
    EXPECT_EQ(echo_to(client->fd.get(), ipv6_endpoint("2001:db8:1::1", *port), here, &from), here);
    const std::string local = "[2001:db8:1::1]";
    const std::string expected = startup_lines(0, *port, local) + report_line("[2001:db8:1::2]", client->port, here) +
                                 sent_line(here.size());
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= expected.size(); });
    EXPECT_EQ(server.out(), expected);
}

// A link-local sender in a peer namespace: its address `own` on the peer's
// interface `far`, whose other end, `near`, is in the server's namespace;
// it asks for `asked`.
struct LinkSender {
    const NamedNamespace &where;
    const char *own;
    const char *asked;
    const char *far;
    const char *near;
};

// Sends `payload` from the sender's address to `asked` at `port` and checks
// that the echo comes back from `asked`; adds the lines the server owes for
// it to `expected`. The scope goes on the destination too, since a
// link-local `asked` needs it and a global one ignores it.
void echo_from_link(const LinkSender &sender, std::uint16_t port, const Bytes &payload, std::string *expected)
{
    const Descriptor index_socket(sender.where.socket_inside(AF_INET6, SOCK_DGRAM, 0));
    ifreq interface{};
    std::strncpy(interface.ifr_name, sender.far, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(index_socket.get(), SIOCGIFINDEX, &interface), 0) << std::strerror(errno);
    const auto scope = static_cast<std::uint32_t>(interface.ifr_ifindex);
    const auto client = ipv6_client_in(sender.where, ipv6_endpoint(sender.own, 0, scope));
    ASSERT_TRUE(client) << std::strerror(errno);
    sockaddr_in6 from{};
    EXPECT_EQ(echo_to(client->fd.get(), ipv6_endpoint(sender.asked, port, scope), payload, &from), payload)
        << "no echo for " << sender.own << " on " << sender.near;
    EXPECT_EQ(text_of(from.sin6_addr), sender.asked);
    *expected += report_line("[" + std::string(sender.own) + "%" + sender.near + "]", client->port, payload) +
                 sent_line(payload.size());
}

// A socket bound to one global IPv6 address asks nothing of a datagram's
// destination, and still answers a link-local sender on the link it came
// in on, which the sender's own address names: on the address's own link,
// and on another link, whose peer reaches that address through it.
TEST_F(Ipv6Links, BoundToOneAddressAnswersLinkLocalSendersOnTheirLinks)
{
    const NamedNamespace &first = peer();
    const NamedNamespace &second = peer();
    ASSERT_EQ(first.failure(), "");
    ASSERT_EQ(second.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link6(first, "ub-near-1", {"2001:db8:1::1/64", "fe80::1/64"}, "ub-far-1", "fe80::10/64"));
    ASSERT_NO_FATAL_FAILURE(link6(second, "ub-near-2", {"fe80::2/64"}, "ub-far-2", "fe80::20/64"));
    ASSERT_TRUE(first.ip({"-6", "route", "add", "2001:db8:1::/64", "dev", "ub-far-1"}));
    // The second link's peer knows the address by the near end's hardware
    // address, as neighbour discovery answers for an address on its own
    // link alone.
    const Descriptor own_side(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq hardware{};
    std::strncpy(hardware.ifr_name, "ub-near-2", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(own_side.get(), SIOCGIFHWADDR, &hardware), 0) << std::strerror(errno);
    char near_mac[sizeof "00:00:00:00:00:00"];
    const auto *mac = reinterpret_cast<const unsigned char *>(hardware.ifr_hwaddr.sa_data);
    std::snprintf(near_mac, sizeof near_mac, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    ASSERT_TRUE(second.ip({"-6", "route", "add", "2001:db8:1::1/128", "dev", "ub-far-2"}));
    ASSERT_TRUE(second.ip({"-6", "neighbour", "add", "2001:db8:1::1", "lladdr", near_mac,
                           "dev", "ub-far-2", "nud", "permanent"}));
    ServerProcess server({.arguments = {"0", "2001:db8:1::1"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    std::string expected;
    for (const LinkSender &sender : {LinkSender{first, "fe80::10", "2001:db8:1::1", "ub-far-1", "ub-near-1"},
                                     LinkSender{second, "fe80::20", "2001:db8:1::1", "ub-far-2", "ub-near-2"}}) {
        const Bytes payload{'u', 'n', 'i', static_cast<unsigned char>(sender.near[8])};
        ASSERT_NO_FATAL_FAILURE(echo_from_link(sender, *port, payload, &expected));
    }
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

// Link-local senders on two links, both fe80::/64: each is answered on its
// own link, and written with the interface it came in by.
TEST_F(Ipv6Links, LinkLocalSendersOnTwoLinksAreEachAnsweredOnTheirOwn)
{
    const NamedNamespace &first = peer();
    const NamedNamespace &second = peer();
    ASSERT_EQ(first.failure(), "");
    ASSERT_EQ(second.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link6(first, "ll6-near-1", {"fe80::1/64"}, "ll6-far-1", "fe80::10/64"));
    ASSERT_NO_FATAL_FAILURE(link6(second, "ll6-near-2", {"fe80::2/64"}, "ll6-far-2", "fe80::20/64"));
    ServerProcess server({.arguments = {"0", "::"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    std::string expected;
    for (const LinkSender &sender : {LinkSender{first, "fe80::10", "fe80::1", "ll6-far-1", "ll6-near-1"},
                                     LinkSender{second, "fe80::20", "fe80::2", "ll6-far-2", "ll6-near-2"}}) {
        ASSERT_NO_FATAL_FAILURE(echo_from_link(sender, *port, Bytes{'l', 'i', 'n', 'k', '6'}, &expected));
    }
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

// A whole Ethernet frame carrying an IPv6 UDP datagram.
Bytes ipv6_frame(const std::array<unsigned char, ETH_ALEN> &to_mac, const in6_addr &from, std::uint16_t from_port,
                 const in6_addr &to, std::uint16_t to_port, const Bytes &payload)
{
    const unsigned char from_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x66};
    return ethernet_frame(to_mac.data(), from_mac, ETHERTYPE_IPV6,
                          forged_ipv6_datagram(from, from_port, to, to_port, payload));
}

struct ForgedIpv6Source {
    const char *name;
    const char *source;
    bool reaches_the_server; // as measured on this machine's kernel
};

void PrintTo(const ForgedIpv6Source &c, std::ostream *os) { *os << c.name; }

class ForgedIpv6Sources : public Ipv6Links, public testing::WithParamInterface<ForgedIpv6Source> {};

// Frames from the link with a source no sender has. The unspecified address
// and a mapped IPv4 address reach the socket, and are withheld: a reply to
// the mapped one would leave as IPv4, to an address that sent nothing. A
// multicast source and the loopback address are dropped by the system
// before it. A control datagram after them is answered.
TEST_P(ForgedIpv6Sources, GetNoReply)
{
    const ForgedIpv6Source &c = GetParam();
    const NamedNamespace &outside = peer();
    ASSERT_EQ(outside.failure(), "");
    ASSERT_NO_FATAL_FAILURE(link6(outside, "forge-near", {"2001:db8:1::1/64"}, "forge-far", "2001:db8:1::2/64"));
    ServerProcess server({.arguments = {"0", "::"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    // Any local service on the host, which a reply to :: would reach.
    const Descriptor watcher(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 service = ipv6_endpoint("::", 0);
    socklen_t service_length = sizeof service;
    ASSERT_EQ(bind(watcher.get(), reinterpret_cast<sockaddr *>(&service), sizeof service), 0);
    ASSERT_EQ(getsockname(watcher.get(), reinterpret_cast<sockaddr *>(&service), &service_length), 0);
    const std::uint16_t service_port = ntohs(service.sin6_port);

    const Descriptor mac_socket(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq near{};
    std::strncpy(near.ifr_name, "forge-near", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(mac_socket.get(), SIOCGIFHWADDR, &near), 0) << std::strerror(errno);
    std::array<unsigned char, ETH_ALEN> near_mac{};
    std::memcpy(near_mac.data(), near.ifr_hwaddr.sa_data, ETH_ALEN);
    const Descriptor packets(outside.socket_inside(AF_PACKET, SOCK_RAW, htons(ETH_P_IPV6)));
    ASSERT_GE(packets.get(), 0) << std::strerror(errno);
    ifreq far{};
    std::strncpy(far.ifr_name, "forge-far", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(packets.get(), SIOCGIFINDEX, &far), 0) << std::strerror(errno);
    const Bytes forged{'f', 'o', 'r', 'g', 'e', 'd'};
    const Bytes frame =
        ipv6_frame(near_mac, ipv6_address(c.source), service_port, ipv6_address("2001:db8:1::1"), *port, forged);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = far.ifr_ifindex;
    to.sll_halen = ETH_ALEN;
    std::memcpy(to.sll_addr, near_mac.data(), ETH_ALEN);
    ASSERT_EQ(sendto(packets.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);

    const auto client = ipv6_client_in(outside, ipv6_endpoint("2001:db8:1::2", 0));
    ASSERT_TRUE(client) << std::strerror(errno);
    const Bytes control{'r', 'e', 'a', 'l'};
    sockaddr_in6 from{};
    EXPECT_EQ(echo_to(client->fd.get(), ipv6_endpoint("2001:db8:1::1", *port), control, &from), control);
    std::string expected;
    if (c.reaches_the_server) {
        const std::string source = text_of(ipv6_address(c.source));
        expected += report_line("[" + source + "]", service_port, forged) + "Response withheld: sender address " +
                    source + " cannot be answered\n";
    }
    expected += report_line("[2001:db8:1::2]", client->port, control) + sent_line(control.size());
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    pollfd reached{.fd = watcher.get(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&reached, 1, 0), 0) << "a reply reached the host's own service";
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, ForgedIpv6Sources,
                         testing::Values(ForgedIpv6Source{"Unspecified", "::", true},
                                         ForgedIpv6Source{"Multicast", "ff02::1", false},
                                         ForgedIpv6Source{"Loopback", "::1", false},
                                         ForgedIpv6Source{"MappedIpv4", "::ffff:10.9.0.2", true}),
                         [](const testing::TestParamInfo<ForgedIpv6Source> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
