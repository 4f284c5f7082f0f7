// When the log is written: on a terminal each line as soon as it is complete,
// and in a file in large blocks that each end at a line end.
#include "behaviour_support.h"
#include "stop_points.h"

#include "log_writer.h"
#include "report_format.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace udp_echo_test {
namespace {

class OnATerminal : public testing::TestWithParam<StopPoint> {};

// The server stops itself at a point where a buffered log would still hold
// the lines written so far. On a terminal they are there all the same.
TEST_P(OnATerminal, EveryLineIsWrittenAsSoonAsItIsComplete)
{
    const StopPoint &c = GetParam();
    ServerProcess server(
        {.arguments = {"0"}, .fault = std::string(c.call) + ":1:stop", .output = Output::terminal});
    const UdpClient client;
    const Bytes payload{'t', 't', 'y'};
    std::optional<std::uint16_t> port;
    if (c.datagram) {
        port = server.wait_until_serving();
        ASSERT_TRUE(port) << server.out();
        client.send(*port, payload);
    }
    ASSERT_TRUE(server.wait_until_stopped()) << "the server did not stop at its first " << c.call;
    std::string expected = "Configured to 0 port\n";
    if (c.listening) {
        port = server.wait_until_serving();
        ASSERT_TRUE(port) << "start-up lines not seen while the server is stopped: " << server.out();
        expected = startup_lines(0, *port);
    }
    if (c.datagram) {
        expected += report_line(client.port(), payload);
    }
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= expected.size(); });
    EXPECT_EQ(server.out(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnATerminal, stop_points, stop_point_name);

// A burst queued while the server is stopped is served without the server
// going idle between its datagrams, so its log is written only when the
// buffer fills and when the server is idle again.
TEST(InAFile, ABurstIsWrittenInFewLargeBlocksEachEndingAtALineEnd)
{
    constexpr std::size_t burst = 40; // about 125 KiB of log, within a default receive buffer
    constexpr std::size_t large_block = 32 * 1024;
    ServerProcess server({.arguments = {"0"}, .record_log_writes = true, .output = Output::file});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const std::size_t log_at_start = server.out().size();
    const std::size_t writes_at_start = server.log_writes_through(log_at_start).size();

    const UdpClient client;
    std::string expected;
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        for (std::size_t i = 0; i < burst; ++i) {
            const Bytes payload(request_limit, static_cast<unsigned char>(i));
            client.send(*port, payload);
            expected += echo_log(client.port(), payload);
        }
    }));
    for (std::size_t i = 0; i < burst; ++i) {
        ASSERT_EQ(client.receive(read_deadline), Bytes(request_limit, static_cast<unsigned char>(i)));
    }

    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_at_start + expected.size(); });
    std::vector<LogWrite> writes = server.log_writes_through(log_at_start + expected.size());
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(writes_at_start));
    long written = 0;
    for (const LogWrite &w : writes) {
        written += w.result;
    }
    EXPECT_EQ(server.out().substr(log_at_start), expected);
    EXPECT_EQ(written, static_cast<long>(expected.size()));
    EXPECT_FALSE(writes.empty());
    EXPECT_LE(writes.size(), expected.size() / large_block + 1) << "the log is written in small pieces";
    for (const LogWrite &w : writes) {
        EXPECT_TRUE(w.ends_line) << "a write of " << w.size << " bytes ends part-way through a line";
        EXPECT_EQ(w.result, static_cast<long>(w.size));
    }
}

struct Streams {
    const char *name;
    bool log_in_file; // and standard error on a pipe; otherwise the other way round
};

void PrintTo(const Streams &c, std::ostream *os) { *os << c.name; }

// Forging a sender needs a raw socket.
using BesideAFileAndAPipe = InAPrivateNetwork<testing::TestWithParam<Streams>>;

// Only two regular files keep the streams apart: a file and a pipe may meet
// in one reader (a pipe's reader that follows the file too), so the log is
// written out before a failure report. The reply to a sender at port 0
// fails; the server stops itself as it takes the datagram after it, and by
// then the failed datagram's report is out, before the next idle.
TEST_P(BesideAFileAndAPipe, AFailureReportFindsTheLogWrittenOut)
{
    const Streams &c = GetParam();
    char err_path[] = "/tmp/udp-echo-err.XXXXXX";
    const Descriptor err_file(c.log_in_file ? -1 : mkostemp(err_path, O_CLOEXEC));
    if (!c.log_in_file) {
        ASSERT_GE(err_file.get(), 0) << std::strerror(errno);
        unlink(err_path);
    }
    ServerProcess server({.arguments = {"0"},
                          .fault = "recvmsg:2:stop",
                          .output = c.log_in_file ? Output::file : Output::pipe,
                          .error_descriptor = err_file.get()});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const std::string start = server.out();
    const Bytes failed{'z', 'e', 'r', 'o'};
    const UdpClient client;
    ASSERT_TRUE(queue_and_run_until_stopped(server, [&] {
        send_forged(0, *port, failed);
        client.send(*port, Bytes{'n', 'e', 'x', 't'});
    })) << "the server did not stop at its second datagram";

    const std::string report = "Can't send response: ";
    std::string err;
    eventually([&] {
        server.collect();
        err = c.log_in_file ? server.err() : read_file("/proc/self/fd/" + std::to_string(err_file.get()));
        return err.size() > report.size() && err.back() == '\n';
    });
    EXPECT_EQ(err.compare(0, report.size(), report), 0) << err;
    const std::string expected = start + report_line(0, failed);
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= expected.size(); }, 1s);
    EXPECT_EQ(server.out(), expected) << "the log was not written out before the failure report";
}

INSTANTIATE_TEST_SUITE_P(Streams, BesideAFileAndAPipe,
                         testing::Values(Streams{"LogOnAPipeErrorsInAFile", false},
                                         Streams{"LogInAFileErrorsOnAPipe", true}),
                         [](const testing::TestParamInfo<Streams> &param) { return param.param.name; });

// Payload sizes, at most request_limit each, whose logs (`log_of` a size)
// sum to `length` exactly: full ones, then up to two more.
std::optional<std::vector<std::size_t>> sizes_logging(std::size_t length,
                                                      const std::function<std::size_t(std::size_t)> &log_of)
{
    std::map<std::size_t, std::size_t> size_logging;
    for (std::size_t size = 0; size <= request_limit; ++size) {
        size_logging.emplace(log_of(size), size);
    }
    const std::size_t full_log = log_of(request_limit);
    for (std::size_t full = length / full_log + 1; full-- > 0;) {
        const std::size_t rest = length - full * full_log;
        for (std::size_t first = 0; first <= request_limit && log_of(first) <= rest; ++first) {
            const auto second = size_logging.find(rest - log_of(first));
            if (second != size_logging.end()) {
                std::vector<std::size_t> sizes(full, request_limit);
                sizes.push_back(first);
                sizes.push_back(second->second);
                return sizes;
            }
        }
    }
    return std::nullopt;
}

struct FullBuffer {
    const char *name;
    bool replies_fail_first; // every reply before the last datagram's fails
};

void PrintTo(const FullBuffer &c, std::ostream *os) { *os << c.name; }

// A sender's address of the test's own is added to lo.
using WithWorkersInAFile = InAPrivateNetwork<testing::TestWithParam<FullBuffer>>;

// A sender whose address is long enough that its report leaves less than a
// sent line's room of what the report's own room reserved.
const std::string long_sender = "2001:db8:1:2:3:4:5:6";

// With workers, each write of the log holds whole datagrams, so that no
// other worker's lines come between a datagram's two. A burst fills the
// buffer so that the last datagram's report takes the last of it, and its
// sent line finds no room after it: the write that makes the room ends
// before that report, which waits there for its sent line. Before it come
// answered datagrams, or datagrams whose replies fail, each whole with its
// one line. Standard error is a file of its own, so that no failure report
// makes the log write out.
TEST_P(WithWorkersInAFile, EachWriteEndsAtADatagramsEnd)
{
    const FullBuffer &c = GetParam();
    ASSERT_EQ(run_command({"ip", "-6", "address", "add", long_sender + "/128", "dev", "lo", "nodad"}), 0);
    const Udp6Client client(ipv6_address(long_sender));
    const std::string sender = "[" + long_sender + "]";
    const Bytes last(request_limit, 0x6c);
    const std::string last_report = report_line(sender, client.port(), last);
    ASSERT_LT(request_report_size - last_report.size(), sent_line_size) << "the last sent line would find room";
    const std::size_t before_last = log_buffer_size - request_report_size;
    const auto sizes = sizes_logging(before_last, [&](std::size_t size) {
        const std::string report = report_line(sender, client.port(), Bytes(size));
        return c.replies_fail_first ? report.size() : report.size() + sent_line(size).size();
    });
    ASSERT_TRUE(sizes) << "no burst logs " << before_last << " bytes";

    char err_path[] = "/tmp/udp-echo-err.XXXXXX";
    const Descriptor err_file(mkostemp(err_path, O_CLOEXEC));
    ASSERT_GE(err_file.get(), 0) << std::strerror(errno);
    unlink(err_path);
    const std::string failing = "sendmsg:1-" + std::to_string(sizes->size()) + ":" + std::to_string(EPERM);
    ServerProcess server({.arguments = {"--workers", "2", "0", "::"},
                          .fault = c.replies_fail_first ? std::optional<std::string>(failing) : std::nullopt,
                          .record_log_writes = true,
                          .output = Output::file,
                          .error_descriptor = err_file.get()});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.err();
    const std::size_t log_at_start = server.out().size();
    const std::size_t writes_at_start = server.log_writes_through(log_at_start).size();

    std::string expected;
    std::vector<Bytes> echoes;
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        for (std::size_t i = 0; i < sizes->size(); ++i) {
            const Bytes payload((*sizes)[i], static_cast<unsigned char>(i));
            client.send(in6addr_loopback, *port, payload);
            expected += report_line(sender, client.port(), payload);
            if (!c.replies_fail_first) {
                expected += sent_line(payload.size());
                echoes.push_back(payload);
            }
        }
        ASSERT_EQ(expected.size(), before_last);
        client.send(in6addr_loopback, *port, last);
        expected += last_report + sent_line(last.size());
        echoes.push_back(last);
    }));
    for (const Bytes &echo : echoes) {
        EXPECT_EQ(client.receive(read_deadline), echo);
    }

    server.read_until(
        [&](const std::string &out, const std::string &) { return out.size() >= log_at_start + expected.size(); });
    ASSERT_TRUE(server.out().substr(log_at_start) == expected) << "the log differs from what was sent";
    std::vector<LogWrite> writes = server.log_writes_through(log_at_start + expected.size());
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(writes_at_start));
    EXPECT_GE(writes.size(), 2U) << "the burst did not fill the buffer";
    std::size_t at = 0;
    for (const LogWrite &w : writes) {
        ASSERT_EQ(w.result, static_cast<long>(w.size));
        at += w.size;
        ASSERT_EQ(expected[at - 1], '\n') << "a write ends inside a line";
        const std::size_t line_start = at < 2 ? 0 : expected.rfind('\n', at - 2) + 1;
        const bool parted = expected.compare(line_start, std::strlen("Received from "), "Received from ") == 0 &&
                            expected.compare(at, std::strlen("Response sent with "), "Response sent with ") == 0;
        EXPECT_FALSE(parted) << "a write of " << w.size << " bytes parts a datagram's report from its sent line";
    }
}

INSTANTIATE_TEST_SUITE_P(Bursts, WithWorkersInAFile,
                         testing::Values(FullBuffer{"Answered", false}, FullBuffer{"AfterFailedReplies", true}),
                         [](const testing::TestParamInfo<FullBuffer> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
