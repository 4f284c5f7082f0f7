// A log that cannot be written is never lost in silence: the first failed
// write of an outage is reported once on standard error, the echo goes on,
// and once the log takes writes again a line says how many were lost, with
// every other line whole.
#include "behaviour_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string notice_text = "Log lines dropped: ";

bool is_notice(const std::string &line) { return line.rfind(notice_text, 0) == 0; }

// Checks a log against the lines the server would have written were nothing
// lost. Each line of the log is the next expected one, or a notice of lost
// lines that skips exactly that many, or a line cut short that the notice
// right after it counts among the lost. The whole of `expected` must be
// accounted for. An empty result means it holds; otherwise it says where it
// does not. `notices` counts the notices seen.
std::string gaps_follow(const std::string &log, const std::vector<std::string> &expected, int *notices)
{
    const LogLines split = split_lines(log);
    if (!split.unterminated.empty()) {
        return "the log ends part-way through a line: " + split.unterminated.substr(0, 80);
    }
    const std::vector<std::string> &lines = split.lines;
    std::size_t next = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string &line = lines[k];
        if (is_notice(line)) {
            const std::size_t count = std::stoul(line.substr(notice_text.size()));
            ++*notices;
            if (count == 0 || next + count > expected.size()) {
                return "line " + std::to_string(k) + ", \"" + line + "\", counts more lines than were written";
            }
            next += count;
            continue;
        }
        if (next < expected.size() && line == expected[next]) {
            ++next;
            continue;
        }
        const bool cut = next < expected.size() && line.size() < expected[next].size() &&
                         expected[next].compare(0, line.size(), line) == 0;
        if (cut && k + 1 < lines.size() && is_notice(lines[k + 1])) {
            continue;
        }
        return "line " + std::to_string(k) + " is \"" + line.substr(0, 80) + "\" where \"" +
               (next < expected.size() ? expected[next].substr(0, 80) : std::string("nothing")) + "\" was due";
    }
    if (next != expected.size()) {
        return "the log accounts for " + std::to_string(next) + " of " + std::to_string(expected.size()) + " lines";
    }
    return "";
}

// Where the log goes, made unwritable before the server starts, and made
// writable again where the cause allows it.
class LogDestination {
  public:
    virtual ~LogDestination() = default;
    // Empty when it could be made; otherwise why not.
    virtual std::string failure() const { return ""; }
    virtual int descriptor() const = 0;
    virtual bool recovers() const { return false; }
    virtual void recover() {}
    // What has reached the log so far.
    virtual std::string text() { return ""; }
};

class FullDevice : public LogDestination {
  public:
    FullDevice() : fd_(open("/dev/full", O_WRONLY | O_CLOEXEC)) {}
    int descriptor() const override { return fd_.get(); }

  private:
    Descriptor fd_;
};

// A pipe whose reading end is closed before the server starts.
class ReaderGone : public LogDestination {
  public:
    ReaderGone()
    {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) == 0) {
            close(fds[0]);
            write_end_.reset(fds[1]);
        }
    }
    int descriptor() const override { return write_end_.get(); }

  private:
    Descriptor write_end_;
};

// A file on a tmpfs of the test's own, filled but for a little room, so that
// a write is cut part-way; freed again by removing the filler.
class FullFileSystem : public LogDestination {
  public:
    static constexpr std::size_t left_free = 20 * 1000;

    FullFileSystem() : namespaces_(CLONE_NEWNS)
    {
        if (!namespaces_.failure().empty()) {
            failure_ = "a private tmpfs needs a mount namespace of the test's own: " + namespaces_.failure();
            return;
        }
        if (mount("udp-echo-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            failure_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        struct statvfs s{};
        statvfs(dir_.path().c_str(), &s);
        const std::size_t free_bytes = static_cast<std::size_t>(s.f_bavail) * s.f_frsize;
        std::ofstream(dir_.file("filler"), std::ios::binary) << std::string(free_bytes - left_free, 'f');
        log_.reset(open_log_file(dir_.file("server.log")));
    }
    ~FullFileSystem() override
    {
        log_.reset();
        if (mounted_) {
            umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    FullFileSystem(const FullFileSystem &) = delete;
    FullFileSystem &operator=(const FullFileSystem &) = delete;
    std::string failure() const override { return failure_; }
    int descriptor() const override { return log_.get(); }
    bool recovers() const override { return true; }
    void recover() override { unlink(dir_.file("filler").c_str()); }
    std::string text() override { return read_file(dir_.file("server.log")); }

  private:
    PrivateNamespaces namespaces_;
    ScratchDirectory dir_;
    bool mounted_ = false;
    Descriptor log_;
    std::string failure_;
};

// A file opened for appending under a file-size limit that the log soon
// passes (the launch sets the limit); rotated by truncation, as logrotate's
// copytruncate does, which lets it grow again.
class FileSizeLimit : public LogDestination {
  public:
    static constexpr rlim_t limit = 64 * 1024;

    FileSizeLimit() : log_(open_log_file(dir_.file("server.log"), true)) {}
    int descriptor() const override { return log_.get(); }
    bool recovers() const override { return true; }
    void recover() override
    {
        rotated_ = read_file(dir_.file("server.log"));
        static_cast<void>(ftruncate(log_.get(), 0));
    }
    std::string text() override { return rotated_ + read_file(dir_.file("server.log")); }

  private:
    ScratchDirectory dir_;
    Descriptor log_;
    std::string rotated_;
};

// A datagram socket connected to a collector's port on 127.0.0.1 that takes
// nothing from it yet; the collector comes when the log recovers. Each send
// there is refused, which the system tells at the next one. The port is the
// collector's throughout, so that no other socket takes it meanwhile.
class CollectorGone : public LogDestination {
  public:
    std::string failure() const override { return collector_.failure(); }
    int descriptor() const override { return collector_.log_socket(); }
    bool recovers() const override { return true; }
    void recover() override { collector_.come(); }
    std::string text() override
    {
        collector_.collect_queued();
        std::string collected;
        for (const std::string &datagram : collector_.datagrams()) {
            collected += datagram;
        }
        return collected;
    }

  private:
    LoopbackCollector collector_{LoopbackCollector::Start::absent};
};

struct LogOutage {
    const char *name;
    std::function<std::unique_ptr<LogDestination>()> make;
    int error; // what the failed write reports
    bool needs_root = false;
    std::optional<rlim_t> file_size_limit = std::nullopt;
    bool sigpipe_ignored = false;
};

void PrintTo(const LogOutage &c, std::ostream *os) { *os << c.name; }

class LogOutageTest : public testing::TestWithParam<LogOutage> {};

constexpr int during_outage = 60; // 1,024 bytes each: about 190 KB of log
constexpr int after_recovery = 20;

std::string text_when(LogDestination *log, const std::string &tail)
{
    std::string text;
    const auto end = Clock::now() + read_deadline;
    for (;;) {
        text = log->text();
        const bool ends_so = text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        if (ends_so || Clock::now() >= end) {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST_P(LogOutageTest, IsReportedOnceTheEchoGoesOnAndTheGapIsMarked)
{
    const LogOutage &c = GetParam();
    if (c.needs_root && !is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("this cause needs root");
    }
    const std::unique_ptr<LogDestination> log = c.make();
    if (!log->failure().empty()) {
        UDP_ECHO_SKIP_OR_FAIL(log->failure());
    }
    ServerProcess server({.arguments = {"0"},
                          .log_descriptor = log->descriptor(),
                          .file_size_limit = c.file_size_limit,
                          .sigpipe_ignored = c.sigpipe_ignored});
    const auto bound = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(bound) << server.err();
    const std::uint16_t port = *bound;
    const UdpClient client;

    std::vector<std::string> expected = split_lines(startup_lines(0, port)).lines;
    const std::vector<Bytes> before = varied_payloads(during_outage, request_limit);
    append_echo_lines(&expected, client.port(), before);
    EXPECT_EQ(echoed_in_turn(client, port, before), during_outage);

    const std::string report = failure_line("Log write error", c.error);
    server.read_until([&](const std::string &, const std::string &err) { return err.size() >= report.size(); });
    ASSERT_TRUE(wait_until_waiting(server.pid()));
    int notices = 0;
    if (log->recovers()) {
        log->recover();
        ASSERT_EQ(log->failure(), "");
        std::vector<Bytes> after;
        std::string tail;
        for (int i = 0; i < after_recovery; ++i) {
            after.push_back(varied(10, static_cast<std::size_t>(i)));
            tail += echo_log(client.port(), after.back());
        }
        append_echo_lines(&expected, client.port(), after);
        EXPECT_EQ(echoed_in_turn(client, port, after), after_recovery);
        EXPECT_EQ(gaps_follow(text_when(log.get(), tail), expected, &notices), "");
        EXPECT_EQ(notices, 1) << "a gap is marked once, when the log is written again";
    }
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), report) << "one report for the one outage";
}

// An outage, a recovery, and a second outage of the same log: each is
// reported, once. The file grows past its size limit twice, truncated in
// between.
TEST(LogOutages, ASecondAfterARecoveryIsReportedAgain)
{
    constexpr int outages = 2;
    FileSizeLimit log;
    ServerProcess server(
        {.arguments = {"0"}, .log_descriptor = log.descriptor(), .file_size_limit = FileSizeLimit::limit});
    const auto port = bound_udp_port(server.pid(), read_deadline);
    ASSERT_TRUE(port) << server.err();
    const UdpClient client;
    const std::string report = failure_line("Log write error", EFBIG);
    const std::vector<Bytes> filling = varied_payloads(during_outage, request_limit);
    for (int outage = 1; outage <= outages; ++outage) {
        EXPECT_EQ(echoed_in_turn(client, *port, filling), during_outage);
        server.read_until(
            [&](const std::string &, const std::string &err) { return err.size() >= static_cast<std::size_t>(outage) * report.size(); });
        ASSERT_TRUE(wait_until_waiting(server.pid()));
        log.recover();
        // Written again: the gap's notice, then this datagram's lines.
        const Bytes after = varied(10, static_cast<std::size_t>(outage));
        EXPECT_EQ(echoed_in_turn(client, *port, {after}), 1);
        const std::string lines = echo_log(client.port(), after);
        const std::string text = text_when(&log, lines);
        ASSERT_TRUE(text.size() >= lines.size() && text.compare(text.size() - lines.size(), lines.size(), lines) == 0)
            << "the log did not recover after outage " << outage;
    }
    EXPECT_TRUE(server.running());
    server.collect();
    EXPECT_EQ(server.err(), report + report) << "one report for each outage";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LogOutageTest,
    testing::Values(LogOutage{"FullDevice", [] { return std::make_unique<FullDevice>(); }, ENOSPC},
                    LogOutage{"FullFileSystemThatFreesAgain", [] { return std::make_unique<FullFileSystem>(); },
                              ENOSPC, true},
                    LogOutage{"FileSizeLimitThenRotation", [] { return std::make_unique<FileSizeLimit>(); }, EFBIG,
                              false, FileSizeLimit::limit},
                    LogOutage{"DatagramCollectorGoneThenBack", [] { return std::make_unique<CollectorGone>(); },
                              ECONNREFUSED},
                    LogOutage{"PipeReaderGoneWithSigpipeIgnored", [] { return std::make_unique<ReaderGone>(); },
                              EPIPE, false, std::nullopt, true}),
    [](const testing::TestParamInfo<LogOutage> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
