// Several workers on one port: the option's forms, and a flood from many
// senders at once with one log that every worker writes.
#include "behaviour_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace udp_echo_test {
namespace {

struct RefusedCount {
    const char *name;
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const RefusedCount &c, std::ostream *os) { *os << c.name; }

class RefusedWorkerOption : public testing::TestWithParam<RefusedCount> {};

TEST_P(RefusedWorkerOption, EndsTheStartWithItsLineAndStatusOne)
{
    ServerProcess server({.arguments = GetParam().arguments});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), GetParam().err);
}

std::string invalid(const std::string &count) { return "Invalid worker count: " + count + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWorkerOption,
    testing::Values(RefusedCount{"Zero", {"--workers", "0", "0"}, invalid("0")},
                    RefusedCount{"Negative", {"--workers", "-1", "0"}, invalid("-1")},
                    RefusedCount{"NotANumber", {"--workers", "x", "0"}, invalid("x")},
                    RefusedCount{"TrailingLetter", {"--workers", "4x", "0"}, invalid("4x")},
                    RefusedCount{"LeadingSpace", {"--workers", " 4", "0"}, invalid(" 4")},
                    RefusedCount{"LeadingZero", {"--workers", "04", "0"}, invalid("04")},
                    RefusedCount{"PastTheBound", {"--workers", "257", "0"}, invalid("257")},
                    RefusedCount{"FarPastTheBound", {"--workers", "99999999999999999999", "0"},
                                 invalid("99999999999999999999")},
                    RefusedCount{"Empty", {"--workers", "", "0"}, invalid("")},
                    RefusedCount{"Missing", {"--workers"}, "Missing worker count after --workers\n"},
                    RefusedCount{"GivenTwice", {"--workers", "2", "--workers", "3", "0"},
                                 "Option --workers given twice\n"}),
    [](const testing::TestParamInfo<RefusedCount> &param) { return param.param.name; });

struct AcceptedCount {
    const char *name;
    std::string count;
    int sockets; // 0: as many as the processors the test may run on
};

void PrintTo(const AcceptedCount &c, std::ostream *os) { *os << c.name; }

class AcceptedWorkerOption : public testing::TestWithParam<AcceptedCount> {};

int processors_to_run_on()
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    return sched_getaffinity(0, sizeof processors, &processors) == 0 ? std::min(CPU_COUNT(&processors), 256) : 0;
}

// The start-up lines name each socket made, in order, and the local address
// once; every socket is on the port.
TEST_P(AcceptedWorkerOption, MakesASocketPerWorkerOnThePort)
{
    const AcceptedCount &c = GetParam();
    const int sockets = c.sockets > 0 ? c.sockets : processors_to_run_on();
    ASSERT_GT(sockets, 0);
    ServerProcess server({.arguments = {"--workers", c.count, "0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    std::string expected = "Configured to 0 port\n";
    for (int i = 0; i < sockets; ++i) {
        expected += "Created listen socket " + std::to_string(3 + i) + "\n";
    }
    expected += "Listener local address is 0.0.0.0:" + std::to_string(*port) + "\n";
    EXPECT_EQ(server.out(), expected);
    // With workers, the Unix socket that claims the port is let go once
    // their sockets are bound: one socket each, and no other.
    EXPECT_EQ(socket_descriptors(server.pid()).size(), static_cast<std::size_t>(sockets));
    const UdpClient client;
    const Bytes payload{'w'};
    client.send(*port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedWorkerOption,
                         testing::Values(AcceptedCount{"One", "1", 1}, AcceptedCount{"Four", "4", 4},
                                         AcceptedCount{"Auto", "auto", 0}),
                         [](const testing::TestParamInfo<AcceptedCount> &param) { return param.param.name; });

// A second server of one socket cannot take a port that a server with
// workers holds, as it asks for the port alone.
TEST(Workers, LeaveNoRoomOnThePortForAServerOfOneSocket)
{
    ServerProcess first({.arguments = {"--workers", "2", "0"}});
    const auto port = first.wait_until_serving();
    ASSERT_TRUE(port) << first.out() << first.err();
    ServerProcess second({.arguments = {std::to_string(*port)}});
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.err(), failure_line("Listener bound error", EADDRINUSE));
}

bool has_ipv6_loopback()
{
    const Descriptor fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 loopback = ipv6_endpoint(in6addr_loopback, 0);
    return fd.get() >= 0 && bind(fd.get(), reinterpret_cast<const sockaddr *>(&loopback), sizeof loopback) == 0;
}

// A server on an IPv6 address other than "::" takes IPv6 alone: a port that
// only IPv4 uses is free for it, with workers too.
TEST(Workers, OnAnIpv6AddressTakeAPortThatIpv4AloneUses)
{
    if (!has_ipv6_loopback()) {
        UDP_ECHO_SKIP_OR_FAIL("the loopback interface has no ::1 here");
    }
    const HeldPort ipv4; // on all IPv4 interfaces
    ServerProcess server({.arguments = {"--workers", "2", std::to_string(ipv4.port()), "::1"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    EXPECT_EQ(*port, ipv4.port());
    const Udp6Client client(in6addr_loopback);
    const Bytes payload{'s', 'i', 'x'};
    client.send(in6addr_loopback, *port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    EXPECT_EQ(server.err(), "");
}

// Asked for any port, a server on "::" with workers is given one that
// neither family uses, whatever the system's default for a new IPv6 socket
// (here IPv6 alone). In a network namespace of the test's own, the range
// of ports the system chooses from holds two, and an IPv4 socket holds the
// first: each start serves on the second.
TEST(Workers, OnAllInterfacesGivenAnyPortTakeOneThatIpv4LeavesFree)
{
    constexpr std::uint16_t first_chosen = 40000;
    constexpr int starts = 12; // a choice blind to IPv4 would take its port one start in two
    if (!is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("a network namespace of the test's own needs root");
    }
    enter_private_network();
    for (const auto &[setting, value] :
         {std::pair<std::string, std::string>{"/proc/sys/net/ipv6/bindv6only", "1"},
          {"/proc/sys/net/ipv4/ip_local_port_range",
           std::to_string(first_chosen) + " " + std::to_string(first_chosen + 1)}}) {
        std::ofstream out(setting);
        out << value << "\n";
        ASSERT_TRUE(out.flush()) << "cannot set " << setting << " in the namespace";
    }
    const Descriptor ipv4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = address_of(INADDR_ANY, first_chosen);
    ASSERT_TRUE(ipv4.get() >= 0 && bind(ipv4.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0)
        << std::strerror(errno);
    for (int start = 0; start < starts; ++start) {
        ServerProcess server({.arguments = {"--workers", "2", "0", "::"}});
        const auto port = server.wait_until_serving();
        ASSERT_TRUE(port) << "start " << start << ": " << server.out() << server.err();
        EXPECT_EQ(*port, first_chosen + 1);
    }
}

constexpr int workers = 4;
constexpr int senders = 8;
constexpr std::uint32_t per_sender = 3000;
constexpr int in_flight = 32;
constexpr auto sender_deadline = 20s;

// A payload that names its sender and its place in that sender's flow.
Bytes numbered(int sender, std::uint32_t number)
{
    Bytes payload(48, static_cast<unsigned char>(0x30 + sender));
    std::memcpy(payload.data(), &number, sizeof number);
    return payload;
}

struct SenderResult {
    std::uint16_t port = 0;
    std::uint32_t sent = 0;
    std::uint32_t echoed = 0;
    std::uint32_t wrong = 0;
};

// Sends its flow with a few datagrams in flight, and checks each echo
// against what it sent.
void flood_from(int sender, std::uint16_t server_port, SenderResult *result)
{
    const UdpClient client;
    result->port = client.port();
    std::map<std::uint32_t, Bytes> outstanding;
    std::map<std::uint32_t, Bytes> overdue; // given up on, but their echoes may still come
    const auto end = std::chrono::steady_clock::now() + sender_deadline;
    while ((result->sent < per_sender || !outstanding.empty()) && std::chrono::steady_clock::now() < end) {
        while (result->sent < per_sender && outstanding.size() < in_flight) {
            const Bytes payload = numbered(sender, result->sent);
            client.send(server_port, payload);
            outstanding.emplace(result->sent++, payload);
        }
        auto echo = client.receive(200ms);
        if (!echo) {
            // Lost in a full buffer, or only late on a loaded machine: new
            // ones are sent in their place, and a late echo of one of these
            // is still its own, not a wrong one.
            overdue.merge(outstanding);
            outstanding.clear();
            continue;
        }
        std::uint32_t number = 0;
        std::memcpy(&number, echo->data(), sizeof number);
        auto found = outstanding.find(number);
        std::map<std::uint32_t, Bytes> *awaited = &outstanding;
        if (found == outstanding.end()) {
            found = overdue.find(number);
            awaited = &overdue;
        }
        if (found == awaited->end() || found->second != *echo) {
            ++result->wrong;
            continue;
        }
        awaited->erase(found);
        ++result->echoed;
    }
}

using WorkersUnderAFlood = InAPrivateNetwork<testing::TestWithParam<Output>>;

// Eight senders at once on four workers: every echo exact; in the one log,
// each datagram's two lines together and whole, and each sender's lines in
// the order it sent.
TEST_P(WorkersUnderAFlood, KeepEachDatagramsLinesTogetherAndEachSendersOrder)
{
    std::string log;
    ServerProcess server({.arguments = {"--workers", std::to_string(workers), "0"}, .output = GetParam()});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    SenderResult results[senders];
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back(flood_from, sender, *port, &results[sender]);
    }
    std::atomic<bool> flooding{true};
    std::thread reader([&] {
        while (flooding) {
            server.read_until([](const std::string &, const std::string &) { return false; }, 20ms);
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    flooding = false;
    reader.join();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(server.ending_signal(), SIGTERM);
    EXPECT_EQ(server.err(), "");

    std::map<std::uint16_t, int> sender_of_port;
    std::uint32_t echoed = 0;
    for (int sender = 0; sender < senders; ++sender) {
        EXPECT_EQ(results[sender].wrong, 0U) << "sender " << sender;
        EXPECT_GT(results[sender].echoed, 0U) << "sender " << sender;
        sender_of_port[results[sender].port] = sender;
        echoed += results[sender].echoed;
    }
    const LogLines lines = split_lines(server.out());
    EXPECT_EQ(lines.unterminated, "");
    static const std::regex report("Received from 127\\.0\\.0\\.1:([0-9]+) request 48 bytes\\. Content: "
                                   "([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) .*");
    std::map<std::uint16_t, long> last_number;
    std::uint32_t reports = 0;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        const std::string &line = lines.lines[i];
        ASSERT_TRUE(well_formed(line)) << "line " << i << ": " << line.substr(0, 100);
        std::smatch match;
        if (!std::regex_match(line, match, report)) {
            continue;
        }
        ++reports;
        ASSERT_LT(i + 1, lines.lines.size());
        ASSERT_EQ(lines.lines[i + 1], "Response sent with 48 bytes") << "the lines of a datagram were parted at " << i;
        const auto sender_port = static_cast<std::uint16_t>(std::stoul(match[1].str()));
        ASSERT_EQ(sender_of_port.count(sender_port), 1U) << "a report from an unknown sender";
        long number = 0;
        for (int byte = 4; byte >= 1; --byte) {
            number = number << 8 | std::stol(match[static_cast<std::size_t>(byte) + 1].str(), nullptr, 16);
        }
        const auto previous = last_number.find(sender_port);
        EXPECT_TRUE(previous == last_number.end() || number > previous->second)
            << "sender on port " << sender_port << ": datagram " << number << " after " << previous->second;
        last_number[sender_port] = number;
    }
    EXPECT_GE(reports, echoed) << "every echo has its report";
}

// A terminal takes each datagram's lines as soon as they are all there, in
// one write of their own; a file and a pipe take large blocks.
INSTANTIATE_TEST_SUITE_P(Logs, WorkersUnderAFlood, testing::Values(Output::file, Output::pipe, Output::terminal),
                         [](const testing::TestParamInfo<Output> &param) {
                             return param.param == Output::file   ? std::string("File")
                                    : param.param == Output::pipe ? std::string("Pipe")
                                                                  : std::string("Terminal");
                         });

} // namespace
} // namespace udp_echo_test
