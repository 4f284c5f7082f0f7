// When the log is written: on a terminal each line as soon as it is complete,
// and in a file in large blocks that each end at a line end.
#include "serving.h"
#include "stop_points.h"

#include <signal.h>

namespace udp_echo_test {
namespace {

class OnATerminal : public testing::TestWithParam<StopPoint> {};

// The server stops itself at a point where a buffered log would still hold
// the lines written so far. On a terminal they are there all the same.
TEST_P(OnATerminal, EveryLineIsWrittenAsSoonAsItIsComplete)
{
    const StopPoint &c = GetParam();
    ServerProcess server(
        {.arguments = {"0"}, .fault = std::string(c.call) + ":1:stop", .output = Output::terminal});
    const UdpClient client;
    const Bytes payload{'t', 't', 'y'};
    std::optional<std::uint16_t> port;
    if (c.datagram) {
        port = server.wait_until_serving();
        ASSERT_TRUE(port) << server.out();
        client.send(*port, payload);
    }
    ASSERT_TRUE(server.wait_until_stopped()) << "the server did not stop at its first " << c.call;
    std::string expected = "Configured to 0 port\n";
    if (c.listening) {
        port = server.wait_until_serving();
        ASSERT_TRUE(port) << "start-up lines not seen while the server is stopped: " << server.out();
        expected = startup_lines(0, *port);
    }
    if (c.datagram) {
        expected += report_line(client.port(), payload);
    }
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= expected.size(); });
    EXPECT_EQ(server.out(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnATerminal, stop_points, stop_point_name);

// A burst queued while the server is stopped is served without the server
// going idle between its datagrams, so its log is written only when the
// buffer fills and when the server is idle again.
TEST(InAFile, ABurstIsWrittenInFewLargeBlocksEachEndingAtALineEnd)
{
    constexpr std::size_t burst = 40; // about 125 KiB of log, within a default receive buffer
    constexpr std::size_t large_block = 32 * 1024;
    ServerProcess server({.arguments = {"0"}, .record_log_writes = true, .output = Output::file});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const std::size_t log_at_start = server.out().size();
    const std::size_t writes_at_start = server.log_writes_through(log_at_start).size();

    const UdpClient client;
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(server.wait_until_stopped());
    std::string expected;
    for (std::size_t i = 0; i < burst; ++i) {
        const Bytes payload(request_limit, static_cast<unsigned char>(i));
        client.send(*port, payload);
        expected += echo_log(client.port(), payload);
    }
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    for (std::size_t i = 0; i < burst; ++i) {
        ASSERT_EQ(client.receive(read_deadline), Bytes(request_limit, static_cast<unsigned char>(i)));
    }

    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_at_start + expected.size(); });
    std::vector<LogWrite> writes = server.log_writes_through(log_at_start + expected.size());
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(writes_at_start));
    long written = 0;
    for (const LogWrite &w : writes) {
        written += w.result;
    }
    EXPECT_EQ(server.out().substr(log_at_start), expected);
    EXPECT_EQ(written, static_cast<long>(expected.size()));
    EXPECT_FALSE(writes.empty());
    EXPECT_LE(writes.size(), expected.size() / large_block + 1) << "the log is written in small pieces";
    for (const LogWrite &w : writes) {
        EXPECT_TRUE(w.ends_line) << "a write of " << w.size << " bytes ends part-way through a line";
        EXPECT_EQ(w.result, static_cast<long>(w.size));
    }
}

} // namespace
} // namespace udp_echo_test
