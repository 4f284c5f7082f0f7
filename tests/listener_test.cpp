// Opening the endpoint: the start-up lines, the bound port, and each way the
// start can fail.
#include "net.h"
#include "server_process.h"
#include "serving.h" // UDP_ECHO_SKIP_OR_FAIL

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

// In a network namespace of the test's own, where no other socket can take
// the port between the look for a free one and the server's bind.
TEST(Listener, BindsTheGivenPortOnAllInterfaces)
{
    if (!is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("a network namespace of the test's own needs root");
    }
    enter_private_network();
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

// With both streams in one log, the lines already written come before the
// failure report.
TEST(Listener, BindFailureReadsInOrderWithBothStreamsInOneLog)
{
    const HeldPort held;
    ServerProcess server({.arguments = {std::to_string(held.port())}, .merge_streams = true});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "Configured to " + std::to_string(held.port()) + " port\nCreated listen socket 3\n" +
                                failure_line("Listener bound error", EADDRINUSE));
}

struct StartFault {
    const char *name;
    const char *call; // what the call made to fail does (its first such call fails);
                      // none: a real bind to a port that is held
    int error;
    bool socket_made; // whether the failure comes after "Created listen socket"
    const char *message;
    Output output = Output::pipe;
};

void PrintTo(const StartFault &c, std::ostream *os) { *os << c.name; }

class StartFailure : public testing::TestWithParam<StartFault> {};

// The report is on standard error alone, and the log holds the lines before it
// and nothing of it. A log that cannot be written changes neither the report's
// text nor the error number it gives.
TEST_P(StartFailure, IsReportedWithTheSystemsTextOnStandardErrorAndEndsWithStatusOne)
{
    const StartFault &c = GetParam();
    std::optional<HeldPort> held;
    std::optional<std::string> fault;
    if (c.call != nullptr) {
        fault = std::string(c.call) + ":1:" + std::to_string(c.error);
    } else {
        held.emplace();
    }
    const std::string port = held ? std::to_string(held->port()) : "0";
    ServerProcess server({.arguments = {port}, .fault = fault, .output = c.output});
    EXPECT_EQ(server.wait_for_exit(), 1);
    // The log is written out before the failure report, as a device may be
    // read beside standard error; one that cannot be written has its own
    // failure reported first, and the error number of the one that ended
    // the server stays its own.
    const std::string log_failure =
        c.output == Output::full_device ? failure_line("Log write error", ENOSPC) : "";
    EXPECT_EQ(server.err(), log_failure + failure_line(c.message, c.error));
    if (c.output == Output::pipe) {
        EXPECT_EQ(server.out(), "Configured to " + port + " port\n" + (c.socket_made ? "Created listen socket 3\n" : ""));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    testing::Values(StartFault{"Socket", "socket", EMFILE, false, "Can't create listen socket"},
                    StartFault{"ReplySourceOption", "setsockopt/IP_PKTINFO", ENOPROTOOPT, true, "Can't create listen socket"},
                    StartFault{"SendBufferOption", "setsockopt/SO_SNDBUF", ENOBUFS, true, "Can't create listen socket"},
                    StartFault{"Bind", "bind", EACCES, true, "Listener bound error"},
                    StartFault{"PortHeldByAnotherSocket", nullptr, EADDRINUSE, true, "Listener bound error"},
                    StartFault{"PortHeldWithTheLogOnAFullDevice", nullptr, EADDRINUSE, true, "Listener bound error",
                               Output::full_device},
                    StartFault{"LocalAddress", "getsockname", ENOBUFS, true, "Reading local address failed"}),
    [](const testing::TestParamInfo<StartFault> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
