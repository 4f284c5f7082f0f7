// Where an IPv6 address has the server listen, in network namespaces that the
// test makes (root only): a link-local address with its interface, by name
// or by number, on that link alone; "::" for IPv4 senders too and any other
// IPv6 address for IPv6 alone, whatever the system's default.
#include "namespaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace udp_echo_test {
namespace {

constexpr auto no_echo_wait = 300ms;

constexpr char server_address[] = "fe80::1";
constexpr char peer_address[] = "fe80::2";
constexpr char peer_link[] = "scope-far";

// Two links from the server's namespace, each to a peer of its own, and the
// same link-local addresses on both: fe80::1 on the server's side, fe80::2
// on the peer's, whose end is "scope-far" in each.
class TwoLinksWithOneAddress : public ServerNetwork {
  protected:
    void SetUp() override
    {
        ServerNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            const NamedNamespace &other = peer();
            ASSERT_EQ(other.failure(), "");
            const std::string near = "scope-near-" + std::to_string(i + 1);
            ASSERT_EQ(run_command({"ip", "link", "add", near, "type", "veth", "peer", "name", peer_link, "netns",
                                   other.name()}),
                      0);
            ASSERT_EQ(run_command({"ip", "-6", "address", "add", std::string(server_address) + "/64", "dev", near,
                                   "nodad"}),
                      0);
            ASSERT_EQ(run_command({"ip", "link", "set", near, "up"}), 0);
            ASSERT_TRUE(other.ip({"-6", "address", "add", std::string(peer_address) + "/64", "dev", peer_link, "nodad"}));
            ASSERT_TRUE(other.ip({"link", "set", peer_link, "up"}));
            peers.push_back(&other);
        }
    }

    // A socket of the first peer's, with its link's number and its port.
    struct PeerClient {
        Descriptor fd;
        std::uint32_t scope = 0;
        std::uint16_t port = 0;
    };

    // The port of `server` once it serves, in `port`, and the first peer's
    // socket, in `client`.
    void serve_to_first_peer(ServerProcess &server, std::uint16_t *port, PeerClient *client)
    {
        const auto serving = server.wait_until_serving();
        ASSERT_TRUE(serving) << server.out() << server.err();
        *port = *serving;
        ASSERT_TRUE(client_of(*peers[0], &client->fd, &client->scope, &client->port));
    }

    // A socket of the peer's at fe80::2 on its link, in `fd`, with that
    // link's number there; whether it was made.
    bool client_of(const NamedNamespace &where, Descriptor *fd, std::uint32_t *scope, std::uint16_t *port)
    {
        fd->reset(where.socket_inside(AF_INET6, SOCK_DGRAM, 0));
        ifreq interface{};
        std::strncpy(interface.ifr_name, peer_link, IFNAMSIZ - 1);
        if (fd->get() < 0 || ioctl(fd->get(), SIOCGIFINDEX, &interface) != 0) {
            ADD_FAILURE() << "no socket in the peer's namespace: " << std::strerror(errno);
            return false;
        }
        *scope = static_cast<std::uint32_t>(interface.ifr_ifindex);
        sockaddr_in6 own = ipv6_endpoint(peer_address, 0, *scope);
        socklen_t length = sizeof own;
        if (bind(fd->get(), reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
            getsockname(fd->get(), reinterpret_cast<sockaddr *>(&own), &length) != 0) {
            ADD_FAILURE() << "the peer's bind: " << std::strerror(errno);
            return false;
        }
        *port = ntohs(own.sin6_port);
        return true;
    }

    std::vector<const NamedNamespace *> peers;
};

struct ScopedAddress {
    const char *name;
    std::size_t link; // 0 or 1: the one the server is bound on
    bool by_number;   // the interface given by its number, not its name
};

void PrintTo(const ScopedAddress &c, std::ostream *os) { *os << c.name; }

class ScopedLinkLocal : public TwoLinksWithOneAddress, public testing::WithParamInterface<ScopedAddress> {};

// Bound to fe80::1 on one link, the server answers the peer on that link
// from fe80::1, and never the peer on the other, who asks the same address;
// its start-up lines name the interface.
TEST_P(ScopedLinkLocal, AnswersOnItsLinkAlone)
{
    const ScopedAddress &c = GetParam();
    const std::string near = "scope-near-" + std::to_string(c.link + 1);
    const unsigned index = if_nametoindex(near.c_str());
    ASSERT_NE(index, 0U) << std::strerror(errno);
    const std::string argument = std::string(server_address) + "%" + (c.by_number ? std::to_string(index) : near);
    ServerProcess server({.arguments = {"0", argument}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    EXPECT_EQ(server.out(), startup_lines(0, *port, "[" + std::string(server_address) + "%" + near + "]"));
    const std::size_t log_start = server.out().size();

    std::uint32_t other_scope = 0;
    std::uint16_t other_port = 0;
    Descriptor other;
    ASSERT_TRUE(client_of(*peers[1 - c.link], &other, &other_scope, &other_port));
    sockaddr_in6 from{};
    const Bytes elsewhere{'n', 'o'};
    EXPECT_EQ(echo_to(other.get(), ipv6_endpoint(server_address, *port, other_scope), elsewhere, &from, no_echo_wait),
              std::nullopt)
        << "answered on the other link";

    std::uint32_t scope = 0;
    std::uint16_t client_port = 0;
    Descriptor client;
    ASSERT_TRUE(client_of(*peers[c.link], &client, &scope, &client_port));
    const Bytes here{'l', 'i', 'n', 'k'};
    EXPECT_EQ(echo_to(client.get(), ipv6_endpoint(server_address, *port, scope), here, &from), here);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text), server_address);
    EXPECT_EQ(ntohs(from.sin6_port), *port);

    const std::string expected =
        report_line("[" + std::string(peer_address) + "%" + near + "]", client_port, here) + sent_line(here.size());
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ScopedLinkLocal,
                         testing::Values(ScopedAddress{"FirstLinkByName", 0, false},
                                         ScopedAddress{"SecondLinkByName", 1, false},
                                         ScopedAddress{"FirstLinkByNumber", 0, true},
                                         ScopedAddress{"SecondLinkByNumber", 1, true}),
                         [](const testing::TestParamInfo<ScopedAddress> &param) { return param.param.name; });

// Two servers with workers on one port at fe80::1, each on a link of its
// own: the addresses do not overlap, so both serve, each answering its own
// link's peer; a third on the first link again is refused by the port.
TEST_F(TwoLinksWithOneAddress, ServersWithWorkersOnEachLinkBothServe)
{
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::optional<std::uint16_t> port = std::uint16_t{0};
    for (int i = 0; i < 2; ++i) {
        const std::string argument = std::string(server_address) + "%scope-near-" + std::to_string(i + 1);
        servers.push_back(std::make_unique<ServerProcess>(
            Launch{.arguments = {"--workers", "2", std::to_string(*port), argument}}));
        const auto serving = servers.back()->wait_until_serving();
        ASSERT_TRUE(serving) << "link " << i + 1 << ": " << servers.back()->out() << servers.back()->err();
        port = serving;
    }
    for (std::size_t link = 0; link < 2; ++link) {
        std::uint32_t scope = 0;
        std::uint16_t client_port = 0;
        Descriptor client;
        ASSERT_TRUE(client_of(*peers[link], &client, &scope, &client_port));
        const Bytes payload{'w', static_cast<unsigned char>('1' + link)};
        sockaddr_in6 from{};
        EXPECT_EQ(echo_to(client.get(), ipv6_endpoint(server_address, *port, scope), payload, &from), payload)
            << "link " << link + 1;
        const std::string near = "scope-near-" + std::to_string(link + 1);
        EXPECT_TRUE(servers[link]->read_until_out_contains(
            report_line("[" + std::string(peer_address) + "%" + near + "]", client_port, payload)))
            << servers[link]->out();
    }
    ServerProcess again({.arguments = {"--workers", "2", std::to_string(*port), std::string(server_address) + "%scope-near-1"}});
    EXPECT_EQ(again.wait_for_exit(), 1) << again.out();
    EXPECT_EQ(again.err(), failure_line("Listener bound error", EADDRINUSE));
}

// A link-local sender is logged with the interface it came in by. The name
// is kept between datagrams, not looked up for each; once the interface is
// renamed, the log names it by its new name within a few seconds, as
// datagrams go on coming.
TEST_F(TwoLinksWithOneAddress, NameARenamedInterfaceByItsNewName)
{
    ServerProcess server({.arguments = {"0", "::"}});
    std::uint16_t port = 0;
    PeerClient client;
    ASSERT_NO_FATAL_FAILURE(serve_to_first_peer(server, &port, &client));
    const auto reported_from = [&](const std::string &interface) {
        return report_line("[" + std::string(peer_address) + "%" + interface + "]", client.port, Bytes{'r'});
    };
    sockaddr_in6 from{};
    ASSERT_EQ(echo_to(client.fd.get(), ipv6_endpoint(server_address, port, client.scope), Bytes{'r'}, &from),
              Bytes{'r'});
    ASSERT_TRUE(server.read_until_out_contains(reported_from("scope-near-1"))) << server.out();

    const std::string renamed = "scope-renamed";
    ASSERT_EQ(run_command({"ip", "link", "set", "scope-near-1", "down"}), 0);
    ASSERT_EQ(run_command({"ip", "link", "set", "scope-near-1", "name", renamed}), 0);
    ASSERT_EQ(run_command({"ip", "link", "set", renamed, "up"}), 0);
    ASSERT_EQ(run_command({"ip", "-6", "address", "replace", std::string(server_address) + "/64", "dev", renamed,
                           "nodad"}),
              0);
    // Bounded by the read deadline, one datagram each tenth of a second.
    const bool named_anew = eventually([&] {
        echo_to(client.fd.get(), ipv6_endpoint(server_address, port, client.scope), Bytes{'r'}, &from, 100ms);
        server.collect();
        return server.out().find(reported_from(renamed)) != std::string::npos;
    });
    EXPECT_TRUE(named_anew) << server.out().substr(server.out().size() > 400 ? server.out().size() - 400 : 0);
    EXPECT_EQ(server.err(), "");
}

// The datagrams queued at a UDP port, from /proc/PID/net/udp6 of the
// process `pid`, whose network namespace it shows.
std::size_t queued_at(pid_t pid, std::uint16_t port)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp6");
    std::string line;
    std::getline(table, line); // the heading
    for (; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        fields >> slot >> local >> remote >> state >> queues;
        const std::size_t colon = local.rfind(':');
        const std::size_t queue_colon = queues.find(':');
        if (colon != std::string::npos && queue_colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            return std::stoul(queues.substr(queue_colon + 1), nullptr, 16);
        }
    }
    return 0;
}

// A link-local sender whose interface has gone by the time the server
// takes its datagram is logged with the interface's number, as nothing
// names it any more.
TEST_F(TwoLinksWithOneAddress, NameAGoneInterfaceByItsNumber)
{
    ServerProcess server({.arguments = {"0", "::"}});
    std::uint16_t port = 0;
    PeerClient client;
    ASSERT_NO_FATAL_FAILURE(serve_to_first_peer(server, &port, &client));
    const unsigned gone = if_nametoindex("scope-near-1");
    ASSERT_NE(gone, 0U) << std::strerror(errno);
    const Bytes payload{'g', 'o', 'n', 'e'};
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        const sockaddr_in6 to = ipv6_endpoint(server_address, port, client.scope);
        ASSERT_EQ(sendto(client.fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(payload.size()))
            << std::strerror(errno);
        ASSERT_TRUE(eventually([&] { return queued_at(server.pid(), port) > 0; })) << "the datagram was not queued";
        ASSERT_EQ(run_command({"ip", "link", "delete", "scope-near-1"}), 0);
    }));
    const std::string expected =
        report_line("[" + std::string(peer_address) + "%" + std::to_string(gone) + "]", client.port, payload);
    EXPECT_TRUE(server.read_until_out_contains(expected)) << server.out();
}

struct FamilyCase {
    const char *name;
    const char *address;
    bool takes_ipv4;
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class AddressFamilies : public ServerNetwork, public testing::WithParamInterface<FamilyCase> {
  protected:
    // With the system's default for a new IPv6 socket set to IPv6 alone,
    // the server sets it for itself either way.
    void SetUp() override
    {
        ServerNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::ofstream default_family("/proc/sys/net/ipv6/bindv6only");
        default_family << "1\n";
        ASSERT_TRUE(default_family.flush()) << "cannot set net.ipv6.bindv6only in the namespace";
    }
};

// "::" answers an IPv4 sender and holds the IPv4 port; any other IPv6
// address, here ::1, answers IPv6 alone and leaves the IPv4 port free.
TEST_P(AddressFamilies, TakesIpv4OnlyOnAllInterfaces)
{
    const FamilyCase &c = GetParam();
    ServerProcess server({.arguments = {"0", c.address}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    const Descriptor ipv6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(ipv6.get(), 0);
    sockaddr_in6 from6{};
    const Bytes six{'6'};
    EXPECT_EQ(echo_to(ipv6.get(), ipv6_endpoint("::1", *port), six, &from6), six);

    const Descriptor ipv4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(ipv4.get(), 0);
    sockaddr_in from4{};
    const Bytes four{'4'};
    const auto echo = echo_to(ipv4.get(), address_of(INADDR_LOOPBACK, *port), four, &from4,
                              c.takes_ipv4 ? read_deadline : no_echo_wait);
    EXPECT_EQ(echo, c.takes_ipv4 ? std::optional<Bytes>(four) : std::nullopt);

    const Descriptor beside(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(beside.get(), 0);
    const sockaddr_in any = address_of(INADDR_ANY, *port);
    const int bound = bind(beside.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any);
    EXPECT_EQ(bound == 0, !c.takes_ipv4) << "an IPv4 socket on the server's port: " << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressFamilies,
                         testing::Values(FamilyCase{"AllInterfaces", "::", true},
                                         FamilyCase{"Loopback", "::1", false}),
                         [](const testing::TestParamInfo<FamilyCase> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
