// The reply-loop guard, driven by datagrams with forged source ports sent from
// a raw socket, each test in a network namespace of its own. A second raw
// socket sees every UDP datagram there, so a reply that should not exist would
// be seen; in the same run it must see the reply to a control datagram from an
// answered port, so that seeing no reply means something.
#include "behaviour_support.h"

#include "reply_guard.h"
#include "report_format.h"

#include <net/if.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <map>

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

// Forging a source port needs a raw socket.
class LoopGuard : public testing::WithParamInterface<Sender>, public InAPrivateNetwork<Serving> {};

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

// A result line that falls at the end of the log's buffer must find its
// own room there: a burst leaves, after the last datagram's report, one
// byte less than the line takes. A line whose room were reckoned too small
// would be formatted in place and run past the buffer into what follows it,
// and the log would show that (the address sanitizer does not see it: it
// guards no thread's own variables). The sent line needs no row: it is
// shorter than the least that any report can leave, as each report is given
// the room of the longest. A report's own room is tried by the longest
// sender there is, a link-local one with an interface's name of the most
// characters, whose report finds one byte less than it takes.
struct LastLine {
    const char *name;
    in_addr_t sender; // host order
    std::uint16_t sender_port;
    std::string line;
    const char *link_local_sender = nullptr; // in place of `sender`, on the link `link`
    const char *link = nullptr;
};

void PrintTo(const LastLine &c, std::ostream *os) { *os << c.name; }

// The address of the server's side of the link, on which the whole of
// fe80::/10 is, so that the reply to a sender anywhere there is sent.
const char *const near_address = "fe80::1";
const char *const link_prefix = "/10";

class LastLineAtTheBuffersEnd : public testing::WithParamInterface<LastLine>, public Serving {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("forging a sender needs a raw socket, which needs root");
        }
        enter_private_network();
        const char *link = GetParam().link;
        if (link == nullptr) {
            Serving::SetUp();
            return;
        }
        ASSERT_EQ(run_command({"ip", "link", "add", link, "type", "veth", "peer", "name", "udp-echo-far"}), 0);
        ASSERT_EQ(run_command({"ip", "link", "set", "udp-echo-far", "up"}), 0);
        ASSERT_EQ(run_command({"ip", "link", "set", link, "up"}), 0);
        const std::string near = std::string(near_address) + link_prefix;
        ASSERT_EQ(run_command({"ip", "-6", "address", "add", near, "dev", link, "nodad"}), 0);
        start({.arguments = {"0", "::"}});
    }
};

// Datagrams whose echo logs sum to `length` exactly: full ones, then up to
// two more of the sizes that make up the rest.
std::optional<std::vector<Bytes>> burst_logging(std::size_t length, std::uint16_t client_port)
{
    std::vector<std::size_t> log_of(request_limit + 1);
    std::map<std::size_t, std::size_t> size_logging;
    for (std::size_t size = 0; size <= request_limit; ++size) {
        log_of[size] = echo_log(client_port, Bytes(size)).size();
        size_logging.emplace(log_of[size], size);
    }
    for (std::size_t full = length / log_of[request_limit] + 1; full-- > 0;) {
        const std::size_t rest = length - full * log_of[request_limit];
        for (std::size_t first = 0; first <= request_limit && log_of[first] <= rest; ++first) {
            const auto second = size_logging.find(rest - log_of[first]);
            if (second != size_logging.end()) {
                std::vector<Bytes> burst;
                for (std::size_t i = 0; i < full; ++i) {
                    burst.emplace_back(request_limit, static_cast<unsigned char>(i));
                }
                burst.emplace_back(first, 0x7e);
                burst.emplace_back(second->second, 0x7d);
                return burst;
            }
        }
    }
    return std::nullopt;
}

TEST_P(LastLineAtTheBuffersEnd, HasTheRoomItNeeds)
{
    const LastLine &c = GetParam();
    const UdpClient client;
    const Bytes last(request_limit, 0x20);
    const std::string last_report_line =
        c.link_local_sender == nullptr
            ? report_line(c.sender, c.sender_port, last)
            : report_line(std::string("[") + c.link_local_sender + "%" + c.link + "]", c.sender_port, last);
    const std::size_t last_report = last_report_line.size();
    // The buffer is empty once the start-up lines are out. The last report
    // is formatted in place only where the room of the longest fits.
    const std::size_t room = c.link_local_sender == nullptr ? last_report + c.line.size() - 1 : last_report - 1;
    ASSERT_LE(room, log_buffer_size);
    const std::size_t before_last = log_buffer_size - room;
    if (c.link_local_sender == nullptr) {
        ASSERT_LE(before_last, log_buffer_size - request_report_size) << "no report leaves so small a gap";
    }
    const auto burst = burst_logging(before_last, client.port());
    ASSERT_TRUE(burst) << "no burst logs " << before_last << " bytes";

    std::string expected;
    const Bytes control{'e', 'n', 'd'};
    ASSERT_TRUE(queue_while_stopped(server(), [&] {
        for (const Bytes &payload : *burst) {
            client.send(port(), payload);
            expected += echo_log(client.port(), payload);
        }
        ASSERT_EQ(expected.size(), before_last);
        if (c.link_local_sender == nullptr) {
            send_forged_from(c.sender, c.sender_port, port(), last);
        } else {
            send_forged_ipv6(ipv6_address(c.link_local_sender), c.sender_port, ipv6_address(near_address), port(),
                             last, if_nametoindex(c.link));
        }
        expected += last_report_line + c.line;
        client.send(port(), control);
        expected += echo_log(client.port(), control);
    }));

    for (const Bytes &payload : *burst) {
        EXPECT_EQ(client.receive(read_deadline), payload);
    }
    EXPECT_EQ(client.receive(read_deadline), control);
    const std::string log = log_through(echo_log(client.port(), control));
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected) << "the log differs from what was sent";
    EXPECT_TRUE(server().running()) << server().err();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LastLineAtTheBuffersEnd,
    testing::Values(LastLine{"WithheldForAPort", INADDR_LOOPBACK, nfs_port, withheld_line(nfs_port)},
                    LastLine{"WithheldForAnAddress", 0x00010203, 5000,
                             "Response withheld: sender address 0.1.2.3 cannot be answered\n"},
                    LastLine{"ReportOfALinkLocalSender", 0, UINT16_MAX, sent_line(request_limit),
                             "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "udp-echo-scope1"}),
    [](const testing::TestParamInfo<LastLine> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
