// The request loop's failures, made by failing one platform call of the real
// binary. Each report is on standard error alone and the log holds nothing of
// it; one test with both streams in one log checks their order.
#include "serving.h"

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

std::string failure(const char *message, int error) { return std::string(message) + ": " + std::strerror(error) + "\n"; }

class LoopFault : public Serving {
  protected:
    void SetUp() override {}
    void start_failing(const std::string &call, int nth, int error, bool merge_streams = false)
    {
        start({.merge_streams = merge_streams,
               .fault = call + ":" + std::to_string(nth) + ":" + std::to_string(error)});
    }
    // Standard error once it holds `text`.
    std::string err_through(const std::string &text)
    {
        server().read_until([&](const std::string &, const std::string &err) { return err.find(text) != err.npos; });
        return server().err();
    }
};

// A failed receive takes nothing from the socket: the datagram is served on
// the next pass, and so is the one after it.
TEST_F(LoopFault, FailedReceiveIsReportedAndServiceGoesOn)
{
    start_failing("recvmsg", 1, ENOBUFS);
    const UdpClient client;
    const Bytes first{1, 2};
    const Bytes second{3, 4, 5};
    client.send(port(), first);
    EXPECT_EQ(client.receive(read_deadline), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(log_through(sent_line(second.size())), echo_log(client.port(), first) + echo_log(client.port(), second));
    EXPECT_EQ(err_through("\n"), failure("Request read error", ENOBUFS));
    EXPECT_TRUE(server().running());
}

// A datagram whose send failed is reported but not answered, and gets no
// sent-count line; the next is answered.
TEST_F(LoopFault, FailedSendIsReportedAndServiceGoesOn)
{
    start_failing("sendmsg", 1, EPERM);
    const UdpClient client;
    const Bytes first{'l', 'o', 's', 't'};
    const Bytes second{'n', 'e', 'x', 't'};
    client.send(port(), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(client.receive(100ms), std::nullopt);
    EXPECT_EQ(log_through(sent_line(second.size())), report_line(client.port(), first) + echo_log(client.port(), second));
    EXPECT_EQ(err_through("\n"), failure("Can't send response", EPERM));
    EXPECT_TRUE(server().running());
}

// With both streams in one log, the report of the failed send comes between
// the datagram's report line and the next datagram's lines.
TEST_F(LoopFault, FailedSendReadsInOrderWithBothStreamsInOneLog)
{
    start_failing("sendmsg", 1, EPERM, true);
    const UdpClient client;
    const Bytes first{'l', 'o', 's', 't'};
    const Bytes second{'n', 'e', 'x', 't'};
    client.send(port(), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(log_through(sent_line(second.size())), report_line(client.port(), first) +
                                                         failure("Can't send response", EPERM) +
                                                         echo_log(client.port(), second));
}

// Each pass first polls without waiting and then, being idle, flushes the
// log and blocks in a second poll: the third wait is the first of the pass
// after one datagram has been served.
TEST_F(LoopFault, FailedWaitEndsTheProgramWithStatusOne)
{
    start_failing("poll", 3, ENOMEM);
    const UdpClient client;
    const Bytes payload{9};
    client.send(port(), payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    EXPECT_EQ(server().wait_for_exit(), 1);
    EXPECT_EQ(log(), echo_log(client.port(), payload));
    EXPECT_EQ(server().err(), failure("Select error", ENOMEM));
}

TEST_F(LoopFault, InterruptedWaitIsAWaitFailure)
{
    start_failing("poll", 2, EINTR);
    EXPECT_EQ(server().wait_for_exit(), 1);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(server().err(), failure("Select error", EINTR));
}

} // namespace
} // namespace udp_echo_test
