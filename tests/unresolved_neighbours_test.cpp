// Replies to on-link addresses that never answer address resolution wait in
// the kernel for seconds. A burst of datagrams forged from such addresses
// must not hold up the echo for everyone else. Runs as root in a network
// namespace that the test makes, with a veth pair whose far end has no
// address, so no neighbour ever answers.
#include "behaviour_support.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr in_addr_t local_address = 0x0a090001; // 10.9.0.1, on the veth's near end
constexpr in_addr_t first_neighbour = 0x0a090032; // 10.9.0.50
constexpr int neighbours = 20;                    // 10.9.0.50 to 10.9.0.69
// Below the ephemeral range of the test's new namespace, where the server's
// port 0 lands: a forged datagram from the server's own port would have its
// reply withheld, neither sent nor failed.
constexpr std::uint16_t first_forged_port = 20000;
constexpr int forged_per_pause = 5;
constexpr auto forged_pause = 1ms;
constexpr int probes = 12;
constexpr auto probe_interval = 300ms;
constexpr auto log_read_interval = 5ms;

const std::vector<std::vector<std::string>> network_set_up = {
    {"ip", "link", "set", "lo", "up"},
    {"ip", "link", "add", "echo-near", "type", "veth", "peer", "name", "echo-far"},
    {"ip", "address", "add", "10.9.0.1/24", "dev", "echo-near"},
    {"ip", "link", "set", "echo-near", "up"},
    {"ip", "link", "set", "echo-far", "up"},
};

// A datagram of `size` bytes from `from`:`from_port` to 10.9.0.1.
bool send_forged_from(int raw, in_addr_t from, std::uint16_t from_port, std::uint16_t to_port, std::size_t size)
{
    const Bytes packet = forged_datagram(from, from_port, local_address, to_port, Bytes(size, 0x5a));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(local_address);
    to.sin_port = htons(to_port);
    return sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
}

int count_lines_starting(const std::string &text, const std::string &start)
{
    int count = 0;
    for (const std::string &line : split_lines(text).lines) {
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The send buffer the server asks for, which the system caps at
// net.core.wmem_max.
constexpr long requested_send_buffer = 4L * 1024 * 1024;
constexpr int forged_within_a_stock_send_buffer = 120;

long send_buffer_cap()
{
    std::ifstream setting("/proc/sys/net/core/wmem_max");
    long cap = 0;
    setting >> cap;
    return cap;
}

class UnresolvedNeighbours : public testing::TestWithParam<int> {};

TEST_P(UnresolvedNeighbours, BurstOfForgedDatagramsFromThemHoldsUpNoEcho)
{
    const int forged_datagrams = GetParam();
    if (forged_datagrams > forged_within_a_stock_send_buffer && send_buffer_cap() < requested_send_buffer) {
        GTEST_SKIP() << "net.core.wmem_max is " << send_buffer_cap() << ", below the " << requested_send_buffer
                     << " bytes the server asks for: so many held replies fill its send buffer, as the README says";
    }
    const PrivateNamespaces namespaces(CLONE_NEWNET);
    if (!namespaces.failure().empty()) {
        UDP_ECHO_SKIP_OR_FAIL("the test's network needs a network namespace of its own: " + namespaces.failure());
    }
    for (const auto &command : network_set_up) {
        if (run_command(command) != 0) {
            UDP_ECHO_SKIP_OR_FAIL("setting up the test's network failed at: " + command[1] + " " + command[2] + " " +
                                  command[3] + " (is iproute2 installed?)");
        }
    }
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    ASSERT_TRUE(*port < first_forged_port || *port >= first_forged_port + forged_datagrams)
        << "the server's port " << *port << " is among the forged senders' ports";

    const Descriptor raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    // Paced a little, and the log read meanwhile, so that the server's
    // receive buffer takes them all and every reply is held for its
    // neighbour.
    int forged = 0;
    for (int i = 0; i < forged_datagrams; ++i) {
        if (i % forged_per_pause == 0) {
            server.collect();
            std::this_thread::sleep_for(forged_pause);
        }
        const in_addr_t from = first_neighbour + static_cast<in_addr_t>(i % neighbours);
        const auto from_port = static_cast<std::uint16_t>(first_forged_port + i);
        forged += send_forged_from(raw.get(), from, from_port, *port, request_limit) ? 1 : 0;
    }
    ASSERT_EQ(forged, forged_datagrams);

    const UdpClient client;
    int answered = 0;
    for (int i = 0; i < probes; ++i) {
        const auto next = Clock::now() + probe_interval;
        const Bytes payload{'p', static_cast<unsigned char>(i)};
        client.send(*port, payload);
        // The log is read all the while, so that only the network can hold
        // the server up.
        while (Clock::now() < next) {
            server.collect();
            if (client.receive(log_read_interval) == payload) {
                ++answered;
                break;
            }
        }
        while (Clock::now() < next) {
            server.collect();
            std::this_thread::sleep_for(log_read_interval);
        }
    }
    EXPECT_EQ(answered, probes) << "probes answered within " << probe_interval.count() << " ms";

    // Every forged datagram was reported and then either answered or its
    // reply reported as one that could not be queued.
    const std::string last_probe = echo_log(client.port(), {'p', static_cast<unsigned char>(probes - 1)});
    server.read_until_out_contains(last_probe);
    const std::string failure = "Can't send response: Resource temporarily unavailable";
    const int reported = count_lines_starting(server.out(), "Received from 10.9.0.");
    const int failures = count_lines_starting(server.err(), failure);
    const int sent = count_lines_starting(server.out(), sent_line(request_limit).substr(0, 25));
    EXPECT_EQ(reported, forged_datagrams) << "forged datagrams that reached the server";
    EXPECT_EQ(reported, sent + failures);
    EXPECT_EQ(static_cast<int>(split_lines(server.err()).lines.size()), failures)
        << "standard error holds other than failures to queue a reply:\n" << server.err();
    EXPECT_TRUE(server.running());
}

// 120 fill a default send buffer; 400 fill more than twice the default, the
// most a stock kernel grants, so they need the send buffer the server asks
// for, granted only where net.core.wmem_max has been raised.
INSTANTIATE_TEST_SUITE_P(Forged, UnresolvedNeighbours, testing::Values(120, 400));

} // namespace
} // namespace udp_echo_test
