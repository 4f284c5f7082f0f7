// The end of the service with several workers, and a log file's reopen that
// must never hold the server: a stop that comes right after a reopen, a
// worker that cannot start, a failed wait, a wake-up that cannot be made,
// and a log file that cannot be opened at once.
#include "behaviour_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace udp_echo_test {

using Clock = std::chrono::steady_clock;

namespace {

// A server that has not ended by the read deadline once asked has lost the
// request: long enough for a loaded machine, so that only a lost stop waits
// this long.
constexpr auto prompt_end = read_deadline;

// A reopen and a stop a few microseconds apart, with four workers: the
// reopen must never take the wake-up that the stop gave every worker. The
// fault showed in a few runs of a hundred, so this tries many, each bounded.
TEST(StopAfterReopen, EndsEveryRunWithTheSignalsStatusAndItsLogWrittenOut)
{
    constexpr int runs_at_most = 300;
    constexpr auto all_runs = 40s;
    const Bytes payload{'r', 'o', 't'};
    const auto end = Clock::now() + all_runs;
    int runs = 0;
    int lost = 0;
    for (; runs < runs_at_most && Clock::now() < end; ++runs) {
        const ScratchDirectory scratch;
        const std::string path = scratch.file("echo.log");
        ServerProcess server({.arguments = {"--workers", "4", "--log", path, "0", "127.0.0.1"}});
        const auto port = port_in_log_file(path, "127.0.0.1");
        ASSERT_TRUE(port) << server.err();
        const UdpClient client;
        client.send(*port, payload);
        ASSERT_EQ(client.receive(read_deadline), payload);
        ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        const auto status = server.wait_for_exit(prompt_end);
        if (!status) {
            ++lost;
            continue; // the destructor ends it
        }
        EXPECT_EQ(server.ending_signal(), SIGTERM) << "run " << runs;
        EXPECT_EQ(server.err(), "") << "run " << runs;
        // Written out before the end, in the file it was written to or
        // the one opened again by the same name.
        EXPECT_NE(read_file(path).find(echo_log(client.port(), payload)), std::string::npos) << "run " << runs;
    }
    EXPECT_EQ(lost, 0) << "of " << runs << " runs, these were still running " << prompt_end.count()
                       << " ms after the stop";
    EXPECT_GT(runs, 50);
}

// Every worker holds the lines of the datagrams it has answered since it was
// last idle when the stop comes: the server stops itself at a send in the
// middle of bursts from many senders, and is sent the stop as it goes on.
// Every echo that came back has its lines in the log, whichever worker
// answered it.
TEST(StopWithWorkersHoldingLines, WritesOutEveryWorkersLines)
{
    constexpr int senders = 8;
    constexpr int burst = 20;
    constexpr int stop_at_send = 60;
    ServerProcess server({.arguments = {"--workers", "4", "0", "127.0.0.1"},
                          .fault = "sendmsg:" + std::to_string(stop_at_send) + ":stop",
                          .output = Output::file});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    std::vector<std::unique_ptr<UdpClient>> clients;
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        for (int sender = 0; sender < senders; ++sender) {
            clients.push_back(std::make_unique<UdpClient>());
            for (int number = 0; number < burst; ++number) {
                clients.back()->send(*port,
                                     Bytes{static_cast<unsigned char>(sender), static_cast<unsigned char>(number)});
            }
        }
    })) << "the server did not stop itself at its send";
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    ASSERT_TRUE(server.wait_for_exit(prompt_end)) << "still running after the stop";
    EXPECT_EQ(server.ending_signal(), SIGTERM);

    int echoes = 0;
    int missing = 0;
    for (const auto &client : clients) {
        while (const auto echo = client->receive(50ms)) {
            ++echoes;
            missing += server.out().find(echo_log(client->port(), *echo)) == std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GE(echoes, stop_at_send - 1);
    EXPECT_EQ(missing, 0) << "of " << echoes << " echoes, " << missing << " have no lines in the log";
}

// A failure that ends the service ends every worker, promptly, with status
// 1 and its one report, whichever worker meets it.
struct EndingFault {
    const char *name;
    std::string workers;
    std::string fault;
    std::string err;
};

void PrintTo(const EndingFault &c, std::ostream *os) { *os << c.name; }

class ServiceEndingFault : public testing::TestWithParam<EndingFault> {};

TEST_P(ServiceEndingFault, EndsEveryWorkerPromptlyWithStatusOne)
{
    const EndingFault &c = GetParam();
    ServerProcess server({.arguments = {"--workers", c.workers, "0", "127.0.0.1"}, .fault = c.fault});
    EXPECT_EQ(server.wait_for_exit(prompt_end), 1) << "still running";
    EXPECT_EQ(server.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceEndingFault,
    testing::Values(EndingFault{"FirstThreadThatCannotStart", "2", "pthread_create:1:11",
                                failure_line("Can't start worker", EAGAIN)},
                    EndingFault{"LastThreadThatCannotStart", "4", "pthread_create:3:11",
                                failure_line("Can't start worker", EAGAIN)},
                    EndingFault{"FailedWaitOfTwo", "2", "poll/no-limit:1:22", failure_line("Select error", EINVAL)},
                    EndingFault{"FailedWaitOfFour", "4", "poll/no-limit:3:22", failure_line("Select error", EINVAL)}),
    [](const testing::TestParamInfo<EndingFault> &param) { return param.param.name; });

// Without the wake-up that a stop gives every worker, a stop signal keeps its
// default, which never waits: a worker asleep in its wait would otherwise
// sleep on.
TEST(StopWithoutAWakeUp, StillEndsEveryWorkerAtOnce)
{
    ServerProcess server({.arguments = {"--workers", "3", "0", "127.0.0.1"}, .fault = "eventfd:1:24"});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    ASSERT_TRUE(wait_until_waiting(server.pid()));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.wait_for_exit(prompt_end)) << "still running after the stop";
    EXPECT_EQ(server.ending_signal(), SIGTERM);
}

// A FIFO whose reader has gone: its reopen cannot be opened at once. It is
// reported, the echoes go on, and a stop ends the server at once.
class ReopenOfAFifo : public testing::TestWithParam<int> {};

TEST_P(ReopenOfAFifo, WithoutAReaderFailsAtOnceAndHoldsNothing)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("log.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << std::strerror(errno);
    // The server's writes to a FIFO with no reader then fail as writes,
    // as a service started by systemd sees them.
    ServerProcess server({.arguments = {"--workers", std::to_string(GetParam()), "--log", path, "0", "127.0.0.1"},
                          .sigpipe_ignored = true});
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        char chunk[4096];
        for (ssize_t got; (got = read(reader.get(), chunk, sizeof chunk)) > 0;) {
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        return seen.find("Listener local address is 127.0.0.1:") != std::string::npos &&
               seen.back() == '\n';
    })) << seen;
    const std::string marker = "Listener local address is 127.0.0.1:";
    const auto port = static_cast<std::uint16_t>(std::stoul(seen.substr(seen.find(marker) + marker.size())));
    reader.reset();

    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const UdpClient client;
    const Bytes payload{'f', 'i', 'f', 'o'};
    for (int i = 0; i < 3; ++i) {
        client.send(port, payload);
        EXPECT_EQ(client.receive(read_deadline), payload) << "echo " << i << " after the reopen";
    }
    ASSERT_TRUE(server.read_until([](const std::string &, const std::string &err) {
        return err.find("Can't reopen log file") != std::string::npos;
    }));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit(prompt_end)) << "still running after the stop";
    EXPECT_EQ(server.ending_signal(), SIGTERM);
    const std::string reopen_failure = "Can't reopen log file " + path + ": " + std::strerror(ENXIO) + "\n";
    const std::string &err = server.err();
    EXPECT_NE(err.find(reopen_failure), std::string::npos) << err;
    EXPECT_EQ(err.find(reopen_failure), err.rfind(reopen_failure)) << "reported more than once: " << err;
}

INSTANTIATE_TEST_SUITE_P(Workers, ReopenOfAFifo, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int> &param) { return std::to_string(param.param); });

// At the start, a FIFO without a reader is refused as any file that cannot
// be opened, rather than holding the start until a reader comes.
TEST(LogFifoWithoutAReader, IsRefusedAtTheStart)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("log.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    ServerProcess server({.arguments = {"--log", path, "0"}});
    EXPECT_EQ(server.wait_for_exit(prompt_end), 1);
    EXPECT_EQ(server.out(), "");
    EXPECT_EQ(server.err(), "Can't open log file " + path + ": " + std::strerror(ENXIO) + "\n");
}

// A file-size limit cuts the log part-way through a line; then the file is
// renamed and reopened. The line end owed to the cut line belongs to the old
// file: the new one starts with the count of the lines lost, whole.
TEST(ReopenInAnOutage, StartsTheNewFileWithTheNoticeAlone)
{
    constexpr rlim_t size_limit = 1000;
    constexpr int datagrams_before = 6;
    constexpr std::size_t payload_size = 100;
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    const std::string rotated = scratch.file("echo.log.1");
    ServerProcess server({.arguments = {"--log", path, "0", "127.0.0.1"}, .file_size_limit = size_limit});
    const auto port = port_in_log_file(path, "127.0.0.1");
    ASSERT_TRUE(port) << server.err();
    const UdpClient client;
    const Bytes payload(payload_size, 0x42);
    for (int i = 0; i < datagrams_before; ++i) {
        client.send(*port, payload);
        ASSERT_EQ(client.receive(read_deadline), payload);
    }
    ASSERT_TRUE(server.read_until([](const std::string &, const std::string &err) { return !err.empty(); }));
    ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    const Bytes last{'n', 'e', 'w'};
    // The reopen comes before the next datagram in the same worker's loop,
    // unless the signal comes after it: the new file appears either way.
    ASSERT_TRUE(eventually([&] { return access(path.c_str(), F_OK) == 0; }));
    client.send(*port, last);
    ASSERT_EQ(client.receive(read_deadline), last);

    const std::string old_log = read_file(rotated);
    ASSERT_EQ(old_log.size(), size_limit);
    // The start-up lines and two per datagram, less the whole ones in the
    // old file: the cut line counts among the lost.
    const std::size_t written = 3 + 2 * datagrams_before;
    const auto whole = static_cast<std::size_t>(std::count(old_log.begin(), old_log.end(), '\n'));
    const std::string expected =
        "Log lines dropped: " + std::to_string(written - whole) + "\n" + echo_log(client.port(), last);
    EXPECT_TRUE(eventually([&] { return read_file(path) == expected; })) << read_file(path);
}

// An outage in the old file, the file renamed and reopened, and the new one
// failing too (a link to /dev/full, like the old): a failure of the new file
// is an outage of its own, reported again.
TEST(ReopenInAnOutage, ReportsAFailureOfTheNewFileAgain)
{
    constexpr int attempts = 20;
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0) << std::strerror(errno);
    ServerProcess server({.arguments = {"--log", path, "0"}});
    const auto port = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(port) << server.err();
    const std::string report = failure_line("Log write error", ENOSPC);
    ASSERT_TRUE(server.read_until([&](const std::string &, const std::string &err) { return err == report; }))
        << server.err();

    ASSERT_EQ(std::rename(path.c_str(), scratch.file("echo.log.1").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    // The reopen comes before the next datagram, or after it if the signal
    // comes late: the datagrams go on until one has been logged to the new
    // file, bounded in number.
    const UdpClient client;
    const Bytes payload{'f', 'u', 'l', 'l'};
    for (int i = 0; i < attempts && server.err().size() < 2 * report.size(); ++i) {
        client.send(*port, payload);
        ASSERT_EQ(client.receive(read_deadline), payload);
        server.read_until([&](const std::string &, const std::string &err) { return err.size() >= 2 * report.size(); },
                          std::chrono::milliseconds(100));
    }
    EXPECT_EQ(server.err(), report + report);
    EXPECT_TRUE(server.running());
}

// A file-size limit that the log reaches after the report line of the last
// datagram: its sent line is lost, and so is the notice that would tell of
// it. At the end, the count goes to standard error instead, even for one
// line.
TEST(LogEnd, TellsOneLostLineOnStandardError)
{
    const ScratchDirectory scratch;
    const std::string path = scratch.file("echo.log");
    ServerProcess server({.arguments = {"--log", path, "0", "127.0.0.1"}});
    const auto port = port_in_log_file(path, "127.0.0.1");
    ASSERT_TRUE(port) << server.err();
    ASSERT_TRUE(wait_until_waiting(server.pid()));
    const std::string start = read_file(path);
    const UdpClient client;
    const Bytes payload{'l', 'a', 's', 't'};
    const std::string report = report_line(client.port(), payload);
    const rlimit limit{start.size() + report.size(), start.size() + report.size()};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    client.send(*port, payload);
    ASSERT_EQ(client.receive(read_deadline), payload);
    const std::string failure = failure_line("Log write error", EFBIG);
    ASSERT_TRUE(server.read_until([&](const std::string &, const std::string &err) { return err == failure; }))
        << server.err();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit());
    EXPECT_EQ(read_file(path), start + report);
    EXPECT_EQ(server.err(), failure + "Log lines dropped: 1\n");
}

} // namespace
} // namespace udp_echo_test
