// The reply guard's decision, on the sender's address and port and the bound
// port alone. The raw-socket and namespace tests show the same decisions on
// the wire.
#include "reply_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct GuardCase {
    const char *name;
    SenderAddress sender_address; // IPv6, or IPv4 mapped
    std::uint16_t sender_port;
    std::uint16_t bound_port;
    ReplyVerdict verdict;
};

// An IPv6 address from its sixteen bytes' text, for the table.
SenderAddress v6(std::initializer_list<unsigned> bytes)
{
    SenderAddress address{};
    std::size_t i = 0;
    for (const unsigned byte : bytes) {
        address[i++] = static_cast<unsigned char>(byte);
    }
    return address;
}

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

class ReplyGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(ReplyGuard, DecidesOnTheSenderAndTheBoundPortAlone)
{
    const GuardCase &c = GetParam();
    EXPECT_EQ(judge_reply(c.sender_address, c.sender_port, c.bound_port), c.verdict);
    if (is_ipv4_mapped(c.sender_address)) {
        EXPECT_EQ(judge_reply(mapped_ipv4(c.sender_address), c.sender_port, c.bound_port), c.verdict)
            << "the IPv4 form decides otherwise";
    }
}

const SenderAddress client = ipv4_mapped(0xc0000207); // 192.0.2.7
constexpr auto v4 = ipv4_mapped;
constexpr auto answer = ReplyVerdict::answer;
constexpr auto for_port = ReplyVerdict::withhold_for_port;
constexpr auto for_address = ReplyVerdict::withhold_for_address;
constexpr auto on_its_link = ReplyVerdict::answer_on_arrival_link;

INSTANTIATE_TEST_SUITE_P(
    Senders, ReplyGuard,
    testing::Values(
        // Port 0 cannot be sent to; the send failure is reported instead.
        GuardCase{"Port0", client, 0, 7777, answer},
        // Every system service port, echo-like or not.
        GuardCase{"Port1", client, 1, 7777, for_port}, GuardCase{"Port7", client, 7, 7777, for_port},
        GuardCase{"Port19", client, 19, 7777, for_port}, GuardCase{"Port53", client, 53, 7777, for_port},
        GuardCase{"Port123", client, 123, 7777, for_port}, GuardCase{"Port1023", client, 1023, 7777, for_port},
        // The first ordinary ports, and those around NFS.
        GuardCase{"Port1024", client, 1024, 7777, answer}, GuardCase{"Port2048", client, 2048, 7777, answer},
        GuardCase{"Port2049", client, 2049, 7777, for_port}, GuardCase{"Port2050", client, 2050, 7777, answer},
        GuardCase{"Port65535", client, 65535, 7777, answer},
        // Tunnels and peer protocols that trust a datagram by its source
        // address, and a neighbour of each group that is answered.
        GuardCase{"L2tp1701", client, 1701, 7777, for_port}, GuardCase{"Port1700", client, 1700, 7777, answer},
        GuardCase{"GtpControl2123", client, 2123, 7777, for_port}, GuardCase{"GtpUser2152", client, 2152, 7777, for_port},
        GuardCase{"Port2153", client, 2153, 7777, answer}, GuardCase{"Teredo3544", client, 3544, 7777, for_port},
        GuardCase{"Bfd3784", client, 3784, 7777, for_port}, GuardCase{"BfdEcho3785", client, 3785, 7777, for_port},
        GuardCase{"Port3786", client, 3786, 7777, answer}, GuardCase{"LispData4341", client, 4341, 7777, for_port},
        GuardCase{"GreInUdp4754", client, 4754, 7777, for_port},
        GuardCase{"BfdMultihop4784", client, 4784, 7777, for_port},
        GuardCase{"Vxlan4789", client, 4789, 7777, for_port}, GuardCase{"VxlanGpe4790", client, 4790, 7777, for_port},
        GuardCase{"Port4791", client, 4791, 7777, answer}, GuardCase{"Geneve6081", client, 6081, 7777, for_port},
        GuardCase{"MplsInUdp6635", client, 6635, 7777, for_port},
        GuardCase{"BfdOnAggregates6784", client, 6784, 7777, for_port},
        GuardCase{"SeamlessBfd7784", client, 7784, 7777, for_port},
        GuardCase{"Memberlist7946", client, 7946, 7777, for_port},
        GuardCase{"FlannelUdp8285", client, 8285, 7777, for_port},
        GuardCase{"ConsulSerfLan8301", client, 8301, 7777, for_port},
        GuardCase{"ConsulSerfWan8302", client, 8302, 7777, for_port},
        GuardCase{"LinuxVxlan8472", client, 8472, 7777, for_port}, GuardCase{"Port8473", client, 8473, 7777, answer},
        // The server's own port, wherever it lies.
        GuardCase{"OwnPort", client, 7777, 7777, for_port}, GuardCase{"NextToOwnPort", client, 7778, 7777, answer},
        GuardCase{"OwnPort65535", client, 65535, 65535, for_port}, GuardCase{"OwnPort7", client, 7, 7, for_port},
        // "This network", 0.0.0.0/8, whatever the port; its edges.
        GuardCase{"Address0_0_0_0", v4(0x00000000), 5000, 7777, for_address},
        GuardCase{"Address0_255_255_255", v4(0x00ffffff), 5000, 7777, for_address},
        GuardCase{"Address0_0_0_0FromAGuardedPort", v4(0x00000000), 7, 7777, for_address},
        GuardCase{"Address1_0_0_0", v4(0x01000000), 5000, 7777, answer},
        // Link-local senders, 169.254.0.0/16, answered by the link their
        // request came in on; the edges of the network, and a guarded port
        // there, which is withheld all the same.
        GuardCase{"LinkLocal", v4(0xa9fe0101), 5000, 7777, on_its_link},
        GuardCase{"LinkLocalFirst", v4(0xa9fe0000), 5000, 7777, on_its_link},
        GuardCase{"LinkLocalLast", v4(0xa9feffff), 5000, 7777, on_its_link},
        GuardCase{"Below169_254", v4(0xa9fdffff), 5000, 7777, answer},
        GuardCase{"Above169_254", v4(0xa9ff0000), 5000, 7777, answer},
        GuardCase{"LinkLocalFromVxlan", v4(0xa9fe0101), 8472, 7777, for_port},
        // The guard reads the address in host order: a client on
        // 127.0.1.0 is answered, which in the other order would read as
        // 0.1.0.127, "this network".
        GuardCase{"Loopback127_0_1_0", v4(0x7f000100), 5000, 7777, answer},
        // Addresses the system itself keeps from the socket, or that may be
        // answered where they reach it: the guard leaves them alone.
        GuardCase{"Loopback", v4(0x7f000001), 5000, 7777, answer},
        GuardCase{"Broadcast", v4(0xffffffff), 5000, 7777, answer},
        // IPv6: the unspecified address is no sender; fe80::/10 is answered
        // on its own link, and its edges; the port rules are the same.
        GuardCase{"Ipv6Unspecified", v6({}), 5000, 7777, for_address},
        GuardCase{"Ipv6UnspecifiedFromAGuardedPort", v6({}), 53, 7777, for_address},
        GuardCase{"Ipv6Loopback", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5000, 7777, answer},
        GuardCase{"Ipv6Documentation", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 5000, 7777,
                  answer},
        GuardCase{"Ipv6FromAGuardedPort", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 123, 7777,
                  for_port},
        GuardCase{"Ipv6FromVxlan", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 8472, 7777,
                  for_port},
        GuardCase{"Ipv6LinkLocal", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5000, 7777, on_its_link},
        GuardCase{"Ipv6LinkLocalLast", v6({0xfe, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff}),
                  5000, 7777, on_its_link},
        GuardCase{"Ipv6BelowLinkLocal", v6({0xfe, 0x7f, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5000, 7777,
                  answer},
        GuardCase{"Ipv6SiteLocalAboveIt", v6({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5000, 7777,
                  answer},
        GuardCase{"Ipv6LinkLocalFromAGuardedPort", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 2049,
                  7777, for_port},
        // Only the mapped form is read as IPv4: the same low bytes under
        // another prefix are an IPv6 address like any other.
        GuardCase{"Ipv4CompatibleZeroNetwork", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}), 5000, 7777,
                  answer},
        GuardCase{"NotQuiteMapped", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 169, 254, 1, 1}), 5000, 7777,
                  answer}),
    [](const testing::TestParamInfo<GuardCase> &param) { return param.param.name; });

// The guarded ports are looked up in a set built when the program is
// compiled; at every port it says what the list and the system's range say.
TEST(GuardedPorts, AreTheSystemsRangeAndTheListAtEveryPort)
{
    for (std::size_t port = 0; port < port_count; ++port) {
        const auto sender = static_cast<std::uint16_t>(port);
        const bool listed = std::find(peer_trusting_ports.begin(), peer_trusting_ports.end(), sender) !=
                            peer_trusting_ports.end();
        const bool expected = (port != 0 && port < first_unprivileged_port) || listed;
        ASSERT_EQ(could_be_misused(sender, 0), expected || port == 0) << "port " << port;
        ASSERT_EQ(could_be_misused(sender, 65535), expected || port == 65535) << "port " << port;
    }
}

// A mapped address is an IPv4 sender only where the datagram came as IPv4;
// as the source of an IPv6 datagram it names no sender.
TEST(ReplyGuardOverIpv6, WithholdsAMappedSourceThatCameAsIpv6)
{
    EXPECT_EQ(judge_reply(client, 5000, 7777, true), for_address);
    EXPECT_EQ(judge_reply(client, 5000, 7777, false), answer);
    const SenderAddress ipv6 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    EXPECT_EQ(judge_reply(ipv6, 5000, 7777, true), answer);
    EXPECT_EQ(judge_reply(ipv6, 53, 7777, true), for_port);
}

} // namespace
