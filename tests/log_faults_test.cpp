// Faults around the log: a log that cannot be written never stops the echo,
// and a log pipe whose reader has gone ends the server as any program's
// write to such a pipe would.
#include "net.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace udp_echo_test {
namespace {

constexpr int datagrams = 300;

struct UnwritableLog {
    const char *name;
    Output output;
    const char *err; // all that standard error holds
};

void PrintTo(const UnwritableLog &c, std::ostream *os) { *os << c.name; }

class UnwritableLogTest : public testing::TestWithParam<UnwritableLog> {};

TEST_P(UnwritableLogTest, EveryDatagramIsStillEchoed)
{
    // With no log to read the port from, it is read from /proc.
    ServerProcess server({.arguments = {"0"}, .output = GetParam().output});
    const auto bound = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(bound) << server.err();
    const std::uint16_t port = *bound;
    const UdpClient client;

    // Sizes that fill the log's buffer many times over, so that it is
    // written (and fails) again and again along the way.
    int echoed = 0;
    for (int i = 0; i < datagrams; ++i) {
        const Bytes payload(static_cast<std::size_t>(i * 7 % 1100), static_cast<unsigned char>(i));
        client.send(port, payload);
        const auto echo = client.receive(read_deadline);
        const Bytes expected(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(payload.size(), request_limit)));
        echoed += echo == expected ? 1 : 0;
    }
    EXPECT_EQ(echoed, datagrams);
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), GetParam().err);
}

// A closed standard output is /dev/null to the server, which takes every
// write; a full device fails each, and that is reported once.
INSTANTIATE_TEST_SUITE_P(Cases, UnwritableLogTest,
                         testing::Values(UnwritableLog{"StandardOutputClosed", Output::closed, ""},
                                         UnwritableLog{"StandardOutputOnAFullDevice", Output::full_device,
                                                       "Log write error: No space left on device\n"}),
                         [](const testing::TestParamInfo<UnwritableLog> &param) { return param.param.name; });

// The log is first written when the server goes idle after its start, and
// SIGPIPE's default action ends it there.
TEST(LogPipe, WhoseReaderHasGoneEndsTheServerBySigpipe)
{
    ServerProcess server({.arguments = {"0"}, .output = Output::broken_pipe});
    EXPECT_EQ(server.wait_for_exit(), -1);
    EXPECT_EQ(server.ending_signal(), SIGPIPE);
    EXPECT_EQ(server.err(), "");
}

} // namespace
} // namespace udp_echo_test
