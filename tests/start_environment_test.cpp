// Start environments that a supervisor, a runtime or a shell can hand the
// server: many inherited descriptors, closed standard descriptors. In each
// it serves as in the usual one. (A file-size limit on its log is among the
// causes in log_outage_test.cpp.)
#include "behaviour_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace udp_echo_test {
namespace {

// The socket's descriptor as the start-up line gives it.
std::optional<int> listen_socket_in(const std::string &log)
{
    static const std::regex line("Created listen socket ([0-9]+)\n");
    std::smatch match;
    if (!std::regex_search(log, match, line)) {
        return std::nullopt;
    }
    return std::stoi(match[1].str());
}

// Raises the test's own open-descriptor limit, which the server inherits,
// for as long as this lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t wanted)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = std::max(saved_.rlim_cur, wanted);
        raised.rlim_max = std::max(saved_.rlim_max, raised.rlim_cur);
        raised_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool raised() const { return raised_; }

  private:
    rlimit saved_{};
    bool raised_ = false;
};

constexpr auto idle_period = 500ms;
// Clock ticks (normally 100 a second) of CPU time allowed over the idle
// period: a fifth of it, where a spinning server uses all of it.
constexpr long long idle_ticks_allowed = 10;

class InheritedDescriptors : public testing::TestWithParam<int> {};

// A parent that leaks descriptors puts the socket above any fixed-size
// descriptor set; the server waits on it all the same, idle when idle.
TEST_P(InheritedDescriptors, PutTheSocketAbove1024WhereItIsServedAndIdlesWithoutSpinning)
{
    const int leaked = GetParam();
    const DescriptorLimit limit(static_cast<rlim_t>(leaked) + 100);
    if (!limit.raised()) {
        UDP_ECHO_SKIP_OR_FAIL("cannot raise the open-descriptor limit above " + std::to_string(leaked + 100));
    }
    ServerProcess server({.arguments = {"0"}, .inherited_descriptors = leaked});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << "server did not start: " << server.out() << server.err();
    const auto socket = listen_socket_in(server.out());
    ASSERT_TRUE(socket);
    EXPECT_GT(*socket, 1024);
    const std::string start = server.out();

    const UdpClient client;
    const Bytes payload = varied(300, 1);
    client.send(*port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    const std::string expected = echo_log(client.port(), payload);
    server.read_until_out_contains(start + expected);
    EXPECT_EQ(server.out(), start + expected);

    const auto before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(idle_period);
    const auto after = cpu_ticks(server.pid());
    ASSERT_TRUE(before && after);
    EXPECT_LE(*after - *before, idle_ticks_allowed) << "CPU ticks used while idle for " << idle_period.count() << " ms";
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), "");
}

// 1,100 as a leaking supervisor was seen to leave; 2,000 puts the socket
// far enough past a descriptor set's end that no stack layout hides it.
INSTANTIATE_TEST_SUITE_P(Counts, InheritedDescriptors, testing::Values(1100, 2000));

struct ClosedDescriptors {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const ClosedDescriptors &c, std::ostream *os) { *os << c.name; }

class ClosedStandardDescriptors : public testing::TestWithParam<ClosedDescriptors> {};

constexpr int datagrams_each = 20;

// The socket never takes the place of a standard descriptor, where log
// writes or failure reports would go to it; the server is found by probing,
// since with standard output closed it has no log to read.
TEST_P(ClosedStandardDescriptors, SocketIsAboveThemAndEveryDatagramIsEchoed)
{
    const std::vector<int> &closed = GetParam().closed;
    const bool log_open = std::find(closed.begin(), closed.end(), STDOUT_FILENO) == closed.end();
    ServerProcess server({.arguments = {"0"}, .closed_descriptors = closed});
    const auto bound = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(bound) << server.out() << server.err();
    const std::uint16_t port = *bound;
    const UdpClient client;
    ASSERT_TRUE(answers_probe(client, port)) << server.out() << server.err();

    const std::vector<int> sockets = socket_descriptors(server.pid());
    ASSERT_EQ(sockets.size(), 1U);
    EXPECT_GE(sockets[0], 3) << "the socket is a standard descriptor";
    if (log_open) {
        server.read_until_out_contains("Listener local address is");
        const auto logged = listen_socket_in(server.out());
        ASSERT_TRUE(logged) << server.out();
        EXPECT_GE(*logged, 3);
    }

    std::vector<Bytes> payloads;
    for (int i = 0; i < datagrams_each; ++i) {
        payloads.push_back(varied(static_cast<std::size_t>(1 + i * 50), static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(echoed_in_turn(client, port, payloads), datagrams_each);
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Combinations, ClosedStandardDescriptors,
                         testing::Values(ClosedDescriptors{"Input", {0}}, ClosedDescriptors{"Output", {1}},
                                         ClosedDescriptors{"Error", {2}}, ClosedDescriptors{"InputAndOutput", {0, 1}},
                                         ClosedDescriptors{"InputAndError", {0, 2}},
                                         ClosedDescriptors{"OutputAndError", {1, 2}},
                                         ClosedDescriptors{"AllThree", {0, 1, 2}}),
                         [](const testing::TestParamInfo<ClosedDescriptors> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
