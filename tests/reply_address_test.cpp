// The reply leaves from the address the datagram was sent to, so that a
// client that connected its socket to any of the host's addresses, or one
// that checks where the answer came from, gets its echo.
#include "behaviour_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

struct Asked {
    const char *name;
    in_addr_t address; // host order, on the loopback network
    bool connected;    // the client's socket connected to it, as nc -u does
    in_addr_t client = INADDR_LOOPBACK; // the client's own address, host order
};

void PrintTo(const Asked &c, std::ostream *os) { *os << c.name; }

class ReplySource : public testing::TestWithParam<Asked> {};

TEST_P(ReplySource, IsTheAddressTheDatagramWasSentTo)
{
    const Asked &c = GetParam();
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    const Descriptor client(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.get(), 0);
    sockaddr_in own = address_of(c.client, 0);
    ASSERT_EQ(bind(client.get(), reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    socklen_t own_length = sizeof own;
    ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr *>(&own), &own_length), 0);

    const sockaddr_in server_address = address_of(c.address, *port);
    const Bytes payload{'w', 'h', 'e', 'r', 'e'};
    if (c.connected) {
        ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr *>(&server_address), sizeof server_address),
                  0);
        ASSERT_EQ(send(client.get(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    } else {
        ASSERT_EQ(sendto(client.get(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr *>(&server_address), sizeof server_address),
                  static_cast<ssize_t>(payload.size()));
    }

    pollfd ready{client.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(read_deadline.count())), 1) << "no echo";
    Bytes echo(2048);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got =
        recvfrom(client.get(), echo.data(), echo.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    ASSERT_GE(got, 0) << std::strerror(errno);
    echo.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(echo, payload);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), c.address);
    EXPECT_EQ(ntohs(from.sin_port), *port);

    const std::string expected = report_line(c.client, ntohs(own.sin_port), payload) + sent_line(payload.size());
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReplySource,
                         testing::Values(Asked{"ConnectedTo127_0_0_1", 0x7f000001, true},
                                         Asked{"ConnectedTo127_0_0_2", 0x7f000002, true},
                                         Asked{"ConnectedTo127_1_2_3", 0x7f010203, true},
                                         Asked{"UnconnectedTo127_0_0_1", 0x7f000001, false},
                                         Asked{"UnconnectedTo127_0_0_2", 0x7f000002, false},
                                         // Its last octet 0: read in the wrong byte order,
                                         // the address would fall in 0.0.0.0/8.
                                         Asked{"FromAClientOn127_0_1_0", 0x7f000001, false, 0x7f000100}),
                         [](const testing::TestParamInfo<Asked> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
