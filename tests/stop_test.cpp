// A stop from outside while the server is flooded, as systemctl stop,
// podman stop and a pod's deletion send it: the server answers the datagram
// in hand, writes its whole log out and ends as the signal ends a process,
// or, as the first process of a PID namespace, which no default can end,
// with the status a shell gives for that signal.
#include "behaviour_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <atomic>

namespace udp_echo_test {
namespace {

struct StopCase {
    const char *name;
    Output output;
    int signal;
    bool first_process; // the server is PID 1 of a PID namespace of its own
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

constexpr std::size_t flood_size = 64;
constexpr std::size_t echoes_before_stop = 2000;
constexpr std::uint32_t datagrams_at_most = 200000;
constexpr std::size_t echoes_per_collect = 64; // a pipe log is read often enough never to fill
constexpr auto flood_deadline = 10s;
// Once the server has gone, its last echoes are in well before this.
constexpr auto last_echo_wait = 200ms;
constexpr int signalled_status_base = 128;

// A payload that names its place in the flood.
Bytes numbered(std::uint32_t number)
{
    Bytes payload(flood_size, 0x5a);
    std::memcpy(payload.data(), &number, sizeof number);
    return payload;
}

// The process that the server runs as: the child of unshare, when run under it.
pid_t server_pid(const ServerProcess &process, bool first_process)
{
    if (!first_process) {
        return process.pid();
    }
    const std::string children = "/proc/" + std::to_string(process.pid()) + "/task/" +
                                 std::to_string(process.pid()) + "/children";
    pid_t child = -1;
    eventually([&] {
        std::ifstream list(children);
        return static_cast<bool>(list >> child);
    });
    return child;
}

// The report lines of the log that the line after them answers with a sent
// line, and whether every line of the log is whole and well formed.
struct LoggedEchoes {
    std::set<std::string> reports;
    std::string first_bad_line;
    std::string unterminated;
};

LoggedEchoes logged_echoes(const std::string &log)
{
    const LogLines lines = split_lines(log);
    LoggedEchoes logged;
    logged.unterminated = lines.unterminated;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        const std::string &line = lines.lines[i];
        if (!well_formed(line) && logged.first_bad_line.empty()) {
            logged.first_bad_line = line;
        }
        if (line.rfind("Received from ", 0) == 0 && i + 1 < lines.lines.size() &&
            lines.lines[i + 1].rfind("Response sent with ", 0) == 0) {
            logged.reports.insert(line + "\n");
        }
    }
    return logged;
}

class StopUnderFlood : public testing::TestWithParam<StopCase> {};

TEST_P(StopUnderFlood, LogsEveryEchoWholeAndEndsAsTheSignalDoes)
{
    const StopCase &c = GetParam();
    if (c.first_process && !is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("a PID namespace of the test's own needs root");
    }
    std::vector<std::string> run_under;
    if (c.first_process) {
        run_under = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
    }
    ServerProcess server({.arguments = {"0"}, .output = c.output, .run_under = run_under});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const pid_t target = server_pid(server, c.first_process);
    ASSERT_GT(target, 0);

    // The sender outpaces the server, so that it is never idle, and so never
    // writes its log out, when the signal comes: the log is held then.
    const UdpClient client;
    std::atomic<bool> flood_over{false};
    std::thread sender([&] {
        for (std::uint32_t number = 0; number < datagrams_at_most && !flood_over; ++number) {
            client.send(*port, numbered(number));
        }
    });
    std::vector<Bytes> echoes;
    bool stop_sent = false;
    const auto end = std::chrono::steady_clock::now() + flood_deadline;
    while (std::chrono::steady_clock::now() < end) {
        auto echo = client.receive(stop_sent ? last_echo_wait : read_deadline);
        if (!echo) {
            break; // the server has gone
        }
        echoes.push_back(std::move(*echo));
        if (echoes.size() % echoes_per_collect == 0) {
            server.collect();
        }
        if (!stop_sent && echoes.size() >= echoes_before_stop) {
            stop_sent = kill(target, c.signal) == 0;
        }
    }
    flood_over = true;
    sender.join();
    ASSERT_TRUE(stop_sent) << "only " << echoes.size() << " echoes came back before the flood's deadline";

    const auto status = server.wait_for_exit();
    ASSERT_TRUE(status) << "the server did not end after the signal";
    if (c.first_process) {
        EXPECT_EQ(*status, signalled_status_base + c.signal);
    } else {
        EXPECT_EQ(server.ending_signal(), c.signal) << "exit status " << *status;
    }
    EXPECT_EQ(server.err(), "");

    const LoggedEchoes logged = logged_echoes(server.out());
    EXPECT_EQ(logged.unterminated, "") << "the log's last line is cut";
    EXPECT_EQ(logged.first_bad_line, "");
    int missing = 0;
    for (const Bytes &echo : echoes) {
        missing += logged.reports.count(report_line(client.port(), echo)) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "of " << echoes.size() << " echoes, " << missing << " have no report and sent line";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopUnderFlood,
    testing::Values(StopCase{"TermWithTheLogInAFile", Output::file, SIGTERM, false},
                    StopCase{"TermWithTheLogInAPipe", Output::pipe, SIGTERM, false},
                    StopCase{"InterruptWithTheLogInAPipe", Output::pipe, SIGINT, false},
                    StopCase{"HangUpWithTheLogInAFile", Output::file, SIGHUP, false},
                    StopCase{"TermAsTheFirstProcessOfAPidNamespace", Output::pipe, SIGTERM, true},
                    StopCase{"TermAsTheFirstProcessWithTheLogInAFile", Output::file, SIGTERM, true}),
    [](const testing::TestParamInfo<StopCase> &param) { return param.param.name; });

constexpr int held_burst = 200;      // well within a default receive buffer
constexpr int stop_at_send = 150;    // in the middle of the burst, the log held since its start

class StopWithTheLogHeld : public testing::TestWithParam<StopCase> {};

// The server stops itself in the middle of a burst, at a send: the lines of
// every datagram answered so far are held, as the server has not been idle
// since the burst began. The stop signal then comes as it is continued. The
// datagram in hand is answered, every line is written out, and the rest of
// the burst is left unanswered.
TEST_P(StopWithTheLogHeld, WritesOutEveryLineOfTheDatagramsAnswered)
{
    const StopCase &c = GetParam();
    ServerProcess server({.arguments = {"0"}, .fault = "sendmsg:" + std::to_string(stop_at_send) + ":stop",
                          .output = c.output});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const UdpClient client;
    std::string expected;
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        for (std::uint32_t number = 0; number < held_burst; ++number) {
            client.send(*port, numbered(number));
            if (number < stop_at_send) {
                expected += echo_log(client.port(), numbered(number));
            }
        }
    })) << "the server did not stop itself at its send";
    ASSERT_EQ(kill(server.pid(), c.signal), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(server.ending_signal(), c.signal);
    const std::size_t log_start = startup_lines(0, *port).size();
    EXPECT_EQ(server.out().substr(std::min(log_start, server.out().size())), expected);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWithTheLogHeld,
                         testing::Values(StopCase{"TermWithTheLogInAFile", Output::file, SIGTERM, false},
                                         StopCase{"TermWithTheLogInAPipe", Output::pipe, SIGTERM, false},
                                         StopCase{"InterruptWithTheLogInAPipe", Output::pipe, SIGINT, false},
                                         StopCase{"HangUpWithTheLogInAFile", Output::file, SIGHUP, false}),
                         [](const testing::TestParamInfo<StopCase> &param) { return param.param.name; });

struct SignalPair {
    const char *name;
    int first; // the lower number: the system hands pending signals over lowest first
    int second;
};

void PrintTo(const SignalPair &c, std::ostream *os) { *os << c.name; }

class TwoStopSignals : public testing::TestWithParam<SignalPair> {};

// Two different stop signals, both waiting as the stopped server is
// continued, so that the second comes before the server has ended by the
// first: it ends by the first, as if the second had not come.
TEST_P(TwoStopSignals, EndTheServerAsTheFirstAlone)
{
    const SignalPair &c = GetParam();
    ServerProcess server({.arguments = {"0"}});
    ASSERT_TRUE(server.wait_until_serving()) << server.out() << server.err();
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(server.wait_until_stopped());
    ASSERT_EQ(kill(server.pid(), c.first), 0);
    ASSERT_EQ(kill(server.pid(), c.second), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(server.wait_for_exit()) << "the server did not end after the signals";
    EXPECT_EQ(server.ending_signal(), c.first);
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Stops, TwoStopSignals,
                         testing::Values(SignalPair{"HangUpThenInterrupt", SIGHUP, SIGINT},
                                         SignalPair{"HangUpThenTerm", SIGHUP, SIGTERM},
                                         SignalPair{"InterruptThenTerm", SIGINT, SIGTERM}),
                         [](const testing::TestParamInfo<SignalPair> &param) { return param.param.name; });

// A stop signal that the server was started with ignored, as nohup leaves
// SIGHUP, stays ignored: the server goes on answering.
TEST(IgnoredStopSignal, StaysIgnored)
{
    ServerProcess server({.arguments = {"0"}, .run_under = {"/usr/bin/nohup"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    const UdpClient client;
    const Bytes payload{'s', 't', 'a', 'y'};
    client.send(*port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    EXPECT_TRUE(server.running());
}

} // namespace
} // namespace udp_echo_test
