// The log keeps its lines whole wherever it goes: to a pipe that cannot take
// more for a while, to one file shared by two servers, to a datagram socket.
// Where it cannot be written at all, log_outage_test.cpp.
#include "behaviour_support.h"
#include "stop_points.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

// What the log holds after its start-up lines, on a port of the system's
// choice, and the reported probes.
std::string after_probes(const std::string &log, std::uint16_t port, std::uint16_t client_port)
{
    std::string rest = log;
    const std::string start = startup_lines(0, port);
    if (rest.compare(0, start.size(), start) != 0) {
        return "(no start-up lines) " + rest.substr(0, 200);
    }
    rest.erase(0, start.size());
    const std::string probe_log = echo_log(client_port, probe);
    while (rest.compare(0, probe_log.size(), probe_log) == 0) {
        rest.erase(0, probe_log.size());
    }
    return rest;
}

int whole_reports(const std::string &log)
{
    int count = 0;
    for (const std::string &line : split_lines(log).lines) {
        count += line.rfind("Received from ", 0) == 0 && well_formed(line) ? 1 : 0;
    }
    return count;
}

// Reads a pipe on a thread of its own, starting late, to the end.
class LateReader {
  public:
    LateReader(int fd, std::chrono::milliseconds delay) : fd_(fd), thread_([this, delay] { run(delay); }) {}
    ~LateReader()
    {
        stop_ = true;
        thread_.join();
    }
    LateReader(const LateReader &) = delete;
    LateReader &operator=(const LateReader &) = delete;

    // What has been read once at least `size` bytes have been, or the
    // deadline has passed.
    std::string read_at_least(std::size_t size)
    {
        const auto end = Clock::now() + read_deadline;
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (text_.size() >= size || Clock::now() >= end) {
                    return text_;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    void run(std::chrono::milliseconds delay)
    {
        std::this_thread::sleep_for(delay);
        char chunk[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            text_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

constexpr int pipe_datagrams = 240;
constexpr std::size_t pipe_datagram_size = 1000;
constexpr auto reader_delay = 1s;

// A parent may leave O_NONBLOCK on the pipe's file description, which the
// server shares. While the reader is late the pipe fills; the server then
// waits for room instead of dropping what it holds, so that once the reader
// comes the log has every line, in order, and nothing is reported amiss.
TEST(NonBlockingLogPipe, WithALateReaderKeepsEveryLineInOrder)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const Descriptor read_end(fds[0]);
    Descriptor write_end(fds[1]);
    ASSERT_EQ(fcntl(write_end.get(), F_SETFL, fcntl(write_end.get(), F_GETFL) | O_NONBLOCK), 0);
    ServerProcess server({.arguments = {"0"}, .log_descriptor = write_end.get()});
    write_end.reset();
    LateReader reader(read_end.get(), reader_delay);
    const auto bound = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(bound) << server.err();
    const std::uint16_t port = *bound;

    const UdpClient client;
    ASSERT_TRUE(answers_probe(client, port)) << server.err();
    std::vector<Bytes> payloads;
    std::string expected;
    for (int i = 0; i < pipe_datagrams; ++i) {
        payloads.push_back(varied(pipe_datagram_size, static_cast<std::size_t>(i)));
        expected += echo_log(client.port(), payloads.back());
    }
    EXPECT_EQ(echoed_in_turn(client, port, payloads), pipe_datagrams);

    const std::string log = reader.read_at_least(startup_lines(0, port).size() + expected.size());
    const std::string served = after_probes(log, port, client.port());
    EXPECT_EQ(served.size(), expected.size());
    EXPECT_TRUE(served == expected) << whole_reports(served) << " of " << pipe_datagrams << " reports kept";
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), "");
}

constexpr int flood_datagrams = 3000;

// Two servers logging to one file as `udp-echo PORT >>shared.log 2>&1`,
// both flooded at once: each write of each ends at a line end, so O_APPEND
// keeps every line whole.
TEST(SharedLogFile, AppendedToByTwoFloodedServersHasOnlyWholeLines)
{
    const ScratchDirectory dir;
    const std::string path = dir.file("shared.log");
    const Descriptor log_a(open_log_file(path, true));
    const Descriptor log_b(open_log_file(path, true));
    ServerProcess server_a({.arguments = {"0"}, .merge_streams = true, .log_descriptor = log_a.get()});
    ServerProcess server_b({.arguments = {"0"}, .merge_streams = true, .log_descriptor = log_b.get()});
    const auto bound_a = bound_udp_port(server_a.pid(), read_deadline);
    const auto bound_b = bound_udp_port(server_b.pid(), read_deadline);
    ASSERT_TRUE(bound_a && bound_b);
    const std::uint16_t port_a = *bound_a;
    const std::uint16_t port_b = *bound_b;
    const UdpClient flood_a;
    const UdpClient flood_b;
    ASSERT_TRUE(answers_probe(flood_a, port_a));
    ASSERT_TRUE(answers_probe(flood_b, port_b));

    for (int i = 0; i < flood_datagrams; ++i) {
        const Bytes payload = varied(request_limit, static_cast<std::size_t>(i));
        flood_a.send(port_a, payload);
        flood_b.send(port_b, payload);
    }
    // A last datagram to each from a client of its own, served after the
    // flood; once both are in the log whole, the servers are idle and have
    // written everything.
    const UdpClient last_a;
    const UdpClient last_b;
    ASSERT_TRUE(answers_probe(last_a, port_a));
    ASSERT_TRUE(answers_probe(last_b, port_b));
    const std::string ends[] = {echo_log(last_a.port(), probe), echo_log(last_b.port(), probe)};
    std::string text;
    const auto end = Clock::now() + read_deadline;
    do {
        text = read_file(path);
    } while ((text.find(ends[0]) == std::string::npos || text.find(ends[1]) == std::string::npos) &&
             Clock::now() < end && (std::this_thread::sleep_for(20ms), true));

    const LogLines split = split_lines(text);
    int malformed = 0;
    std::string first_malformed;
    for (const std::string &line : split.lines) {
        if (!well_formed(line)) {
            if (malformed++ == 0) {
                first_malformed = line.substr(0, 200);
            }
        }
    }
    EXPECT_EQ(malformed, 0) << "of " << split.lines.size() << " lines; the first: \"" << first_malformed << "\"";
    EXPECT_EQ(split.unterminated, "");
    const std::string from_a = "Received from 127.0.0.1:" + std::to_string(flood_a.port()) + " request 1024 bytes";
    const std::string from_b = "Received from 127.0.0.1:" + std::to_string(flood_b.port()) + " request 1024 bytes";
    EXPECT_NE(text.find(from_a), std::string::npos);
    EXPECT_NE(text.find(from_b), std::string::npos);
    EXPECT_TRUE(server_a.running());
    EXPECT_TRUE(server_b.running());
}

constexpr int queued_datagrams = 60;

// A syslog-style collector takes one line per datagram; datagrams queued
// while the server was stopped make a log far larger than one datagram
// holds, and every line of it arrives.
TEST(DatagramSocketLog, GetsEveryLineOfAQueuedBurstOneLinePerDatagram)
{
    LoopbackCollector collector;
    ASSERT_EQ(collector.failure(), "");
    ServerProcess server({.arguments = {"0"}, .log_descriptor = collector.log_socket()});
    static const std::regex local_line("Listener local address is 0\\.0\\.0\\.0:([0-9]+)\n");
    std::smatch match;
    std::string joined;
    collector.collect([&](const std::vector<std::string> &got) {
        joined.clear();
        for (const std::string &d : got) {
            joined += d;
        }
        return std::regex_search(joined, match, local_line);
    });
    ASSERT_FALSE(match.empty()) << joined << server.err();
    const auto port = static_cast<std::uint16_t>(std::stoul(match[1].str()));
    const std::size_t start_datagrams = collector.datagrams().size();

    const UdpClient client;
    std::vector<Bytes> payloads;
    std::vector<std::string> expected;
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        for (int i = 0; i < queued_datagrams; ++i) {
            payloads.push_back(varied(request_limit, static_cast<std::size_t>(i)));
            client.send(port, payloads.back());
            expected.push_back(report_line(client.port(), payloads.back()));
            expected.push_back(sent_line(request_limit));
        }
    }));

    collector.collect([&](const std::vector<std::string> &got) { return got.size() >= start_datagrams + expected.size(); });
    int echoed = 0;
    for (const Bytes &payload : payloads) {
        echoed += client.receive(read_deadline) == payload ? 1 : 0;
    }
    EXPECT_EQ(echoed, queued_datagrams);

    const std::vector<std::string> &got = collector.datagrams();
    int one_line = 0;
    for (const std::string &d : got) {
        one_line += !d.empty() && d.find('\n') == d.size() - 1 ? 1 : 0;
    }
    EXPECT_EQ(one_line, static_cast<int>(got.size())) << "datagrams holding one line each";
    const std::vector<std::string> burst(got.begin() + static_cast<std::ptrdiff_t>(start_datagrams), got.end());
    int reports = 0;
    for (const std::string &d : burst) {
        for (const std::string &line : split_lines(d).lines) {
            reports += line.rfind("Received from ", 0) == 0 && well_formed(line) ? 1 : 0;
        }
    }
    EXPECT_EQ(reports, queued_datagrams) << "reports collected";
    EXPECT_TRUE(burst == expected) << "the burst's lines, one per datagram and in order";
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), "");
}

class DatagramLogAtAStop : public testing::TestWithParam<StopPoint> {};

// The server stops itself where a buffered log would still hold the lines
// written so far. A collector has them all the same, each line in a
// datagram of its own.
TEST_P(DatagramLogAtAStop, HasEveryLineAsSoonAsItIsCompleteOnePerDatagram)
{
    const StopPoint &c = GetParam();
    LoopbackCollector collector;
    ASSERT_EQ(collector.failure(), "");
    ServerProcess server({.arguments = {"0"}, .fault = std::string(c.call) + ":1:stop",
                          .log_descriptor = collector.log_socket()});
    const UdpClient client;
    const Bytes payload{'d', 'g'};
    std::optional<std::uint16_t> port;
    if (c.datagram) {
        port = bound_udp_port(server.pid(), read_deadline);
        ASSERT_TRUE(port) << server.err();
        client.send(*port, payload);
    }
    ASSERT_TRUE(server.wait_until_stopped()) << "the server did not stop at its first " << c.call;
    std::vector<std::string> expected = {"Configured to 0 port\n"};
    if (c.listening) {
        port = bound_udp_port(server.pid(), read_deadline);
        ASSERT_TRUE(port);
        expected = split_lines(startup_lines(0, *port)).lines;
        for (std::string &line : expected) {
            line += "\n";
        }
    }
    if (c.datagram) {
        expected.push_back(report_line(client.port(), payload));
    }
    collector.collect([&](const std::vector<std::string> &got) { return got.size() >= expected.size(); });
    EXPECT_EQ(collector.datagrams(), expected);
}

INSTANTIATE_TEST_SUITE_P(Stops, DatagramLogAtAStop, stop_points, stop_point_name);

// A datagram's sender, and so the line after its report.
enum class Sender {
    answered,         // a client of the test's: "Response sent"
    withheld_port,    // forged from 127.0.0.1:1023: "Response withheld: sender port"
    withheld_address, // forged from 0.1.2.3: "Response withheld: sender address"
};

struct UnitEnd {
    const char *name;
    bool terminal; // otherwise a collector on a datagram socket
    Sender sender;
};

void PrintTo(const UnitEnd &c, std::ostream *os) { *os << c.name; }

class WithWorkersAtTheNextDatagram : public testing::TestWithParam<UnitEnd> {};

constexpr std::uint16_t withheld_port = 1023;
constexpr in_addr_t withheld_address = 0x00010203; // 0.1.2.3, host order

// With workers, a terminal and a collector get a datagram's lines once they
// are all there, and before the next datagram is taken, not when the server
// is next idle. Two datagrams from one sender (so one worker serves both) are
// queued while the server is stopped; it stops itself again as it takes the
// second. By then the first one's lines are out, each line in a datagram of
// its own on a collector.
TEST_P(WithWorkersAtTheNextDatagram, ThePreviousDatagramsLinesAreOut)
{
    const UnitEnd &c = GetParam();
    if (c.sender != Sender::answered) {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("forging a sender needs a raw socket, which needs root");
        }
        enter_private_network();
    }
    std::optional<LoopbackCollector> collector;
    if (!c.terminal) {
        collector.emplace();
        ASSERT_EQ(collector->failure(), "");
    }
    ServerProcess server({.arguments = {"--workers", "2", "0"},
                          .fault = "recvmsg:2:stop",
                          .output = c.terminal ? Output::terminal : Output::pipe,
                          .log_descriptor = c.terminal ? -1 : collector->log_socket()});
    const auto port = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(port) << server.err();
    const std::string start = "Configured to 0 port\nCreated listen socket 3\nCreated listen socket 4\n"
                              "Listener local address is 0.0.0.0:" +
                              std::to_string(*port) + "\n";
    const auto lines_out = [&](const std::string &text) {
        if (c.terminal) {
            server.read_until([&](const std::string &out, const std::string &) { return out.size() >= text.size(); });
            return server.out();
        }
        const std::size_t count = split_lines(text).lines.size();
        collector->collect([&](const std::vector<std::string> &got) { return got.size() >= count; });
        std::string joined;
        for (const std::string &datagram : collector->datagrams()) {
            EXPECT_EQ(std::count(datagram.begin(), datagram.end(), '\n'), 1) << "a datagram of lines: " << datagram;
            joined += datagram;
        }
        return joined;
    };
    ASSERT_EQ(lines_out(start), start);
    ASSERT_TRUE(wait_until_waiting(server.pid()));

    const UdpClient client;
    const Bytes first{'f', 'i', 'r', 's', 't'};
    const Bytes second{'n', 'e', 'x', 't'};
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        for (const Bytes &payload : {first, second}) {
            switch (c.sender) {
            case Sender::answered:
                client.send(*port, payload);
                break;
            case Sender::withheld_port:
                send_forged(withheld_port, *port, payload);
                break;
            case Sender::withheld_address:
                send_forged_from(withheld_address, 5000, *port, payload);
                break;
            }
        }
    })) << "the server did not stop at its second datagram";
    std::string expected = start;
    switch (c.sender) {
    case Sender::answered:
        expected += echo_log(client.port(), first);
        break;
    case Sender::withheld_port:
        expected += report_line(withheld_port, first) + withheld_line(withheld_port);
        break;
    case Sender::withheld_address:
        expected += report_line(withheld_address, 5000, first) +
                    "Response withheld: sender address 0.1.2.3 cannot be answered\n";
        break;
    }
    EXPECT_EQ(lines_out(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, WithWorkersAtTheNextDatagram,
    testing::Values(UnitEnd{"TerminalAnswered", true, Sender::answered},
                    UnitEnd{"CollectorAnswered", false, Sender::answered},
                    UnitEnd{"TerminalWithheldForAPort", true, Sender::withheld_port},
                    UnitEnd{"TerminalWithheldForAnAddress", true, Sender::withheld_address}),
    [](const testing::TestParamInfo<UnitEnd> &param) { return param.param.name; });

// The usage line is written in three pieces; a collector gets it whole.
TEST(DatagramSocketLog, GetsTheUsageLineInOneDatagram)
{
    LoopbackCollector collector;
    ASSERT_EQ(collector.failure(), "");
    ServerProcess server({.log_descriptor = collector.log_socket()});
    EXPECT_EQ(server.wait_for_exit(), 1);
    collector.collect([](const std::vector<std::string> &got) { return !got.empty(); });
    EXPECT_EQ(collector.datagrams(), std::vector<std::string>{std::string("Usage: ") + UDP_ECHO_BINARY + " <port>\n"});
}

// A line longer than the log's buffer goes out in pieces. On a Unix datagram
// socket of 16 KiB, the piece of an invalid argument of 65,600 characters
// cannot be sent: the rest of that line is lost with it, and no fragment of
// it reaches the reader after the gap. The count of the lost line is the
// log's last datagram, at the server's end.
TEST(DatagramSocketLog, SendsNoFragmentOfALineLostPartWay)
{
    constexpr int small_buffer = 16 * 1024;
    constexpr std::size_t long_argument = 65600;
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
    const Descriptor reader(pair[0]);
    const Descriptor log(pair[1]);
    ASSERT_EQ(setsockopt(log.get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);
    ServerProcess server({.arguments = {std::string(long_argument, 'x')}, .log_descriptor = log.get()});
    EXPECT_EQ(server.wait_for_exit(), 1);
    std::vector<std::string> datagrams;
    char datagram[65536];
    for (ssize_t got; (got = recv(reader.get(), datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
        datagrams.emplace_back(datagram, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(datagrams, (std::vector<std::string>{"Invalid target port: ", "Log lines dropped: 1\n"}));
    EXPECT_EQ(server.err(), failure_line("Log write error", EMSGSIZE));
}

} // namespace
} // namespace udp_echo_test
