// What each count of the probe holds on paths that test it: many datagrams
// in flight at once, datagrams the system refuses, a flood of strangers at
// the probe's port, echoes replayed or late, several addresses of one name
// judged each on its own, a host name that is not UTF-8, and a standard
// output that is closed. The responders are the test's own, each told what
// to do with each arrival, so that each count is known before the run.
#include "probe_support.h"

#include "net.h"
#include "serving.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace udp_echo_probe_test {
namespace {

using udp_echo_test::Bytes;

Json json_of(const ProbeRun &run)
{
    const std::optional<Json> document = parse_json(run.out);
    EXPECT_TRUE(document.has_value()) << "not one JSON document: " << run.out << run.err;
    return document.value_or(Json{});
}

// The lines of `text` that match `pattern` whole.
std::size_t lines_matching(const std::string &text, const std::string &pattern)
{
    const std::regex expression(pattern);
    std::istringstream in(text);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, expression)) {
            ++count;
        }
    }
    return count;
}

// A datagram that came to a responder, or that it sends: the bytes, and
// the peer they came from or go to.
struct Datagram {
    Bytes payload;
    sockaddr_storage peer;
    socklen_t length;
};

// A UDP responder on a thread of the test's own. Each arrival is given to
// `act` with its index (from 0), and whatever `act` puts in the list is
// sent, in order; `act` may keep arrivals to send later.
class ScriptedResponder {
  public:
    using Replies = std::vector<Datagram>;
    using Act = std::function<void(int index, const Datagram &arrival, Replies *replies)>;

    // On 127.0.0.1, or on the socket given (made in a namespace, bound).
    explicit ScriptedResponder(Act act, int fd = -1) : act_(std::move(act)), fd_(fd)
    {
        if (fd_ < 0) {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any = udp_echo_test::address_of(INADDR_LOOPBACK, 0);
            if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
                return;
            }
        }
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&own), &length) != 0) {
            return;
        }
        port_ = ntohs(own.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port
                                                : reinterpret_cast<sockaddr_in *>(&own)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedResponder()
    {
        stop_and_join(&stop_, &thread_);
        close(fd_);
    }
    ScriptedResponder(const ScriptedResponder &) = delete;
    ScriptedResponder &operator=(const ScriptedResponder &) = delete;

    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    int arrivals() const { return arrivals_; }

  private:
    void serve()
    {
        constexpr int poll_ms = 20;
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, poll_ms) != 1) {
                continue;
            }
            Datagram arrival{Bytes(65536), {}, sizeof(sockaddr_storage)};
            const ssize_t got = recvfrom(fd_, arrival.payload.data(), arrival.payload.size(), 0,
                                         reinterpret_cast<sockaddr *>(&arrival.peer), &arrival.length);
            if (got < 0) {
                continue;
            }
            arrival.payload.resize(static_cast<std::size_t>(got));
            Replies replies;
            act_(arrivals_, arrival, &replies);
            ++arrivals_;
            for (const Datagram &reply : replies) {
                sendto(fd_, reply.payload.data(), reply.payload.size(), 0,
                       reinterpret_cast<const sockaddr *>(&reply.peer), reply.length);
            }
        }
    }

    Act act_;
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> arrivals_{0};
    std::thread thread_;
};

void echo_each(int, const Datagram &arrival, ScriptedResponder::Replies *replies) { replies->push_back(arrival); }

// The probe run in the background, its output in files, so that a test can
// find its port and act while it runs; finish() waits for its end.
class BackgroundProbe {
  public:
    explicit BackgroundProbe(const std::vector<std::string> &arguments)
    {
        char out_path[] = "/tmp/udp-echo-probe-out-XXXXXX";
        char err_path[] = "/tmp/udp-echo-probe-err-XXXXXX";
        const int out = mkostemp(out_path, O_CLOEXEC);
        const int err = mkostemp(err_path, O_CLOEXEC);
        out_path_ = out_path;
        err_path_ = err_path;
        std::vector<std::string> command{probe_binary()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv = argument_vector(command);
        pid_ = fork();
        if (pid_ == 0) {
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                _exit(127);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        close(err);
    }
    ~BackgroundProbe()
    {
        if (pid_ > 0 && !finished_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }
    BackgroundProbe(const BackgroundProbe &) = delete;
    BackgroundProbe &operator=(const BackgroundProbe &) = delete;

    std::optional<std::uint16_t> port() const { return udp_echo_test::bound_udp_port(pid_, 5s); }

    // Its end, within the probes' deadline; a status of -1 if it did not end.
    ProbeRun finish()
    {
        ProbeRun run;
        const auto end = std::chrono::steady_clock::now() + probe_deadline;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                finished_ = true;
                return run;
            }
            std::this_thread::sleep_for(5ms);
        }
        finished_ = true;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_whole_file(out_path_);
        run.err = read_whole_file(err_path_);
        return run;
    }

  private:
    pid_t pid_ = -1;
    bool finished_ = false;
    std::string out_path_, err_path_;
};

// ---------------------------------------------------------------------------
// Many datagrams in flight: every one of them is waited for its whole wait.

struct InFlight {
    const char *name;
    std::vector<std::string> options;
    int hold;         // the first arrivals held back...
    int release_from; // ...until this arrival (its index); from it on, each arrival lets a few go, in order
    std::uint64_t count;
};

void PrintTo(const InFlight &in_flight, std::ostream *out) { *out << in_flight.name; }

class ManyInFlight : public testing::TestWithParam<InFlight> {};

// Held back by arrivals, not by time: when the holding ends, more datagrams
// than 1,024 are in flight, each well within its wait. The held ones go a
// few with each later arrival, so that the probe's receive queue holds them.
TEST_P(ManyInFlight, LosesNoneThatComesBackWithinItsWait)
{
    const InFlight &in_flight = GetParam();
    std::vector<Datagram> held;
    std::size_t released = 0;
    ScriptedResponder responder([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        constexpr std::size_t released_per_arrival = 10;
        if (index < in_flight.hold) {
            held.push_back(arrival);
            return;
        }
        replies->push_back(arrival);
        for (std::size_t i = 0; index >= in_flight.release_from && i < released_per_arrival && released < held.size();
             ++i) {
            replies->push_back(held[released++]);
        }
    });
    ASSERT_NE(responder.port(), 0);
    std::vector<std::string> arguments = in_flight.options;
    arguments.insert(arguments.end(), {"-c", std::to_string(in_flight.count), "-W", "20", "--json", "127.0.0.1",
                                       responder.port_text()});
    const ProbeRun run = run_probe(arguments);
    const Json summary = json_of(run);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(summary["total"]["sent"].count(), in_flight.count);
    EXPECT_EQ(summary["total"]["received"].count(), in_flight.count);
    EXPECT_EQ(summary["total"]["lost"].count(), 0U);
    EXPECT_EQ(summary["total"]["late"].count(), 0U);
}

const InFlight in_flights[] = {
    // 1,300 datagrams every 0.4 ms, the first 1,100 held until the 1,101st.
    {"EveryInterval", {"-i", "0.0004"}, 1100, 1100, 1300},
    // A flood whose first datagram is held while 3,000 others come and go.
    {"InAFlood", {"-f"}, 1, 3000, 3500},
    // Two flows taking turns, each with 1,100 held.
    {"OverTwoFlows", {"-i", "0.0002", "--flows", "2"}, 2200, 2200, 2600},
};

INSTANTIATE_TEST_SUITE_P(Each, ManyInFlight, testing::ValuesIn(in_flights),
                         [](const testing::TestParamInfo<InFlight> &case_info) { return std::string(case_info.param.name); });

// The bound holds 100,000 datagrams in flight in all however the flows
// share them.
class InFlightBound : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(InFlightBound, TakesAHundredThousandDatagramsInFlight)
{
    ScriptedResponder responder(echo_each);
    ASSERT_NE(responder.port(), 0);
    std::vector<std::string> arguments = GetParam();
    arguments.insert(arguments.end(), {"-c", "4", "--json", "127.0.0.1", responder.port_text()});
    const ProbeRun run = run_probe(arguments);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(json_of(run)["total"]["received"].count(), 4U);
}

INSTANTIATE_TEST_SUITE_P(Each, InFlightBound,
                         testing::Values(std::vector<std::string>{"-i", "0.0001", "-W", "10"},
                                         std::vector<std::string>{"-i", "0.0001", "-W", "10", "--flows", "3"},
                                         std::vector<std::string>{"-i", "0.00001", "-W", "1", "--flows", "64"}));

// ---------------------------------------------------------------------------
// A flood of strangers at the probe's port.

// Datagrams that are no echo of the run: another run's own datagram, bytes
// of no stamp, and some too short or too long for one.
std::vector<Bytes> strangers(const Bytes &other_run)
{
    std::vector<Bytes> kinds{other_run, Bytes(64, 0xab), Bytes(3, 0x01), Bytes(100, 0x5a), Bytes(24, 0)};
    std::vector<Bytes> all;
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        all.insert(all.end(), kinds.begin(), kinds.end());
    }
    return all;
}

void send_to_port(int fd, std::uint16_t port, const Bytes &payload)
{
    const sockaddr_in to = udp_echo_test::address_of(INADDR_LOOPBACK, port);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// A datagram of another run of the probe, as a stranger could replay it.
Bytes datagram_of_another_run()
{
    std::mutex lock;
    Bytes first;
    ScriptedResponder capture([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        if (index == 0) {
            const std::lock_guard<std::mutex> guard(lock);
            first = arrival.payload;
        }
        replies->push_back(arrival);
    });
    const ProbeRun run = run_probe({"-c", "1", "-q", "127.0.0.1", capture.port_text()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::lock_guard<std::mutex> guard(lock);
    return first;
}

// Strangers are counted apart, a few shown and the rest counted, none an
// echo and none corrupted. The echo of the last datagram waits until every
// stranger has been sent, so all of them are in before the run can end.
TEST(Strangers, AreCountedAsUnsolicitedAndShownAFewLines)
{
    const Bytes other_run = datagram_of_another_run();
    ASSERT_FALSE(other_run.empty());
    const std::vector<Bytes> sent_strangers = strangers(other_run);
    std::atomic<bool> strangers_sent{false};
    ScriptedResponder responder([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        constexpr int last = 2;
        constexpr int wait_step_ms = 5;
        while (index == last && !strangers_sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_step_ms));
        }
        replies->push_back(arrival);
    });
    BackgroundProbe probe({"-c", "3", "-i", "0.05", "-W", "20", "127.0.0.1", responder.port_text()});
    const std::optional<std::uint16_t> port = probe.port();
    ASSERT_TRUE(port);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    for (const Bytes &stranger : sent_strangers) {
        send_to_port(fd, *port, stranger);
    }
    close(fd);
    strangers_sent = true;
    const ProbeRun run = probe.finish();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n3 sent, 3 received, 0% loss, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n0 late, 0 duplicated, 0 reordered, 0 corrupted, 0 truncated, 0 from elsewhere, " +
                           std::to_string(sent_strangers.size()) + " unsolicited, 0 not sent\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(lines_matching(run.out, "[0-9]+ bytes from 127\\.0\\.0\\.1:[0-9]+: flow=0 unsolicited: no datagram of this run"),
              5U)
        << run.out;
    EXPECT_EQ(lines_matching(run.out, "more unsolicited datagrams on flow=0: counted, not shown"), 1U) << run.out;
}

// Senders flooding the probe's port as fast as they can until the probe has
// ended (or a bound that the probe's own run is far within): the probe
// keeps its schedule and its deadline, ends while the flood goes on, and
// writes a few lines for it, not one each. A flood may fill the probe's
// queue so that an echo is dropped there, so the echoes are not counted
// exactly (should none get through, the address has failed); none of them
// is corrupted, nor the run's status changed by the strangers.
TEST(Strangers, FloodingTheProbesPortStallNeitherTheScheduleNorTheStatus)
{
    ScriptedResponder responder(echo_each);
    ASSERT_NE(responder.port(), 0);
    BackgroundProbe probe({"-c", "4", "-i", "0.2", "-W", "2", "127.0.0.1", responder.port_text()});
    const std::optional<std::uint16_t> port = probe.port();
    ASSERT_TRUE(port);
    std::atomic<bool> probe_ended{false};
    std::atomic<int> flooders_at_bound{0};
    std::vector<std::thread> flooders;
    constexpr int flooder_count = 2;
    constexpr auto flood_bound = 40s;
    for (int f = 0; f < flooder_count; ++f) {
        flooders.emplace_back([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = udp_echo_test::address_of(INADDR_LOOPBACK, *port);
            constexpr unsigned batch = 64;
            Bytes payload(64, 0xab);
            iovec vectors[batch];
            mmsghdr messages[batch];
            for (unsigned i = 0; i < batch; ++i) {
                vectors[i] = iovec{payload.data(), payload.size()};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
                messages[i].msg_hdr.msg_namelen = sizeof to;
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const auto end = std::chrono::steady_clock::now() + flood_bound;
            while (!probe_ended) {
                if (std::chrono::steady_clock::now() >= end) {
                    ++flooders_at_bound;
                    break;
                }
                sendmmsg(fd, messages, batch, 0);
            }
            close(fd);
        });
    }
    const ProbeRun run = probe.finish();
    probe_ended = true;
    for (std::thread &flooder : flooders) {
        flooder.join();
    }
    EXPECT_EQ(flooders_at_bound, 0) << "the probe ran until the flood stopped";
    constexpr std::size_t lines_max = 20;
    ASSERT_LT(std::count(run.out.begin(), run.out.end(), '\n'), lines_max) << run.out.substr(0, 2000);
    const std::regex counts("\n4 sent, ([0-4]) received, [0-9.]+% loss, time [0-9]+ ms\n"
                            "[0-9]+ late, 0 duplicated, [0-9]+ reordered, 0 corrupted, 0 truncated, 0 from elsewhere, "
                            "[1-9][0-9]* unsolicited, 0 not sent\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.out, found, counts)) << run.out;
    // Strangers never change the status; an address with no echo at all
    // does, and a flood of them can leave no room for a single echo.
    EXPECT_EQ(run.status, found[1] == "0" ? 1 : 0) << run.out << run.err;
}

// ---------------------------------------------------------------------------
// Echoes replayed and late.

// The echo of the first datagram sent again three times after the 1,100th:
// duplicates, long after 1,024 more were sent, each with its round trip
// from the probe's own record of that send.
TEST(Replayed, EchoOfAnAnsweredDatagramIsADuplicateHoweverOld)
{
    Datagram first{};
    ScriptedResponder responder([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        constexpr int replay_after = 1100;
        constexpr std::size_t replays = 3;
        if (index == 0) {
            first = arrival;
        }
        replies->push_back(arrival);
        if (index == replay_after) {
            replies->insert(replies->end(), replays, first);
        }
    });
    const ProbeRun run = run_probe({"-c", "1200", "-i", "0.0005", "-W", "5", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0) << run.err;
    EXPECT_NE(run.out.find("\n1200 sent, 1200 received, 0% loss, "), std::string::npos);
    EXPECT_NE(run.out.find("\n0 late, 3 duplicated, 0 reordered, 0 corrupted, "), std::string::npos)
        << run.out.substr(run.out.size() - 600);
    EXPECT_EQ(lines_matching(run.out, "64 bytes from 127\\.0\\.0\\.1:[0-9]+: flow=0 seq=0 ttl=[0-9]+ time=[0-9.]+ ms \\(DUP!\\)"), 3U);
}

// With a wait of 0.5 s at 10 ms, a flow keeps 64 records: the echo of the
// first datagram sent again after the 100th has no record of its send. It
// is a duplicate with no round trip: none from the time written in the
// echo, and none in the figures, whose greatest stays within the wait.
TEST(Replayed, EchoWithoutTheRecordOfItsSendHasNoRoundTrip)
{
    Datagram first{};
    ScriptedResponder responder([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        constexpr int replay_after = 100;
        if (index == 0) {
            first = arrival;
        }
        replies->push_back(arrival);
        if (index == replay_after) {
            replies->push_back(first);
        }
    });
    const ProbeRun run = run_probe({"-c", "110", "-i", "0.01", "-W", "0.5", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lines_matching(run.out, "64 bytes from 127\\.0\\.0\\.1:[0-9]+: flow=0 seq=0 ttl=[0-9]+ \\(DUP!\\)"), 1U) << run.out;
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(run.out, figures, std::regex("\nrtt min/mean/max/mdev = [0-9.]+/[0-9.]+/([0-9.]+)/")))
        << run.out;
    constexpr double wait_ms = 500;
    EXPECT_LE(std::stod(figures[1].str()), wait_ms) << run.out;
}

// The echo of the second datagram held until thirty more have come, past its
// wait, then sent twice: one loss, late once, and then a duplicate.
TEST(Replayed, EchoPastItsWaitIsLateOnceAndThenADuplicate)
{
    Datagram held{};
    ScriptedResponder responder([&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
        constexpr int held_index = 1;
        constexpr int release_at = 31;
        if (index == held_index) {
            held = arrival;
            return;
        }
        replies->push_back(arrival);
        if (index == release_at) {
            replies->insert(replies->end(), std::size_t{2}, held);
        }
    });
    // 30 datagrams at 50 ms come to 1.5 s, past the wait of 1 s.
    const ProbeRun run =
        run_probe({"-c", "35", "-i", "0.05", "-W", "1", "--json", "127.0.0.1", responder.port_text()});
    const Json summary = json_of(run);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(summary["total"]["received"].count(), 34U);
    EXPECT_EQ(summary["total"]["lost"].count(), 1U);
    EXPECT_EQ(summary["total"]["late"].count(), 1U);
    EXPECT_EQ(summary["total"]["duplicated"].count(), 1U);
}

// ---------------------------------------------------------------------------
// A closed standard output.

// The probe with standard output a pipe whose reading end is closed: the
// conventional end by SIGPIPE, as under `| head`, which the manual page
// states; a standard output that refuses writes for another reason is a
// failure, status 2.
TEST(StandardOutput, ClosedEndsTheProbeBySigpipe)
{
    ScriptedResponder responder(echo_each);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    const std::string binary = probe_binary();
    const std::string port = responder.port_text();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The test's own SIGPIPE disposition is not the probe's.
        signal(SIGPIPE, SIG_DFL);
        if (dup2(ends[1], 1) < 0) {
            _exit(127);
        }
        execl(binary.c_str(), binary.c_str(), "-c", "3", "-i", "0.05", "127.0.0.1", port.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(StandardOutput, ThatRefusesWritesIsStatusTwo)
{
    ScriptedResponder responder(echo_each);
    const ProbeRun run = run_command(
        {"sh", "-c", "exec \"$0\" -c 2 -i 0.05 127.0.0.1 \"$1\" > /dev/full", probe_binary(), responder.port_text()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("udp-echo-probe: writing standard output: No space left on device"), std::string::npos)
        << run.err;
}

// ---------------------------------------------------------------------------
// The interval as the start line gives it: the form the options read.

struct IntervalText {
    const char *given;
    const char *shown;
};

class StartLine : public testing::TestWithParam<IntervalText> {};

TEST_P(StartLine, GivesTheIntervalInTheFormTheOptionsRead)
{
    ScriptedResponder responder(echo_each);
    // A wait short enough for the finest interval to hold what it keeps in
    // flight; whether the echo comes within it is not the question.
    const ProbeRun run =
        run_probe({"-c", "1", "-i", GetParam().given, "-W", "0.00001", "127.0.0.1", responder.port_text()});
    ASSERT_NE(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string(", every ") + GetParam().shown + " s\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Each, StartLine,
                         testing::Values(IntervalText{"0.000000001", "0.000000001"}, IntervalText{"0.0015", "0.0015"},
                                         IntervalText{"2", "2"}, IntervalText{"1.250", "1.25"},
                                         IntervalText{"3599.999999999", "3599.999999999"}));

// ---------------------------------------------------------------------------
// Paths in namespaces of the test's own (root): refused datagrams, and names
// with several addresses or bytes that are not UTF-8, from a hosts file of
// the namespace's own, which `ip netns exec` puts in place of /etc/hosts.

// A hosts file for the namespace `name`, which `ip netns exec` puts in place
// of /etc/hosts, removed when it goes.
class NamespaceHosts {
  public:
    NamespaceHosts(const std::string &name, const std::string &text) : dir_("/etc/netns/" + name)
    {
        mkdir("/etc/netns", 0755);
        made_ = mkdir(dir_.c_str(), 0755) == 0;
        if (made_) {
            std::ofstream(dir_ + "/hosts", std::ios::binary) << text;
        }
    }
    ~NamespaceHosts()
    {
        if (made_) {
            unlink((dir_ + "/hosts").c_str());
            rmdir(dir_.c_str());
        }
    }
    NamespaceHosts(const NamespaceHosts &) = delete;
    NamespaceHosts &operator=(const NamespaceHosts &) = delete;
    bool made() const { return made_; }

  private:
    std::string dir_;
    bool made_ = false;
};

class NamespacePaths : public LinkedPairTest {
  protected:
    // The probe side's hosts file, for `ip netns exec`.
    void write_hosts(const std::string &text)
    {
        hosts_.emplace(link_->probe_side().name(), text);
        ASSERT_TRUE(hosts_->made());
    }

    // A socket bound in the responder's side, at `address` (IPv4) and `port`.
    int responder_socket(const std::string &address, std::uint16_t port = 0)
    {
        const int fd = link_->responder_side().socket_inside(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = udp_echo_test::address_of(INADDR_ANY, port);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            ADD_FAILURE() << "cannot bind " << address;
            return -1;
        }
        return fd;
    }

    // An address on the link that no one has, which the probe's side routes
    // nowhere: the system refuses to send to it.
    std::string unreachable_address()
    {
        const std::string own = link_->responder_ipv4();
        const std::string address = own.substr(0, own.rfind('.')) + ".3";
        EXPECT_EQ(link_->probe_side().run({"ip", "route", "add", "unreachable", address + "/32"}), 0);
        return address;
    }

    std::optional<NamespaceHosts> hosts_;
};

// Every datagram refused: each counts as sent and lost, and as not sent
// with the reason.
TEST_F(NamespacePaths, RefusedDatagramsAreSentAndLost)
{
    const std::string nowhere = unreachable_address();
    const ProbeRun run = probe({"-c", "3", "-i", "0.05", "-W", "0.5", nowhere, "7"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("\n3 sent, 0 received, 100% loss, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 3 not sent (the last: No route to host)\n"), std::string::npos) << run.out;
    EXPECT_EQ(lines_matching(run.out, "cannot send to " + nowhere + ":7: flow=0 seq=[0-2]: No route to host"), 3U)
        << run.out;
}

// A name of two addresses, one answering and one the system refuses to send
// to: the refused half is the run's loss, counted at its address, whose
// failure the summary names: the total's 50% is within --max-loss 60, the
// refused address's no echo is not.
TEST_F(NamespacePaths, RefusedDatagramsCountInTheLossOfTheirAddress)
{
    const std::string nowhere = unreachable_address();
    ScriptedResponder responder(echo_each, responder_socket(link_->responder_ipv4()));
    ASSERT_NE(responder.port(), 0);
    write_hosts(link_->responder_ipv4() + " two.test\n" + nowhere + " two.test\n");
    const ProbeRun run =
        probe({"-a", "-c", "10", "-i", "0.02", "-W", "2", "--max-loss", "60", "--json", "two.test", responder.port_text()});
    const Json summary = json_of(run);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(summary["total"]["sent"].count(), 20U);
    EXPECT_EQ(summary["total"]["received"].count(), 10U);
    EXPECT_EQ(summary["total"]["lost"].count(), 10U);
    EXPECT_EQ(summary["total"]["not_sent"].count(), 10U);
    EXPECT_EQ(summary["total"]["loss_percent"].number, 50);
    ASSERT_EQ(summary["addresses"].items.size(), 2U);
    for (const Json &address : summary["addresses"].items) {
        const bool refused = address["address"].text == nowhere;
        EXPECT_EQ(address["sent"].count(), 10U);
        EXPECT_EQ(address["lost"].count(), refused ? 10U : 0U);
        EXPECT_EQ(address["not_sent"].count(), refused ? 10U : 0U);
        EXPECT_EQ(address["failed"].boolean, refused);
        if (refused) {
            EXPECT_EQ(address["last_refusal"].text, "No route to host");
        }
    }
    ASSERT_EQ(summary["failed_addresses"].items.size(), 1U);
    EXPECT_EQ(summary["failed_addresses"][0].text, nowhere);
}

// Two addresses of one name (127.0.0.1 and ::1 in the probe's namespace),
// each judged on its own: one with no echo fails the run without
// --max-loss, and --max-loss holds for each address as for the total.
struct AddressCase {
    const char *name;
    int ipv6_drops_one_in; // 0: the IPv6 address never answers
    std::vector<std::string> options;
    int status;
    const char *failed; // the summary's line naming the failed address, "" for none
};

void PrintTo(const AddressCase &address_case, std::ostream *out) { *out << address_case.name; }

class EachAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(EachAddress, DecidesTheStatus)
{
    if (!udp_echo_test::is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("a namespace of the test's own needs root");
    }
    const AddressCase &address_case = GetParam();
    NamedNamespace space;
    ASSERT_TRUE(space.made());
    const NamespaceHosts hosts(space.name(), "127.0.0.1 both.test\n::1 both.test\n");
    ASSERT_TRUE(hosts.made());
    // Both on one port: the namespace is the test's own, so no one else has it.
    const int ipv4 = space.socket_inside(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = udp_echo_test::address_of(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(ipv4, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(ipv4, reinterpret_cast<sockaddr *>(&at), &length), 0);
    const int ipv6 = space.socket_inside(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in6 at6 = udp_echo_test::ipv6_endpoint("::1", ntohs(at.sin_port));
    ASSERT_EQ(bind(ipv6, reinterpret_cast<const sockaddr *>(&at6), sizeof at6), 0);
    ScriptedResponder answers_ipv4(echo_each, ipv4);
    ScriptedResponder answers_ipv6(
        [&](int index, const Datagram &arrival, ScriptedResponder::Replies *replies) {
            const int one_in = address_case.ipv6_drops_one_in;
            if (one_in != 0 && index % one_in != 0) {
                replies->push_back(arrival);
            }
        },
        ipv6);
    std::vector<std::string> arguments = {"-a", "-c", "8", "-i", "0.02", "-W", "2"};
    arguments.insert(arguments.end(), address_case.options.begin(), address_case.options.end());
    arguments.insert(arguments.end(), {"both.test", answers_ipv4.port_text()});
    const ProbeRun run = run_probe(arguments, space.exec());
    EXPECT_EQ(run.status, address_case.status) << run.out << run.err;
    const std::string failed = address_case.failed;
    if (failed.empty()) {
        EXPECT_EQ(run.out.find("\nfailed: "), std::string::npos) << run.out;
    } else {
        EXPECT_NE(run.out.find("\nfailed: [::1]:" + answers_ipv4.port_text() + " " + failed + "\n"),
                  std::string::npos)
            << run.out;
    }
}

const AddressCase address_cases[] = {
    {"OneSilentWithoutMaxLoss", 0, {}, 1, "(no echo)"},
    {"OneSilentWithMaxLossOfAll", 0, {"--max-loss", "100"}, 1, "(no echo)"},
    {"OneAboveMaxLossWhereTheTotalIsBelow", 4, {"--max-loss", "20"}, 1, "(25% loss, above --max-loss 20%)"},
    {"BothWithinMaxLoss", 4, {"--max-loss", "30"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Each, EachAddress, testing::ValuesIn(address_cases),
                         [](const testing::TestParamInfo<AddressCase> &case_info) { return std::string(case_info.param.name); });

// Whether `text` is UTF-8 throughout.
bool is_utf8(const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                                   : lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
        if (length == 0 || at + length > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

// A host name with bytes that are not UTF-8, through the hosts file: the
// JSON document is UTF-8, each such byte written as U+FFFD.
TEST_F(NamespacePaths, JsonIsUtf8WhateverTheHostNameHolds)
{
    ScriptedResponder responder(echo_each, responder_socket(link_->responder_ipv4()));
    ASSERT_NE(responder.port(), 0);
    const std::string name = "caf\xe9\xff.test";
    write_hosts(link_->responder_ipv4() + " " + name + "\n");
    const ProbeRun run = probe({"-c", "1", "--json", name, responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(is_utf8(run.out)) << run.out;
    EXPECT_NE(run.out.find("\"host\": \"caf\\ufffd\\ufffd.test\""), std::string::npos) << run.out;
    EXPECT_TRUE(parse_json(run.out).has_value()) << run.out;
}

} // namespace
} // namespace udp_echo_probe_test
