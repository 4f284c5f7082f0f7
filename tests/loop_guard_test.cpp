// The reply-loop guard, driven by datagrams with forged source ports sent from
// a raw socket, each test in a network namespace of its own. A second raw
// socket sees every UDP datagram there, so a reply that should not exist would
// be seen; in the same run it must see the reply to a control datagram from an
// answered port, so that seeing no reply means something.
#include "serving.h"

#include "reply_guard.h"
#include "report_format.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

constexpr auto quiet_period = 300ms;

enum class Outcome {
    answered,     // echoed to the sender
    withheld,     // reported, then the withheld line, and nothing on the wire
    send_failure, // reported, then the send's failure on standard error
};

struct Sender {
    const char *name;
    std::optional<std::uint16_t> port; // none: the server's own port
    Outcome outcome;
};

void PrintTo(const Sender &c, std::ostream *os) { *os << c.name; }

class LoopGuard : public testing::WithParamInterface<Sender>, public Serving {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("forging source ports needs a raw socket, which needs root");
        }
        enter_private_network();
        Serving::SetUp();
    }
};

TEST_P(LoopGuard, DatagramFromTheSendersPortGetsItsOutcomeOnTheWireAndInTheLog)
{
    const Sender &c = GetParam();
    const std::uint16_t from = c.port.value_or(port());
    // At an answered port, a socket that takes the echo.
    std::optional<UdpClient> sender;
    if (c.outcome == Outcome::answered) {
        sender.emplace(INADDR_LOOPBACK, from);
    }
    const UdpClient control;
    UdpWatcher watcher;
    const Bytes payload{'f', 0x00, 0xff};
    const Bytes control_payload{'c', 'o', 'n', 't', 'r', 'o', 'l'};
    send_forged(from, port(), payload);
    control.send(port(), control_payload);

    // The server answers in order, so the forged datagram has been dealt with
    // once the control's echo is back.
    EXPECT_EQ(control.receive(read_deadline), control_payload);
    if (sender) {
        EXPECT_EQ(sender->receive(read_deadline), payload);
    }
    const std::vector<int> seen = watcher.count({{port(), from}, {port(), control.port()}}, quiet_period);
    // From the server's own port the forged datagram itself is in the flow
    // watched; a reply would be a second, and then a third, without end.
    const int forged_itself = from == port() ? 1 : 0;
    EXPECT_EQ(seen[0], forged_itself + (c.outcome == Outcome::answered ? 1 : 0)) << "datagrams to port " << from;
    EXPECT_EQ(seen[1], 1) << "the watcher missed the control's echo, so it proves nothing here";

    std::string expected = report_line(from, payload);
    std::string expected_err;
    switch (c.outcome) {
    case Outcome::answered:
        expected += sent_line(payload.size());
        break;
    case Outcome::withheld:
        expected += withheld_line(from);
        break;
    case Outcome::send_failure:
        expected_err = failure_line("Can't send response", EINVAL);
        break;
    }
    const std::string control_log = echo_log(control.port(), control_payload);
    EXPECT_EQ(log_through(control_log), expected + control_log);
    server().read_until([&](const std::string &, const std::string &err) { return err == expected_err; });
    EXPECT_EQ(server().err(), expected_err);
}

// Below 1024 live the services that answer what they receive (echo, DNS,
// NTP, ...); 2049 is NFS; the server's own port would answer itself. Port 0
// cannot be sent to.
INSTANTIATE_TEST_SUITE_P(
    Ports, LoopGuard,
    testing::Values(Sender{"Lowest", 1, Outcome::withheld}, Sender{"Echo", 7, Outcome::withheld},
                    Sender{"Dns", 53, Outcome::withheld}, Sender{"Ntp", 123, Outcome::withheld},
                    Sender{"HighestBelow1024", 1023, Outcome::withheld}, Sender{"Nfs", 2049, Outcome::withheld},
                    Sender{"ItsOwnPort", std::nullopt, Outcome::withheld},
                    Sender{"Lowest1024", 1024, Outcome::answered}, Sender{"BelowNfs", 2048, Outcome::answered},
                    Sender{"AboveNfs", 2050, Outcome::answered}, Sender{"Zero", 0, Outcome::send_failure}),
    [](const testing::TestParamInfo<Sender> &param) { return param.param.name; });

// The withheld line is the longest result line. Its room in the log's
// buffer must be its own: a burst leaves, after the report of a datagram
// from port 2049, less room than the withheld line takes but as much as
// the sent line does. A result line written on the sent line's room would
// run past the buffer, which the address sanitizer stops.
class WithheldLineAtTheBuffersEnd : public Serving {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("forging a datagram from port 2049 needs a raw socket, which needs root");
        }
        enter_private_network();
        Serving::SetUp();
    }
};

TEST_F(WithheldLineAtTheBuffersEnd, HasTheRoomItNeeds)
{
    const UdpClient client;
    const Bytes last(request_limit, 0x20);
    const std::string withheld = withheld_line(nfs_port);
    const std::size_t last_report = report_line(nfs_port, last).size();
    // The buffer is empty once the start-up lines are out; each line is
    // formatted in place only where the most its kind can take fits, and
    // the report of the last datagram must find that room.
    const std::size_t fill_most = log_buffer_size - request_report_size;
    const auto log_of = [&](std::size_t size) { return echo_log(client.port(), Bytes(size)).size(); };
    // Full datagrams, then one more sized to leave room for fewer bytes than
    // the withheld line after the last report, but at least as many as the
    // sent line.
    std::optional<std::pair<std::size_t, std::size_t>> shape; // (full datagrams, the last one's size)
    for (std::size_t full = fill_most / log_of(request_limit); full > 0 && !shape; --full) {
        const std::size_t filled = full * log_of(request_limit);
        for (std::size_t size = 0; size <= request_limit && !shape; ++size) {
            const std::size_t before_last = filled + log_of(size);
            if (before_last > fill_most) {
                break;
            }
            const std::size_t left = log_buffer_size - before_last - last_report;
            if (left < withheld.size() && left >= sent_line_size) {
                shape.emplace(full, size);
            }
        }
    }
    ASSERT_TRUE(shape) << "no burst leaves the gap";
    std::vector<Bytes> burst;
    for (std::size_t i = 0; i < shape->first; ++i) {
        burst.emplace_back(request_limit, static_cast<unsigned char>(i));
    }
    burst.emplace_back(shape->second, 0x7e);

    ASSERT_EQ(kill(server().pid(), SIGSTOP), 0);
    ASSERT_TRUE(server().wait_until_stopped());
    std::string expected;
    for (const Bytes &payload : burst) {
        client.send(port(), payload);
        expected += echo_log(client.port(), payload);
    }
    send_forged(nfs_port, port(), last);
    expected += report_line(nfs_port, last) + withheld;
    const Bytes control{'e', 'n', 'd'};
    client.send(port(), control);
    expected += echo_log(client.port(), control);
    ASSERT_EQ(kill(server().pid(), SIGCONT), 0);

    for (const Bytes &payload : burst) {
        EXPECT_EQ(client.receive(read_deadline), payload);
    }
    EXPECT_EQ(client.receive(read_deadline), control);
    EXPECT_EQ(log_through(echo_log(client.port(), control)), expected);
    EXPECT_TRUE(server().running()) << server().err();
}

} // namespace
} // namespace udp_echo_test
