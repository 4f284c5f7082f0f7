// The reply-loop guard, driven by datagrams with forged source ports sent from
// a raw socket; a second raw socket sees every UDP datagram on the host, so a
// reply that should not exist would be seen.
#include "serving.h"

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

constexpr auto quiet_period = 300ms;

class LoopGuard : public Serving {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            GTEST_SKIP() << "forging source ports needs a raw socket, which needs root";
        }
        Serving::SetUp();
    }

    // A normal datagram, echoed, to show the server still serves and to mark
    // the end of what came before it in the log.
    std::string serve_one_more()
    {
        const UdpClient client;
        const Bytes payload{'o', 'k'};
        client.send(port(), payload);
        EXPECT_EQ(client.receive(read_deadline), payload);
        return echo_log(client.port(), payload);
    }
};

// Shows that the watcher sees a reply when there is one, so that seeing none
// below means something.
TEST_F(LoopGuard, ForgedDatagramFromAnOrdinaryPortIsAnswered)
{
    const UdpClient client;
    UdpWatcher watcher;
    const Bytes payload{'f', 'o', 'r', 'g', 'e', 'd'};
    send_forged(client.port(), port(), payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    EXPECT_EQ(watcher.count(port(), client.port(), quiet_period), 1);
    EXPECT_EQ(log_through(sent_line(payload.size())), echo_log(client.port(), payload));
}

TEST_F(LoopGuard, DatagramFromItsOwnPortIsReportedOnceAndNotAnswered)
{
    UdpWatcher watcher;
    const Bytes payload{'l', 'o', 'o', 'p'};
    send_forged(port(), port(), payload);
    // Only the forged datagram itself; an answer would be a second, and then
    // a third, without end.
    EXPECT_EQ(watcher.count(port(), port(), quiet_period), 1);
    const std::string after = serve_one_more();
    EXPECT_EQ(log_through(after), report_line(port(), payload) + withheld_line(port()) + after);
    EXPECT_EQ(server().err(), "");
}

class ServicePort : public testing::WithParamInterface<std::uint16_t>, public LoopGuard {};

TEST_P(ServicePort, DatagramFromAServiceThatAnswersAnythingIsNotAnswered)
{
    const std::uint16_t service = GetParam();
    UdpWatcher watcher;
    const Bytes payload{0x00, 0x13, 0xff};
    send_forged(service, port(), payload);
    EXPECT_EQ(watcher.count(port(), service, quiet_period), 0);
    const std::string after = serve_one_more();
    EXPECT_EQ(log_through(after), report_line(service, payload) + withheld_line(service) + after);
    EXPECT_EQ(server().err(), "");
}

INSTANTIATE_TEST_SUITE_P(EchoDaytimeQuoteChargenTime, ServicePort, testing::Values(7, 13, 17, 19, 37));

// Port 0 cannot be sent to: a real send failure, reported, and the next
// datagram is served.
TEST_F(LoopGuard, DatagramFromPortZeroIsASendFailure)
{
    const Bytes payload{'z'};
    send_forged(0, port(), payload);
    server().read_until([](const std::string &, const std::string &err) { return !err.empty(); });
    EXPECT_EQ(server().err(), std::string("Can't send response: ") + std::strerror(EINVAL) + "\n");
    const std::string after = serve_one_more();
    EXPECT_EQ(log_through(after), report_line(0, payload) + after);
}

} // namespace
} // namespace udp_echo_test
