// The reply guard's decision, on the sender's address and port and the bound
// port alone. The raw-socket and namespace tests show the same decisions on
// the wire.
#include "reply_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct GuardCase {
    const char *name;
    std::uint32_t sender_address; // host order
    std::uint16_t sender_port;
    std::uint16_t bound_port;
    ReplyVerdict verdict;
};

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

class ReplyGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(ReplyGuard, DecidesOnTheSenderAndTheBoundPortAlone)
{
    const GuardCase &c = GetParam();
    EXPECT_EQ(judge_reply(c.sender_address, c.sender_port, c.bound_port), c.verdict);
}

constexpr std::uint32_t client = 0xc0000207; // 192.0.2.7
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
        GuardCase{"Address0_0_0_0", 0x00000000, 5000, 7777, for_address},
        GuardCase{"Address0_255_255_255", 0x00ffffff, 5000, 7777, for_address},
        GuardCase{"Address0_0_0_0FromAGuardedPort", 0x00000000, 7, 7777, for_address},
        GuardCase{"Address1_0_0_0", 0x01000000, 5000, 7777, answer},
        // Link-local senders, 169.254.0.0/16, answered by the link their
        // request came in on; the edges of the network, and a guarded port
        // there, which is withheld all the same.
        GuardCase{"LinkLocal", 0xa9fe0101, 5000, 7777, on_its_link},
        GuardCase{"LinkLocalFirst", 0xa9fe0000, 5000, 7777, on_its_link},
        GuardCase{"LinkLocalLast", 0xa9feffff, 5000, 7777, on_its_link},
        GuardCase{"Below169_254", 0xa9fdffff, 5000, 7777, answer},
        GuardCase{"Above169_254", 0xa9ff0000, 5000, 7777, answer},
        GuardCase{"LinkLocalFromVxlan", 0xa9fe0101, 8472, 7777, for_port},
        // The guard reads the address in host order: a client on
        // 127.0.1.0 is answered, which in the other order would read as
        // 0.1.0.127, "this network".
        GuardCase{"Loopback127_0_1_0", 0x7f000100, 5000, 7777, answer},
        // Addresses the system itself keeps from the socket, or that may be
        // answered where they reach it: the guard leaves them alone.
        GuardCase{"Loopback", 0x7f000001, 5000, 7777, answer},
        GuardCase{"Broadcast", 0xffffffff, 5000, 7777, answer}),
    [](const testing::TestParamInfo<GuardCase> &param) { return param.param.name; });

} // namespace
