// An IPv6 sender is written as inet_ntop writes its address: the longest run
// of zero words (the first of two as long) as "::", never a single one, an
// IPv4-compatible or IPv4-mapped address with its IPv4 part in dotted
// decimal, and a link-local sender with the interface it came in by. Each
// sender is forged from a raw socket, in a network namespace of the test's
// own, to a server on ::.
#include "behaviour_support.h"

#include <arpa/inet.h>

namespace udp_echo_test {
namespace {

struct SenderText {
    const char *name;
    const char *address;
    const char *scope = ""; // the interface that the log names, for a link-local sender
};

void PrintTo(const SenderText &c, std::ostream *os) { *os << c.name; }

using Ipv6SenderText = InAPrivateNetwork<testing::TestWithParam<SenderText>>;

constexpr std::uint16_t sender_port = 5000;

TEST_P(Ipv6SenderText, IsWhatInetNtopWrites)
{
    const SenderText &c = GetParam();
    const in6_addr sender = ipv6_address(c.address);
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &sender, text, sizeof text), nullptr);
    const std::string scope = *c.scope != '\0' ? std::string("%") + c.scope : std::string();

    ServerProcess server({.arguments = {"0", "::"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();
    const Bytes payload{'t', 'e', 'x', 't'};
    send_forged_ipv6(sender, sender_port, in6addr_loopback, *port, payload);
    const std::string expected = report_line("[" + std::string(text) + scope + "]", sender_port, payload);
    server.read_until([&](const std::string &out, const std::string &) {
        return out.find('\n', log_start) != std::string::npos;
    });
    const std::string &out = server.out();
    EXPECT_EQ(out.substr(log_start, out.find('\n', log_start) + 1 - log_start), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, Ipv6SenderText,
    testing::Values(SenderText{"SingleZeroWordIsKept", "2001:db8:0:1:1:1:1:1"},
                    SenderText{"LongestRunIsCompressed", "2001:0:0:1:0:0:0:1"},
                    SenderText{"FirstOfTwoEqualRunsIsCompressed", "2001:db8:0:0:1:0:0:1"},
                    SenderText{"LeadingRun", "0:0:0:1:2:3:4:5"},
                    SenderText{"TrailingRun", "2001:db8:1:2:3:4:0:0"},
                    SenderText{"LeadingZerosOfEachWordDropped", "2001:0db8:000a:0:0:0:0:0abc"},
                    SenderText{"Ipv4Compatible", "::1.2.3.4"},
                    SenderText{"Ipv4CompatibleEndingInAZeroWord", "::0.1.0.0"},
                    SenderText{"Ipv4Mapped", "::ffff:1.2.3.4"},
                    SenderText{"NeitherCompatibleNorMapped", "::ffff:0:1.2.3.4"},
                    SenderText{"LinkLocalWithItsInterface", "fe80::5", "lo"}),
    [](const testing::TestParamInfo<SenderText> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
