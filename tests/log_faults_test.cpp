// Faults around the log: a log that cannot be written never stops the echo,
// and a log pipe whose reader has gone ends the server as any program's
// write to such a pipe would.
#include "net.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace udp_echo_test {
namespace {

constexpr int start_attempts = 100;
constexpr auto start_attempt_wait = 50ms;
constexpr int datagrams = 300;

const Bytes probe{'?'};

// With no log to read the port from, the server is started on a port found
// free, and is serving once it answers a probe there.
bool answers(const UdpClient &client, std::uint16_t port)
{
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        client.send(port, probe);
        if (client.receive(start_attempt_wait)) {
            return true;
        }
    }
    return false;
}

// The next echo that is not a late answer to an earlier probe; the server
// answers in order, so those come first.
std::optional<Bytes> next_echo(const UdpClient &client)
{
    std::optional<Bytes> echo = client.receive(read_deadline);
    while (echo == probe) {
        echo = client.receive(read_deadline);
    }
    return echo;
}

struct UnwritableLog {
    const char *name;
    Output output;
};

void PrintTo(const UnwritableLog &c, std::ostream *os) { *os << c.name; }

class UnwritableLogTest : public testing::TestWithParam<UnwritableLog> {};

TEST_P(UnwritableLogTest, EveryDatagramIsStillEchoed)
{
    const std::uint16_t port = free_port();
    ServerProcess server({.arguments = {std::to_string(port)}, .output = GetParam().output});
    const UdpClient client;
    ASSERT_TRUE(answers(client, port)) << server.err();

    // Sizes that fill the log's buffer many times over, so that it is
    // written (and fails) again and again along the way.
    int echoed = 0;
    for (int i = 0; i < datagrams; ++i) {
        const Bytes payload(static_cast<std::size_t>(i * 7 % 1100), static_cast<unsigned char>(i));
        client.send(port, payload);
        const auto echo = next_echo(client);
        const Bytes expected(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(payload.size(), request_limit)));
        echoed += echo == expected ? 1 : 0;
    }
    EXPECT_EQ(echoed, datagrams);
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableLogTest,
                         testing::Values(UnwritableLog{"StandardOutputClosed", Output::closed},
                                         UnwritableLog{"StandardOutputOnAFullDevice", Output::full_device}),
                         [](const testing::TestParamInfo<UnwritableLog> &param) { return param.param.name; });

// The log is first written when the server goes idle after its start, and
// SIGPIPE's default action ends it there.
TEST(LogPipe, WhoseReaderHasGoneEndsTheServerBySigpipe)
{
    ServerProcess server({.arguments = {std::to_string(free_port())}, .output = Output::broken_pipe});
    EXPECT_EQ(server.wait_for_exit(), -1);
    EXPECT_EQ(server.ending_signal(), SIGPIPE);
    EXPECT_EQ(server.err(), "");
}

} // namespace
} // namespace udp_echo_test
