// The request loop's failures, made by failing one platform call of the real
// binary. Each report is on standard error alone and the log holds nothing of
// it; one test with both streams in one log checks their order.
#include "behaviour_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace udp_echo_test {
namespace {

std::string fault_of(const char *call, int nth, int error)
{
    return std::string(call) + ":" + std::to_string(nth) + ":" + std::to_string(error);
}

const Bytes first{'f', 'i', 'r', 's', 't'};
const Bytes second{'n', 'e', 'x', 't'};

struct SurvivedFault {
    const char *name;
    const char *call; // its first call fails
    int error;
    const char *message;
    bool first_answered; // whether the datagram it struck is still answered
};

void PrintTo(const SurvivedFault &c, std::ostream *os) { *os << c.name; }

class SurvivedLoopFault : public testing::WithParamInterface<SurvivedFault>, public Serving {
  protected:
    void SetUp() override { start({.fault = fault_of(GetParam().call, 1, GetParam().error)}); }
};

// Two datagrams are queued together. A failed receive takes nothing from the
// socket, so its datagram is served on the next pass; a datagram whose send
// failed is reported but not answered, and gets no sent-count line. Either
// way the next one is answered.
TEST_P(SurvivedLoopFault, IsReportedOnStandardErrorAloneAndServiceGoesOn)
{
    const SurvivedFault &c = GetParam();
    const UdpClient client;
    client.send(port(), first);
    client.send(port(), second);
    if (c.first_answered) {
        EXPECT_EQ(client.receive(read_deadline), first);
    }
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(client.receive(100ms), std::nullopt);
    const std::string first_log = c.first_answered ? echo_log(client.port(), first) : report_line(client.port(), first);
    EXPECT_EQ(log_through(sent_line(second.size())), first_log + echo_log(client.port(), second));
    const std::string expected_err = failure_line(c.message, c.error);
    server().read_until([&](const std::string &, const std::string &err) { return err == expected_err; });
    EXPECT_EQ(server().err(), expected_err);
    EXPECT_TRUE(server().running());
}

INSTANTIATE_TEST_SUITE_P(Cases, SurvivedLoopFault,
                         testing::Values(SurvivedFault{"Receive", "recvmsg", ENOBUFS, "Request read error", true},
                                         SurvivedFault{"Send", "sendmsg", EPERM, "Can't send response", false}),
                         [](const testing::TestParamInfo<SurvivedFault> &param) { return param.param.name; });

struct Interruption {
    const char *name;
    const char *call; // its first call is interrupted by a signal
};

void PrintTo(const Interruption &c, std::ostream *os) { *os << c.name; }

class InterruptedCall : public testing::WithParamInterface<Interruption>, public Serving {
  protected:
    void SetUp() override { start({.fault = fault_of(GetParam().call, 1, EINTR)}); }
};

// A signal that cuts a call short is no failure, wherever it strikes: the
// call is made again, nothing is reported, no line is lost and both
// datagrams are answered.
TEST_P(InterruptedCall, IsNoFailureAndLosesNothing)
{
    const UdpClient client;
    client.send(port(), first);
    EXPECT_EQ(client.receive(read_deadline), first);
    client.send(port(), second);
    EXPECT_EQ(client.receive(read_deadline), second);
    EXPECT_EQ(log_through(sent_line(second.size())), echo_log(client.port(), first) + echo_log(client.port(), second));
    EXPECT_TRUE(server().running());
    EXPECT_EQ(server().err(), "");
}

// The wait and the log's write: the first of each comes after the start-up
// lines, before any datagram.
INSTANTIATE_TEST_SUITE_P(Calls, InterruptedCall,
                         testing::Values(Interruption{"Wait", "poll/no-limit"}, Interruption{"Receive", "recvmsg"},
                                         Interruption{"Send", "sendmsg"}, Interruption{"LogWrite", "write/log"}),
                         [](const testing::TestParamInfo<Interruption> &param) { return param.param.name; });

struct SharedLog {
    const char *name;
    Output output;
    // Full datagrams answered before the one whose send fails, queued with
    // it before the log is read: their lines, held, fill a small pipe, whose
    // writes then wait, as the log is written out before the failure is
    // reported.
    int answered_first = 0;
};

void PrintTo(const SharedLog &c, std::ostream *os) { *os << c.name; }

class BothStreamsInOneLog : public testing::WithParamInterface<SharedLog>, public Serving {
  protected:
    void SetUp() override
    {
        start({.merge_streams = true,
               .fault = fault_of("sendmsg", GetParam().answered_first + 1, EPERM),
               .output = GetParam().output});
    }
};

constexpr auto late_read = 200ms;

// Where both streams reach one place, the report of the failed send comes
// between the datagram's report line and the next datagram's lines, and
// names the send's own error whatever the writes of the log met before it.
TEST_P(BothStreamsInOneLog, AFailedSendReadsInOrder)
{
    const SharedLog &c = GetParam();
    const UdpClient client;
    std::string expected;
    const auto send_all = [&] {
        for (int i = 0; i < c.answered_first; ++i) {
            const Bytes full(request_limit, static_cast<unsigned char>(i));
            client.send(port(), full);
            expected += echo_log(client.port(), full);
        }
        client.send(port(), first);
        client.send(port(), second);
    };
    if (c.answered_first > 0) {
        // Queued together, so that the server holds all their lines when
        // the send fails.
        ASSERT_TRUE(queue_while_stopped(server(), send_all));
        std::this_thread::sleep_for(late_read);
    } else {
        send_all();
    }
    expected += report_line(client.port(), first) + failure_line("Can't send response", EPERM) +
                echo_log(client.port(), second);
    EXPECT_EQ(log_through(sent_line(second.size())), expected);
    for (int i = 0; i < c.answered_first; ++i) {
        EXPECT_EQ(client.receive(read_deadline), Bytes(request_limit, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(client.receive(read_deadline), second);
}

INSTANTIATE_TEST_SUITE_P(Places, BothStreamsInOneLog,
                         testing::Values(SharedLog{"Pipe", Output::pipe}, SharedLog{"File", Output::file},
                                         SharedLog{"NonBlockingPipeReadLate", Output::small_nonblocking_pipe, 3}),
                         [](const testing::TestParamInfo<SharedLog> &param) { return param.param.name; });

struct MergedTraffic {
    const char *name;
    bool burst;    // all queued while the server is stopped; otherwise in paced pairs
    int datagrams; // every one of whose replies fails
};

void PrintTo(const MergedTraffic &c, std::ostream *os) { *os << c.name; }

class TwoPipesMergedByArrival : public testing::TestWithParam<MergedTraffic> {};

constexpr auto pair_interval = 3ms;

// Standard output and standard error on two pipes, read by one reader that
// merges their lines as they come, as a container runtime does: each
// failure report comes after the report line of its own datagram, whether
// the datagrams come in a burst or amid a paced flow.
TEST_P(TwoPipesMergedByArrival, EachFailureReportFollowsItsDatagramsReport)
{
    const MergedTraffic &c = GetParam();
    ServerProcess server({.arguments = {"0"}, .fault = "sendmsg:*:" + std::to_string(EPERM)});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const UdpClient client;
    std::vector<std::string> reports;
    const auto send_all = [&] {
        for (int i = 0; i < c.datagrams; ++i) {
            const Bytes payload{'d', static_cast<unsigned char>(i / 256), static_cast<unsigned char>(i % 256)};
            client.send(*port, payload);
            reports.push_back(report_line(client.port(), payload));
            if (!c.burst && i % 2 == 1) {
                server.read_until([](const std::string &, const std::string &) { return false; }, pair_interval);
            }
        }
    };
    if (c.burst) {
        ASSERT_TRUE(queue_while_stopped(server, send_all));
    } else {
        send_all();
    }
    const std::string report = failure_line("Can't send response", EPERM);
    const std::string all_failures = [&] {
        std::string text;
        for (int i = 0; i < c.datagrams; ++i) {
            text += report;
        }
        return text;
    }();
    server.read_until([&](const std::string &out, const std::string &err) {
        return err == all_failures && out.find(reports.back()) != std::string::npos;
    });
    ASSERT_EQ(server.err(), all_failures);
    const std::string &merged = server.arrivals();
    std::size_t failure_at = 0;
    for (int i = 0; i < c.datagrams; ++i) {
        failure_at = merged.find(report, failure_at);
        ASSERT_NE(failure_at, std::string::npos);
        const std::size_t report_at = merged.find(reports[static_cast<std::size_t>(i)]);
        ASSERT_NE(report_at, std::string::npos);
        EXPECT_LT(report_at, failure_at) << "the failure report of datagram " << i << " overtook its report line";
        failure_at += report.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Traffic, TwoPipesMergedByArrival,
                         testing::Values(MergedTraffic{"Burst", true, 100}, MergedTraffic{"PacedPairs", false, 200}),
                         [](const testing::TestParamInfo<MergedTraffic> &param) { return param.param.name; });

constexpr int failing_burst = 100; // about 35 KB of log, well within a default receive buffer

// An empty file of the test's own, open for writing, with no name left.
int unnamed_file()
{
    char path[] = "/tmp/udp-echo-stream.XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) {
        unlink(path);
    }
    return fd;
}

std::string contents_of(int fd)
{
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, at);
        if (got <= 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

// Where the streams go to two regular files, which no reader merges, a
// failure report needs no flush of the log before it: a burst of replies
// that all fail is logged in a few large writes, not one per datagram, and
// reported once per datagram. The files are in one folder, on one file
// system: the same device does not make them the same place.
TEST(SeparateStreams, ABurstOfFailedSendsIsLoggedInFewWrites)
{
    const int err_file = unnamed_file();
    ASSERT_GE(err_file, 0) << std::strerror(errno);
    ServerProcess server({.arguments = {"0"},
                          .fault = "sendmsg:*:" + std::to_string(EPERM),
                          .record_log_writes = true,
                          .output = Output::file,
                          .error_descriptor = err_file});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const std::size_t log_at_start = server.out().size();
    const std::size_t writes_at_start = server.log_writes_through(log_at_start).size();

    const UdpClient client;
    std::string expected_log;
    std::string expected_err;
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        for (int i = 0; i < failing_burst; ++i) {
            const Bytes payload(100, static_cast<unsigned char>(i));
            client.send(*port, payload);
            expected_log += report_line(client.port(), payload);
            expected_err += failure_line("Can't send response", EPERM);
        }
    }));
    server.read_until([&](const std::string &out, const std::string &) {
        return out.size() >= log_at_start + expected_log.size() && contents_of(err_file).size() >= expected_err.size();
    });
    EXPECT_EQ(server.out().substr(log_at_start), expected_log);
    EXPECT_EQ(contents_of(err_file), expected_err);
    close(err_file);
    const std::size_t writes = server.log_writes_through(server.out().size()).size() - writes_at_start;
    EXPECT_GE(writes, 1U);
    EXPECT_LE(writes, 2U) << "the log of " << failing_burst << " failed sends is written piece by piece";
}

struct WaitFault {
    const char *name;
    int nth; // which wait with no time limit fails
    int error;
    bool datagram; // whether one datagram is served first
};

void PrintTo(const WaitFault &c, std::ostream *os) { *os << c.name; }

class FailedWait : public testing::WithParamInterface<WaitFault>, public Serving {
  protected:
    void SetUp() override { start({.fault = fault_of("poll/no-limit", GetParam().nth, GetParam().error)}); }
};

TEST_P(FailedWait, IsReportedOnStandardErrorAloneAndEndsTheProgramWithStatusOne)
{
    const WaitFault &c = GetParam();
    const UdpClient client;
    const Bytes payload{9};
    std::string expected_log;
    if (c.datagram) {
        client.send(port(), payload);
        EXPECT_EQ(client.receive(read_deadline), payload);
        expected_log = echo_log(client.port(), payload);
    }
    EXPECT_EQ(server().wait_for_exit(), 1);
    EXPECT_EQ(log(), expected_log);
    EXPECT_EQ(server().err(), failure_line("Select error", c.error));
}

// The server blocks only when nothing is queued: first right after its
// start, and again once a datagram has been served.
INSTANTIATE_TEST_SUITE_P(Cases, FailedWait,
                         testing::Values(WaitFault{"FirstWait", 1, EFAULT, false},
                                         WaitFault{"WaitAfterADatagram", 2, ENOMEM, true}),
                         [](const testing::TestParamInfo<WaitFault> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
