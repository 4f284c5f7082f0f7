// The reply-loop guard's decision, on the sender's port and the bound port
// alone. The raw-socket tests show the same decisions on the wire.
#include "reply_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

struct GuardCase {
    std::uint16_t sender_port;
    std::uint16_t bound_port;
    bool withheld;
};

void PrintTo(const GuardCase &c, std::ostream *os)
{
    *os << "sender " << c.sender_port << ", bound " << c.bound_port;
}

class ReplyGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(ReplyGuard, DecidesOnTheSenderAndBoundPortsAlone)
{
    const GuardCase &c = GetParam();
    EXPECT_EQ(could_start_reply_loop(c.sender_port, c.bound_port), c.withheld)
        << "sender port " << c.sender_port << ", bound port " << c.bound_port;
}

INSTANTIATE_TEST_SUITE_P(Ports, ReplyGuard,
                         testing::Values(
                             // Port 0 cannot be sent to; the send failure is reported instead.
                             GuardCase{0, 7777, false},
                             // Every system service port, echo-like or not.
                             GuardCase{1, 7777, true}, GuardCase{7, 7777, true}, GuardCase{19, 7777, true},
                             GuardCase{53, 7777, true}, GuardCase{69, 7777, true}, GuardCase{123, 7777, true},
                             GuardCase{1023, 7777, true},
                             // The first ordinary ports, and those around NFS.
                             GuardCase{1024, 7777, false}, GuardCase{2048, 7777, false}, GuardCase{2049, 7777, true},
                             GuardCase{2050, 7777, false}, GuardCase{65535, 7777, false},
                             // The server's own port, wherever it lies.
                             GuardCase{7777, 7777, true}, GuardCase{7778, 7777, false},
                             GuardCase{65535, 65535, true}, GuardCase{7, 7, true}),
                         [](const testing::TestParamInfo<GuardCase> &param) {
                             return "Sender" + std::to_string(param.param.sender_port) + "Bound" +
                                    std::to_string(param.param.bound_port);
                         });

} // namespace
