// Replies to on-link addresses that never answer address resolution wait in
// the kernel, counted against the server's send buffer. A burst of datagrams
// forged from such addresses must never stall the server: while the buffer
// has room every echo goes out, and once it is full each reply that does not
// fit fails at once ("Resource temporarily unavailable") rather than waits.
// Runs as root in a network namespace that the test makes, with a veth pair
// whose far end has no address, so no neighbour ever answers; address
// resolution there is made to take minutes, so the replies stay held for the
// whole test, whatever the machine's load.
#include "behaviour_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr in_addr_t local_address = 0x0a090001;   // 10.9.0.1, on the veth's near end
constexpr in_addr_t first_neighbour = 0x0a090032; // 10.9.0.50
constexpr int neighbours = 20;                    // 10.9.0.50 to 10.9.0.69
// Below the ephemeral range of the test's new namespace, where the server's
// port 0 lands: a forged datagram from the server's own port would have its
// reply withheld, neither sent nor failed.
constexpr std::uint16_t first_forged_port = 20000;
// Forged datagrams sent before the test waits for the server to report them
// all: 40 of 1024 bytes stay well within a default receive buffer, so none
// is dropped there however slowly the server runs.
constexpr int forged_per_round = 40;
constexpr int probes = 12;
constexpr auto probe_spacing = 50ms;
constexpr auto log_read_interval = 5ms;

// The send buffer the server asks for; the system grants twice what is
// asked, capped at net.core.wmem_max.
constexpr long requested_send_buffer = 4L * 1024 * 1024;
const char *const send_buffer_cap_setting = "/proc/sys/net/core/wmem_max";

const std::vector<std::vector<std::string>> network_set_up = {
    {"ip", "link", "set", "lo", "up"},
    {"ip", "link", "add", "echo-near", "type", "veth", "peer", "name", "echo-far"},
    {"ip", "address", "add", "10.9.0.1/24", "dev", "echo-near"},
    {"ip", "link", "set", "echo-near", "up"},
    {"ip", "link", "set", "echo-far", "up"},
};

// Address resolution on the near end, in the test's namespace: each
// neighbour's queue holds more than any send buffer, so it is the buffer that
// fills, and a neighbour stays unresolved for 10 solicitations 10 s apart.
const std::vector<std::pair<std::string, std::string>> neighbour_settings = {
    {"/proc/sys/net/ipv4/neigh/echo-near/unres_qlen_bytes", "67108864"},
    {"/proc/sys/net/ipv4/neigh/echo-near/mcast_solicit", "10"},
    {"/proc/sys/net/ipv4/neigh/echo-near/retrans_time_ms", "10000"},
};

// The number that a file starts with; -1 if it has none.
long read_number(const std::string &path)
{
    std::ifstream setting(path);
    long value = -1;
    return setting >> value ? value : -1;
}

bool write_setting(const std::string &path, const std::string &value)
{
    std::ofstream setting(path);
    setting << value << '\n';
    setting.close();
    return static_cast<bool>(setting);
}

// net.core.wmem_max at least `floor` while this lives (root only), then back
// to what it was. The setting is the machine's (no network namespace has its
// own), and test processes run at once: each holds a shared lock on a file
// where the first to raise the setting records what it was, and the last to
// let go puts that back, unless something else has changed the setting
// meanwhile.
class SendBufferCapAtLeast {
  public:
    explicit SendBufferCapAtLeast(long floor)
        : floor_(floor), lock_(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (!is_root() || lock_.get() < 0 || flock(lock_.get(), LOCK_SH) != 0) {
            return;
        }
        const long now = read_number(send_buffer_cap_setting);
        if (now >= 0 && now < floor_) {
            if (read_number(lock_path) < 0) {
                write_setting(lock_path, std::to_string(now));
            }
            write_setting(send_buffer_cap_setting, std::to_string(floor_));
        }
    }
    ~SendBufferCapAtLeast()
    {
        // Only with no other holder is the lock had alone.
        if (lock_.get() >= 0 && flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
            const long saved = read_number(lock_path);
            if (saved >= 0 && read_number(send_buffer_cap_setting) == floor_) {
                write_setting(send_buffer_cap_setting, std::to_string(saved));
            }
            static_cast<void>(ftruncate(lock_.get(), 0));
        }
    }
    SendBufferCapAtLeast(const SendBufferCapAtLeast &) = delete;
    SendBufferCapAtLeast &operator=(const SendBufferCapAtLeast &) = delete;

  private:
    static constexpr const char *lock_path = "/tmp/udp-echo-tests-wmem_max.lock";
    long floor_;
    Descriptor lock_;
};

// What a command writes to its standard output.
std::string command_output(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, got);
        }
        pclose(pipe);
    }
    return out;
}

// The send buffer granted to the UDP socket bound at `port` in this network
// namespace, as `ss` shows it (tb in its skmem field); -1 if not found.
long granted_send_buffer(std::uint16_t port)
{
    const std::string listing = command_output("ss -uamn 2>/dev/null");
    const std::regex socket_entry(":" + std::to_string(port) + R"(\s[^\n]*\n\s*skmem:\([^)]*\btb(\d+))");
    std::smatch match;
    return std::regex_search(listing, match, socket_entry) ? std::stol(match[1].str()) : -1;
}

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

// Counts the lines that start with `start` in a text that only grows,
// reading each part once.
class LineCounter {
  public:
    explicit LineCounter(std::string start) : start_("\n" + std::move(start)) {}
    int count(const std::string &text)
    {
        for (std::size_t at = text.find(start_, scanned_); at != std::string::npos; at = text.find(start_, scanned_)) {
            ++count_;
            scanned_ = at + start_.size();
        }
        scanned_ = std::max(scanned_, text.size() < start_.size() ? 0 : text.size() - start_.size() + 1);
        return count_;
    }

  private:
    std::string start_;
    std::size_t scanned_ = 0;
    int count_ = 0;
};

int count_lines_starting(const std::string &text, const std::string &start)
{
    int count = 0;
    for (const std::string &line : split_lines(text).lines) {
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

struct Burst {
    const char *name;
    // Forged 1024-byte datagrams per this many bytes of the granted send
    // buffer. Each held reply takes more than its 1024 bytes of it (and well
    // under 4096), so one per 1024 bytes overfills it and one per 4096 bytes
    // leaves room.
    long buffer_bytes_per_datagram;
    bool fills_the_buffer;
};

void PrintTo(const Burst &c, std::ostream *os) { *os << c.name; }

class UnresolvedNeighbours : public testing::TestWithParam<Burst> {};

TEST_P(UnresolvedNeighbours, BurstOfForgedDatagramsFromThemNeverStallsTheServer)
{
    const Burst &c = GetParam();
    if (!is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("the test's network needs root");
    }
    // Raised before the test's namespace is made: only the machine's first
    // network namespace may change it.
    const SendBufferCapAtLeast cap(requested_send_buffer);
    if (read_number(send_buffer_cap_setting) < requested_send_buffer) {
        UDP_ECHO_SKIP_OR_FAIL("net.core.wmem_max is " + std::to_string(read_number(send_buffer_cap_setting)) +
                              " and could not be raised to the " + std::to_string(requested_send_buffer) +
                              " bytes that the server asks for");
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
    for (const auto &[path, value] : neighbour_settings) {
        ASSERT_TRUE(write_setting(path, value)) << path;
    }
    ServerProcess server({.arguments = {"0"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();

    // The server asks for 4 MiB, which the system doubles.
    const long granted = granted_send_buffer(*port);
    ASSERT_EQ(granted, 2 * requested_send_buffer) << "the send buffer granted (ss -uamn: tb)";

    const int forged_datagrams = static_cast<int>(granted / c.buffer_bytes_per_datagram);
    ASSERT_TRUE(*port < first_forged_port || *port >= first_forged_port + forged_datagrams)
        << "the server's port " << *port << " is among the forged senders' ports";
    ASSERT_LT(first_forged_port + forged_datagrams, 32768) << "the forged ports reach the ephemeral range";

    const Descriptor raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    // Sent in rounds, each reported before the next goes: a server that
    // stops to wait for room in its send buffer stops reporting.
    LineCounter forged_reports("Received from 10.9.0.");
    int forged = 0;
    while (forged < forged_datagrams) {
        for (int i = 0; i < forged_per_round && forged < forged_datagrams; ++i, ++forged) {
            const in_addr_t from = first_neighbour + static_cast<in_addr_t>(forged % neighbours);
            const auto from_port = static_cast<std::uint16_t>(first_forged_port + forged);
            ASSERT_TRUE(send_forged_from(raw.get(), from, from_port, *port, request_limit)) << std::strerror(errno);
        }
        ASSERT_TRUE(server.read_until([&](const std::string &out, const std::string &) {
            return forged_reports.count(out) >= forged;
        })) << "the server stopped reporting the burst after " << forged_reports.count(server.out()) << " of "
            << forged << " forged datagrams sent: " << server.err().substr(0, 400);
    }

    // Each probe from a real client is answered, or reported (and its reply's
    // failure with it), within the read deadline.
    const UdpClient client;
    int answered = 0;
    for (int i = 0; i < probes; ++i) {
        const Bytes payload{'p', static_cast<unsigned char>(i)};
        const std::string report = report_line(client.port(), payload);
        client.send(*port, payload);
        const auto deadline = Clock::now() + read_deadline;
        bool dealt_with = false;
        while (!dealt_with && Clock::now() < deadline) {
            if (client.receive(log_read_interval) == payload) {
                ++answered;
                dealt_with = true;
            }
            server.collect();
            dealt_with = dealt_with || server.out().find(report) != std::string::npos;
        }
        ASSERT_TRUE(dealt_with) << "probe " << i << " was neither answered nor reported within "
                                << read_deadline.count() << " ms";
        std::this_thread::sleep_for(probe_spacing);
    }

    // Every datagram was reported and then either answered or its reply
    // reported as one that could not be queued.
    const std::string failure = "Can't send response: Resource temporarily unavailable";
    const std::string last_probe = report_line(client.port(), {'p', static_cast<unsigned char>(probes - 1)});
    LineCounter reports("Received from "), results("Response sent with ");
    EXPECT_TRUE(server.read_until([&](const std::string &out, const std::string &err) {
        return out.find(last_probe) != std::string::npos &&
               reports.count(out) == results.count(out) + count_lines_starting(err, failure);
    })) << "reports without a result";
    const int failures = count_lines_starting(server.err(), failure);
    const int reported = count_lines_starting(server.out(), "Received from 10.9.0.");
    const int sent = count_lines_starting(server.out(), "Response sent with ");
    EXPECT_EQ(reported, forged_datagrams) << "forged datagrams reported";
    EXPECT_EQ(reported + probes, sent + failures) << "reports without a result";
    EXPECT_EQ(static_cast<int>(split_lines(server.err()).lines.size()), failures)
        << "standard error holds other than failures to queue a reply:\n"
        << server.err().substr(0, 400);
    if (c.fills_the_buffer) {
        EXPECT_GT(failures, 0) << "the burst never filled the send buffer";
    } else {
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(answered, probes) << "probes answered while the send buffer had room";
    }
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Forged, UnresolvedNeighbours,
                         testing::Values(Burst{"WithinTheSendBuffer", 4096, false},
                                         Burst{"BeyondTheSendBuffer", 1024, true}),
                         [](const testing::TestParamInfo<Burst> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
