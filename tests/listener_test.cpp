// Opening the endpoint: the start-up lines, the bound port, and each way the
// start can fail.
#include "net.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

TEST(Listener, PortZeroReportsThePortTheSystemChose)
{
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    EXPECT_EQ(server.out(), startup_lines(0, *port));
    EXPECT_EQ(server.err(), "");

    // The reported port is the one that answers.
    const UdpClient client;
    client.send(*port, {1, 2, 3});
    EXPECT_EQ(client.receive(read_deadline), Bytes({1, 2, 3}));
}

TEST(Listener, BindsTheGivenPortOnAllInterfaces)
{
    const std::uint16_t wanted = free_port();
    ServerProcess server({.arguments = {std::to_string(wanted)}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port);
    EXPECT_EQ(server.out(), startup_lines(wanted, wanted));

    const UdpClient client;
    client.send(wanted, {0x42});
    std::uint16_t from = 0;
    EXPECT_EQ(client.receive(read_deadline, &from), Bytes({0x42}));
    EXPECT_EQ(from, wanted);
}

TEST(Listener, PortHeldByAnotherSocketIsABindFailure)
{
    const HeldPort held;
    ServerProcess server({.arguments = {std::to_string(held.port())}});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "Configured to " + std::to_string(held.port()) + " port\nCreated listen socket 3\n");
    EXPECT_EQ(server.err(), std::string("Listener bound error: ") + std::strerror(EADDRINUSE) + "\n");
}

// With both streams in one log, the lines already written come before the
// failure report.
TEST(Listener, BindFailureReadsInOrderWithBothStreamsInOneLog)
{
    const HeldPort held;
    ServerProcess server({.arguments = {std::to_string(held.port())}, .merge_streams = true});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "Configured to " + std::to_string(held.port()) + " port\nCreated listen socket 3\n" +
                                "Listener bound error: " + std::strerror(EADDRINUSE) + "\n");
}

struct StartFault {
    const char *name;
    const char *call;
    int error;
    std::string lines_before; // standard output ahead of the report
    const char *message;
};

void PrintTo(const StartFault &c, std::ostream *os) { *os << c.name; }

class StartFailure : public testing::TestWithParam<StartFault> {};

TEST_P(StartFailure, IsReportedWithTheSystemsTextAndEndsWithStatusOne)
{
    const StartFault &c = GetParam();
    ServerProcess server(
        {.arguments = {"0"}, .merge_streams = true, .fault = std::string(c.call) + ":1:" + std::to_string(c.error)});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), c.lines_before + c.message + ": " + std::strerror(c.error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    testing::Values(StartFault{"Socket", "socket", EMFILE, "Configured to 0 port\n", "Can't create listen socket"},
                    StartFault{"Bind", "bind", EACCES, "Configured to 0 port\nCreated listen socket 3\n",
                               "Listener bound error"},
                    StartFault{"LocalAddress", "getsockname", ENOBUFS,
                               "Configured to 0 port\nCreated listen socket 3\n", "Reading local address failed"}),
    [](const testing::TestParamInfo<StartFault> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
