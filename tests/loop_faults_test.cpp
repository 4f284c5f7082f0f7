// The request loop's failures, made by failing one platform call of the real
// binary. Both streams go to one log, so the order of lines is checked too.
#include "serving.h"

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

std::string failure(const char *message, int error) { return std::string(message) + ": " + std::strerror(error) + "\n"; }

class LoopFault : public Serving {
  protected:
    void SetUp() override {}
    void start_failing(const std::string &call, int nth, int error)
    {
        start({.merge_streams = true, .fault = call + ":" + std::to_string(nth) + ":" + std::to_string(error)});
    }
};

// A failed receive takes nothing from the socket: the report comes first,
// then the datagram is served on the next pass, and so is the one after it.
TEST_F(LoopFault, FailedReceiveIsReportedAndServiceGoesOn)
{
    start_failing("recvfrom", 1, ENOBUFS);
    const UdpClient client;
    const Bytes first{1, 2};
    const Bytes second{3, 4, 5};
    client.send(port(), first);
    EXPECT_EQ(client.receive(read_deadline), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(log_through(sent_line(second.size())),
              failure("Request read error", ENOBUFS) + echo_log(client.port(), first) + echo_log(client.port(), second));
    EXPECT_TRUE(server().running());
}

// A datagram whose send failed is reported but not answered, and gets no
// sent-count line; the next is answered.
TEST_F(LoopFault, FailedSendIsReportedAndServiceGoesOn)
{
    start_failing("sendto", 1, EPERM);
    const UdpClient client;
    const Bytes first{'l', 'o', 's', 't'};
    const Bytes second{'n', 'e', 'x', 't'};
    client.send(port(), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(client.receive(100ms), std::nullopt);
    EXPECT_EQ(log_through(sent_line(second.size())), report_line(client.port(), first) +
                                                         failure("Can't send response", EPERM) +
                                                         echo_log(client.port(), second));
    EXPECT_TRUE(server().running());
}

// Each pass first polls and then, being idle, blocks: the third wait is the
// first of the pass after one datagram has been served.
TEST_F(LoopFault, FailedWaitEndsTheProgramWithStatusOne)
{
    start_failing("select", 3, ENOMEM);
    const UdpClient client;
    const Bytes payload{9};
    client.send(port(), payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    EXPECT_EQ(server().wait_for_exit(), 1);
    EXPECT_EQ(log(), echo_log(client.port(), payload) + failure("Select error", ENOMEM));
}

TEST_F(LoopFault, InterruptedWaitIsAWaitFailure)
{
    start_failing("select", 2, EINTR);
    EXPECT_EQ(server().wait_for_exit(), 1);
    EXPECT_EQ(log(), failure("Select error", EINTR));
}

} // namespace
} // namespace udp_echo_test
