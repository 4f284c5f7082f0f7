// Opening the endpoint: the start-up lines, the bound port, and each way the
// start can fail.
#include "net.h"
#include "server_process.h"
#include "serving.h" // UDP_ECHO_SKIP_OR_FAIL

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>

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
    // The start-up lines that it never took are counted on standard error
    // at the end.
    const bool full = c.output == Output::full_device;
    const std::string log_failure = full ? failure_line("Log write error", ENOSPC) : "";
    const std::string lost = full ? "Log lines dropped: 2\n" : "";
    EXPECT_EQ(server.err(), log_failure + failure_line(c.message, c.error) + lost);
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

// A server already on a port, of workers or of one socket, and a second one
// on that port at the same address or at one that overlaps it, by the
// arguments each is started with: "PORT" stands for the first's port.
struct PortServed {
    const char *name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    bool needs_ipv6 = false;
};

void PrintTo(const PortServed &c, std::ostream *os) { *os << c.name; }

class SecondServerOnAServedPort : public testing::TestWithParam<PortServed> {};

std::vector<std::string> with_port(std::vector<std::string> arguments, const std::string &port)
{
    for (std::string &argument : arguments) {
        if (argument == "PORT") {
            argument = port;
        }
    }
    return arguments;
}

bool has_ipv6()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

constexpr int senders = 8;

// The second is refused at the bind, as a server of one socket is on a
// taken port, before it takes any datagram; the first keeps every sender.
TEST_P(SecondServerOnAServedPort, IsRefusedAndTheFirstKeepsEverySender)
{
    const PortServed &c = GetParam();
    if (c.needs_ipv6 && !has_ipv6()) {
        UDP_ECHO_SKIP_OR_FAIL("this system has no IPv6");
    }
    ServerProcess first({.arguments = with_port(c.first, "0")});
    const auto port = first.wait_until_serving();
    ASSERT_TRUE(port) << first.out() << first.err();
    const std::size_t log_start = first.out().size();

    ServerProcess second({.arguments = with_port(c.second, std::to_string(*port))});
    EXPECT_EQ(second.wait_for_exit(), 1) << second.out();
    EXPECT_EQ(second.err(), failure_line("Listener bound error", EADDRINUSE));
    EXPECT_EQ(second.out().find("Listener local address"), std::string::npos) << second.out();

    // Each worker writes its own lines when it is idle, so the senders'
    // lines may come in any order: each must be there, and nothing else.
    std::vector<std::string> expected;
    std::size_t expected_size = 0;
    for (int i = 0; i < senders; ++i) {
        const UdpClient client;
        const Bytes payload{'s', static_cast<unsigned char>('0' + i)};
        client.send(*port, payload);
        EXPECT_EQ(client.receive(read_deadline), payload) << "sender " << i;
        expected.push_back(echo_log(client.port(), payload));
        expected_size += expected.back().size();
    }
    first.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected_size; });
    const std::string log = first.out().substr(log_start);
    EXPECT_EQ(log.size(), expected_size) << log;
    for (const std::string &lines : expected) {
        EXPECT_NE(log.find(lines), std::string::npos) << lines << "is not in the log:\n" << log;
    }
    EXPECT_EQ(first.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondServerOnAServedPort,
    testing::Values(
        PortServed{"WorkersAfterWorkers", {"--workers", "2", "PORT", "127.0.0.1"}, {"--workers", "2", "PORT", "127.0.0.1"}},
        PortServed{"WorkersAfterOneSocket", {"PORT", "127.0.0.1"}, {"--workers", "2", "PORT", "127.0.0.1"}},
        PortServed{"OneSocketAfterWorkers", {"--workers", "2", "PORT", "127.0.0.1"}, {"PORT", "127.0.0.1"}},
        PortServed{"AllInterfacesAfterOneAddress", {"--workers", "2", "PORT", "127.0.0.1"}, {"--workers", "3", "PORT"}},
        PortServed{"OneAddressAfterAllInterfaces", {"--workers", "2", "PORT"}, {"--workers", "2", "PORT", "127.0.0.1"}},
        PortServed{"DualStackAfterIpv4", {"--workers", "2", "PORT"}, {"--workers", "2", "PORT", "::"}, true},
        PortServed{"Ipv4AfterDualStack", {"--workers", "2", "PORT", "::"}, {"--workers", "2", "PORT", "0.0.0.0"}, true}),
    [](const testing::TestParamInfo<PortServed> &param) { return param.param.name; });

// The claim that keeps a second server with workers off the port is a
// socket of its own: a server that cannot make it does not serve.
TEST(Workers, ThatCannotClaimThePortDoNotServe)
{
    // The two workers' sockets, the probe of the port, then the claim's: the
    // port the system gives is claimed while the probe holds it.
    ServerProcess server({.arguments = {"--workers", "2", "0"}, .fault = "socket:4:" + std::to_string(EAFNOSUPPORT)});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), "Configured to 0 port\nCreated listen socket 3\nCreated listen socket 4\n");
    EXPECT_EQ(server.err(), failure_line("Can't create listen socket", EAFNOSUPPORT));
}

std::string claimed_line(std::uint16_t port, pid_t holder)
{
    return "Port " + std::to_string(port) + " is claimed by process " + std::to_string(holder) + "\n";
}

// Two servers with workers started at the same moment, on addresses that
// overlap: the first is held after it has found the port free and claimed
// it, before its sockets bind, where the second then finds the port free
// too. The claim is one for the port's family, whatever the address, so the
// two meet there, and the second is told who holds it.
struct Overlap {
    const char *name;
    std::vector<std::string> first;  // "PORT" stands for the port
    std::vector<std::string> second; // likewise
    int first_worker_bind;           // the first's bind that holds it: after the probe's and the claims'
    bool needs_ipv6 = false;
};

void PrintTo(const Overlap &c, std::ostream *os) { *os << c.name; }

class PortClaimWhileTheFirstBinds : public InAPrivateNetwork<testing::TestWithParam<Overlap>> {};

constexpr std::uint16_t fixed_port = 7777; // free in a network of the test's own

std::vector<std::string> at_fixed_port(std::vector<std::string> arguments)
{
    for (std::string &argument : arguments) {
        if (argument == "PORT") {
            argument = std::to_string(fixed_port);
        }
    }
    return arguments;
}

TEST_P(PortClaimWhileTheFirstBinds, KeepsTheSecondOffThePort)
{
    const Overlap &c = GetParam();
    if (c.needs_ipv6 && !has_ipv6()) {
        UDP_ECHO_SKIP_OR_FAIL("this system has no IPv6");
    }
    ServerProcess first({.arguments = at_fixed_port(c.first), .fault = "bind:" + std::to_string(c.first_worker_bind) + ":stop"});
    ASSERT_TRUE(first.wait_until_stopped()) << first.out() << first.err();

    ServerProcess second({.arguments = at_fixed_port(c.second)});
    EXPECT_EQ(second.wait_for_exit(), 1) << second.out();
    EXPECT_EQ(second.err(), claimed_line(fixed_port, first.pid()));
    EXPECT_EQ(second.out().find("Listener local address"), std::string::npos) << second.out();

    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(first.wait_until_serving(), fixed_port) << first.out() << first.err();
    const UdpClient client;
    client.send(fixed_port, {'c'});
    EXPECT_EQ(client.receive(read_deadline), Bytes({'c'}));

    // Once its sockets are bound the claim is let go, and the port's own
    // bind refuses the second as a server of one socket is refused.
    ServerProcess later({.arguments = at_fixed_port(c.second)});
    EXPECT_EQ(later.wait_for_exit(), 1) << later.out();
    EXPECT_EQ(later.err(), failure_line("Listener bound error", EADDRINUSE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortClaimWhileTheFirstBinds,
    testing::Values(
        Overlap{"SameAddress", {"--workers", "2", "PORT", "127.0.0.1"}, {"--workers", "2", "PORT", "127.0.0.1"}, 3},
        Overlap{"OneAddressWhileAllInterfacesBind", {"--workers", "2", "PORT", "0.0.0.0"},
                {"--workers", "2", "PORT", "127.0.0.1"}, 3},
        Overlap{"AllInterfacesWhileOneAddressBinds", {"--workers", "2", "PORT", "127.0.0.1"},
                {"--workers", "3", "PORT"}, 3},
        // "::" claims IPv4's port and IPv6's: its probe's bind, two claims.
        Overlap{"Ipv4WhileDualStackBinds", {"--workers", "2", "PORT", "::"}, {"--workers", "2", "PORT", "0.0.0.0"}, 4,
                true},
        Overlap{"DualStackWhileIpv4Binds", {"--workers", "2", "PORT", "127.0.0.1"}, {"--workers", "2", "PORT", "::"},
                3, true},
        Overlap{"Ipv6LoopbackWhileDualStackBinds", {"--workers", "2", "PORT", "::"},
                {"--workers", "2", "PORT", "::1"}, 4, true}),
    [](const testing::TestParamInfo<Overlap> &param) { return param.param.name; });

using PortClaimInAPrivateNetwork = InAPrivateNetwork<testing::Test>;

// Two servers with workers on overlapping addresses started together, in
// rounds: in each, exactly one serves and the other is refused, whichever
// was first.
TEST_F(PortClaimInAPrivateNetwork, OneOfTwoStartedTogetherServes)
{
    constexpr int rounds = 100;
    constexpr auto time_for_all = 30s;
    const auto until = std::chrono::steady_clock::now() + time_for_all;
    const std::string port = std::to_string(fixed_port);
    int round = 0;
    for (; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
        ServerProcess everywhere({.arguments = {"--workers", "2", port, "0.0.0.0"}});
        ServerProcess loopback({.arguments = {"--workers", "2", port, "127.0.0.1"}});
        int serving = 0;
        for (ServerProcess *server : {&everywhere, &loopback}) {
            ASSERT_TRUE(server->read_until([](const std::string &out, const std::string &err) {
                return out.find("Listener local address") != std::string::npos || !err.empty();
            })) << "round " << round << ": " << server->out() << server->err();
            if (server->err().empty()) {
                ++serving;
            } else {
                EXPECT_EQ(server->wait_for_exit(), 1) << "round " << round;
                const std::string &err = server->err();
                EXPECT_TRUE(err == failure_line("Listener bound error", EADDRINUSE) ||
                            err.starts_with("Port " + port + " is claimed by process "))
                    << "round " << round << ": " << err;
            }
        }
        ASSERT_EQ(serving, 1) << "round " << round;
    }
    EXPECT_GT(round, 0);
}

// A squatter that cannot bind the port, the nobody user with port 7, holds
// a name that a server's claim takes: the name of an earlier claim's form,
// this user's claim's name without answering on it, or answering. None
// keeps a server with workers from the port.
struct Squat {
    const char *name;
    std::string claim_name; // in the abstract namespace
    bool answers;
};

void PrintTo(const Squat &c, std::ostream *os) { *os << c.name; }

class SquattedClaim : public InAPrivateNetwork<testing::TestWithParam<Squat>> {};

constexpr std::uint16_t privileged_port = 7;
constexpr uid_t nobody = 65534;

// A child of the test's, as the nobody user, holding `name`; its pid, once
// it holds it (and has seen that it cannot bind the port), or -1.
pid_t squat(const Squat &c, int *ready)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        char verdict = 'n';
        if (setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0) {
            const int udp = socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in seven = address_of(INADDR_ANY, privileged_port);
            const bool port_refused = bind(udp, reinterpret_cast<const sockaddr *>(&seven), sizeof seven) != 0;
            sockaddr_un record{};
            record.sun_family = AF_UNIX;
            std::memcpy(record.sun_path + 1, c.claim_name.data(), c.claim_name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + c.claim_name.size());
            const int holder = socket(AF_UNIX, SOCK_STREAM, 0);
            if (port_refused && bind(holder, reinterpret_cast<const sockaddr *>(&record), length) == 0 &&
                (!c.answers || listen(holder, 1) == 0)) {
                verdict = 'y';
            }
        }
        if (write(pipe_ends[1], &verdict, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(pipe_ends[1]);
    *ready = pipe_ends[0];
    return pid;
}

TEST_P(SquattedClaim, DoesNotKeepTheServerOffThePort)
{
    const Squat &c = GetParam();
    int ready = -1;
    const pid_t squatter = squat(c, &ready);
    ASSERT_GT(squatter, 0) << std::strerror(errno);
    char verdict = 0;
    const bool holds = read(ready, &verdict, 1) == 1 && verdict == 'y';
    close(ready);
    if (holds) {
        ServerProcess server({.arguments = {"--workers", "2", std::to_string(privileged_port)}});
        EXPECT_EQ(server.wait_until_serving(), privileged_port) << server.out() << server.err();
        const UdpClient client;
        client.send(privileged_port, {'s', 'q'});
        EXPECT_EQ(client.receive(read_deadline), Bytes({'s', 'q'}));
        EXPECT_EQ(server.err(), "");
    }
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    ASSERT_TRUE(holds) << "the squatter could not take the name, or could bind the port";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquattedClaim,
    testing::Values(Squat{"EarlierForm", "udp-echo udp 0.0.0.0:7", false},
                    Squat{"SilentHolder", "udp-echo udp4 user 0 port 7", false},
                    Squat{"AnsweringHolder", "udp-echo udp4 user 0 port 7", true}),
    [](const testing::TestParamInfo<Squat> &param) { return param.param.name; });

// Port 0 with workers: where a port that another group of sharing sockets
// holds is the only one the system could give, the server is refused as a
// server of one socket is, rather than given that port and a share of its
// senders.
TEST_F(PortClaimInAPrivateNetwork, PortZeroIsNeverOneThatAnotherGroupHolds)
{
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << fixed_port << " " << fixed_port << "\n";
        ASSERT_TRUE(range.flush()) << "cannot narrow the namespace's port range";
    }
    std::vector<int> group;
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        group.push_back(fd);
        const int on = 1;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        const sockaddr_in any = address_of(INADDR_ANY, fixed_port);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0) << std::strerror(errno);
    }
    for (const char *workers : {"1", "2"}) {
        ServerProcess server({.arguments = {"--workers", workers, "0"}});
        EXPECT_EQ(server.wait_for_exit(), 1) << workers << " workers: " << server.out();
        EXPECT_EQ(server.err(), failure_line("Listener bound error", EADDRINUSE)) << workers << " workers";
    }
    for (const int fd : group) {
        close(fd);
    }
}

} // namespace
} // namespace udp_echo_test
