// The address argument, --help and --version, and a server on IPv6's
// loopback: what is refused with which line, and where an accepted address
// has the server listen.
#include "net.h"
#include "serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

// Whether the loopback interface has ::1 here, as most systems have it.
bool has_ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback) == 0;
    close(fd);
    return bound;
}

struct RefusedAddress {
    const char *name;
    std::string address;
};

void PrintTo(const RefusedAddress &c, std::ostream *os) { *os << c.name; }

class RefusedAddressArgument : public testing::TestWithParam<RefusedAddress> {};

// Refused before any socket is made: nothing in the log, its own line on
// standard error, status 1.
TEST_P(RefusedAddressArgument, IsReportedOnStandardErrorBeforeAnythingIsMade)
{
    ServerProcess server({.arguments = {"0", GetParam().address}});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), "Invalid listen address: " + GetParam().address + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedAddressArgument,
    testing::Values(RefusedAddress{"Empty", ""}, RefusedAddress{"ThreeParts", "1.2.3"},
                    RefusedAddress{"ShortenedLoopback", "127.1"}, RefusedAddress{"OctetTooLarge", "1.2.3.256"},
                    RefusedAddress{"HostName", "localhost"}, RefusedAddress{"NotHex", "::g"},
                    RefusedAddress{"Bracketed", "[::1]"}, RefusedAddress{"TwoDoubleColons", "1::2::3"},
                    RefusedAddress{"WithAPort", "127.0.0.1:7"}, RefusedAddress{"EmptyScope", "fe80::1%"},
                    RefusedAddress{"UnknownInterface", "fe80::1%no-such-interface"},
                    RefusedAddress{"ScopeOnIpv4", "127.0.0.1%lo"},
                    RefusedAddress{"MappedIpv4", "::ffff:127.0.0.1"},
                    RefusedAddress{"LinkLocalWithoutInterface", "fe80::1"},
                    RefusedAddress{"FormatDirectives", "%s%n"},
                    // A scope on an address that is not link-local, even
                    // of an interface that exists.
                    RefusedAddress{"ScopeOnAllInterfaces", "::%lo"},
                    RefusedAddress{"ScopeOnAllInterfacesByNumber", "::%1"},
                    RefusedAddress{"ScopeOnLoopback", "::1%lo"},
                    RefusedAddress{"UnknownNumberOnAllInterfaces", "::%999"},
                    RefusedAddress{"UnknownNumberOnLoopback", "::1%999"},
                    // An interface number that names none, or is no plain
                    // decimal number.
                    RefusedAddress{"UnknownInterfaceNumber", "fe80::1%999"},
                    RefusedAddress{"InterfaceZero", "fe80::1%0"},
                    RefusedAddress{"InterfacePast32Bits", "fe80::1%4294967296"},
                    RefusedAddress{"InterfacePast32BitsByOne", "fe80::1%4294967297"},
                    RefusedAddress{"InterfaceWithASign", "fe80::1%+1"},
                    RefusedAddress{"InterfaceWithATrailingLetter", "fe80::1%1x"}),
    [](const testing::TestParamInfo<RefusedAddress> &param) { return param.param.name; });

struct AcceptedAddress {
    const char *name;
    std::string address;
    std::string local; // the local address as the log writes it
    bool needs_ipv6;
};

void PrintTo(const AcceptedAddress &c, std::ostream *os) { *os << c.name; }

class AcceptedAddressArgument : public testing::TestWithParam<AcceptedAddress> {};

// The local-address line shows the address as the system has bound it, in
// the form the log writes every address in.
TEST_P(AcceptedAddressArgument, IsWhereTheServerListens)
{
    const AcceptedAddress &c = GetParam();
    if (c.needs_ipv6 && !has_ipv6_loopback()) {
        UDP_ECHO_SKIP_OR_FAIL("the loopback interface has no ::1 here");
    }
    ServerProcess server({.arguments = {"0", c.address}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    EXPECT_EQ(server.out(), startup_lines(0, *port, c.local));
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedAddressArgument,
    testing::Values(AcceptedAddress{"Ipv4Loopback", "127.0.0.1", "127.0.0.1", false},
                    AcceptedAddress{"Ipv4AnotherLoopback", "127.0.0.2", "127.0.0.2", false},
                    AcceptedAddress{"Ipv4AllInterfaces", "0.0.0.0", "0.0.0.0", false},
                    AcceptedAddress{"Ipv6Loopback", "::1", "[::1]", true},
                    AcceptedAddress{"Ipv6LoopbackInFull", "0000:0000:0:0:0:0:0:0001", "[::1]", true},
                    AcceptedAddress{"Ipv6Uncompressed", "0:0:0:0:0:0:0:1", "[::1]", true},
                    AcceptedAddress{"DualStack", "::", "[::]", true}),
    [](const testing::TestParamInfo<AcceptedAddress> &param) { return param.param.name; });

struct AbsentAddress {
    const char *name;
    std::string address;
};

void PrintTo(const AbsentAddress &c, std::ostream *os) { *os << c.name; }

class AddressNotOnTheHost : public testing::TestWithParam<AbsentAddress> {};

// An address that is not the host's fails at the bind, as a taken port does;
// a link-local one reaches it with its interface (lo, which has no
// link-local address), where one without would be refused as invalid.
TEST_P(AddressNotOnTheHost, FailsAtTheBind)
{
    ServerProcess server({.arguments = {"0", GetParam().address}});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "Configured to 0 port\nCreated listen socket 3\n");
    EXPECT_EQ(server.err(), failure_line("Listener bound error", EADDRNOTAVAIL));
}

INSTANTIATE_TEST_SUITE_P(Forms, AddressNotOnTheHost,
                         testing::Values(AbsentAddress{"Ipv4", "192.0.2.1"},
                                         // The longest text an IPv6 address has, 45 characters.
                                         AbsentAddress{"Ipv6OfTheGreatestLength",
                                                       "2001:0db8:ffff:ffff:ffff:ffff:255.255.255.255"},
                                         AbsentAddress{"LinkLocalOnLoopbackByName", "fe80::1%lo"},
                                         AbsentAddress{"LinkLocalOnLoopbackByNumber", "fe80::1%1"}),
                         [](const testing::TestParamInfo<AbsentAddress> &param) { return param.param.name; });

TEST(Options, HelpPrintsTheUsageLineAndSucceeds)
{
    ServerProcess server({.arguments = {"--help"}});
    EXPECT_EQ(server.wait_for_exit(), 0);
    EXPECT_EQ(server.out(), std::string("Usage: ") + UDP_ECHO_BINARY + " [--log FILE] [--workers N] <port> [address]\n");
    EXPECT_EQ(server.err(), "");
}

TEST(Options, VersionPrintsTheNameAndVersionAndSucceeds)
{
    ServerProcess server({.arguments = {"--version"}});
    EXPECT_EQ(server.wait_for_exit(), 0);
    EXPECT_EQ(server.out(), "udp-echo " UDP_ECHO_VERSION "\n");
    EXPECT_EQ(server.err(), "");
}

// A datagram from ::1 to a server on ::1: its echo, and its lines with the
// sender in brackets.
TEST(Ipv6Loopback, EchoesAndLogsAnIpv6Sender)
{
    if (!has_ipv6_loopback()) {
        UDP_ECHO_SKIP_OR_FAIL("the loopback interface has no ::1 here");
    }
    ServerProcess server({.arguments = {"0", "::1"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    const int client = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in6 own{};
    own.sin6_family = AF_INET6;
    own.sin6_addr = in6addr_loopback;
    socklen_t own_length = sizeof own;
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr *>(&own), &own_length), 0);
    sockaddr_in6 to = own;
    to.sin6_port = htons(*port);
    const Bytes payload{'s', 'i', 'x', 0, 0xff};
    ASSERT_EQ(sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    pollfd ready{client, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(read_deadline.count())), 1) << "no echo";
    Bytes echo(2048);
    sockaddr_in6 from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(client, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    close(client);
    ASSERT_GE(got, 0);
    echo.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(echo, payload);
    EXPECT_EQ(ntohs(from.sin6_port), *port);

    std::string expected = report_line(ntohs(own.sin6_port), payload) + sent_line(payload.size());
    expected.replace(0, std::strlen("Received from 127.0.0.1"), "Received from [::1]");
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

} // namespace
} // namespace udp_echo_test
