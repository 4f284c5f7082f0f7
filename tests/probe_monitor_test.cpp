// The probe as a monitor (--metrics): its counts on /metrics against what
// udp-echo and an IPv6 echo of the test's own answered, for targets in each
// form; the exposition as promtool reads it; the answers to other requests;
// clients that send nothing, send too much or read slowly, each holding its
// one connection while /metrics still answers and the probe still sends;
// the fixed number of connections; the stop by SIGTERM; and the command
// line without --metrics as it was.
#include "probe_support.h"

#include "http_request.h"
#include "metrics_server.h"
#include "net.h"
#include "server_process.h"
#include "serving.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace udp_echo_probe_test {
namespace {

using udp_echo_test::Launch;
using udp_echo_test::ServerProcess;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine: only a failing test waits this long.
// The histogram's bounds by default, as the exposition writes them:
// 50 us doubled up to 26.2144 s.
constexpr const char *default_bucket_bounds[] = {
    "0.00005", "0.0001", "0.0002", "0.0004", "0.0008", "0.0016", "0.0032", "0.0064", "0.0128", "0.0256",
    "0.0512",  "0.1024", "0.2048", "0.4096", "0.8192", "1.6384", "3.2768", "6.5536", "13.1072", "26.2144"};
constexpr auto answer_deadline = 10s;
// A connection's deadline is the server's; the test waits for what it owes
// by then, with room for a loaded machine.
constexpr auto connection_closed_deadline = std::chrono::nanoseconds(connection_time_max_ns) + 20s;

// The probe with --metrics 127.0.0.1:0 and `arguments`, under `prefix` if
// given, its standard output and error in a file; stopped by SIGKILL and
// reaped when this goes, if stop() has not ended it.
class Monitor {
  public:
    explicit Monitor(const std::vector<std::string> &arguments, const std::vector<std::string> &prefix = {})
    {
        char path[] = "/tmp/udp-echo-probe-monitor-XXXXXX";
        const int log = mkostemp(path, O_CLOEXEC);
        if (log < 0) {
            ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
            return;
        }
        log_ = path;
        std::vector<std::string> command = prefix;
        for (const std::string &part : {probe_binary(), std::string("--metrics"), std::string("127.0.0.1:0")}) {
            command.push_back(part);
        }
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv = argument_vector(command);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
                _exit(127);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(log);
    }
    ~Monitor()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!log_.empty()) {
            unlink(log_.c_str());
        }
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    std::string output() const { return read_whole_file(log_); }

    // The port of its metrics, from its start line; 0 if it wrote none in time.
    std::uint16_t metrics_port() const
    {
        static const std::regex at("metrics at http://127\\.0\\.0\\.1:([0-9]+)/metrics\n");
        const auto end = Clock::now() + answer_deadline;
        while (Clock::now() < end) {
            std::smatch found;
            const std::string text = output();
            if (std::regex_search(text, found, at)) {
                return static_cast<std::uint16_t>(std::stoi(found[1]));
            }
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }

    // SIGTERM (or `signal`), and its exit status once it has ended; -1 if
    // it did not end by itself in time.
    int stop(int signal = SIGTERM)
    {
        kill(pid_, signal);
        const auto end = Clock::now() + answer_deadline;
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string log_;
};

int connect_to(std::uint16_t port, int receive_buffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return -1;
    }
    if (receive_buffer != 0) {
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection or `deadline` passes;
// whether it closed (end of file or a reset).
bool read_to_end(int fd, std::string *into, std::chrono::nanoseconds deadline)
{
    const auto end = Clock::now() + deadline;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return true;
        }
        into->append(buffer, static_cast<std::size_t>(got));
    }
}

struct HttpAnswer {
    bool answered = false; // the connection closed after an answer, in time
    int status = 0;
    std::string head;
    std::string body;
};

HttpAnswer ask(std::uint16_t port, const std::string &request, std::chrono::nanoseconds deadline = answer_deadline)
{
    HttpAnswer answer;
    const int fd = connect_to(port);
    if (fd < 0) {
        return answer;
    }
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string text;
    const bool closed = read_to_end(fd, &text, deadline);
    close(fd);
    const std::size_t head_end = text.find("\r\n\r\n");
    if (!closed || head_end == std::string::npos || text.rfind("HTTP/1.1 ", 0) != 0) {
        return answer;
    }
    answer.answered = true;
    answer.status = std::stoi(text.substr(9, 3));
    answer.head = text.substr(0, head_end + 2);
    answer.body = text.substr(head_end + 4);
    return answer;
}

const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2.42.0\r\n\r\n";

// Each sample's value by its name and labels, as written.
std::map<std::string, std::string> samples_of(const std::string &body)
{
    std::map<std::string, std::string> samples;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

std::uint64_t count_of(const std::map<std::string, std::string> &samples, const std::string &key)
{
    const auto found = samples.find(key);
    EXPECT_NE(found, samples.end()) << "no sample " << key;
    return found == samples.end() ? 0 : std::stoull(found->second);
}

double seconds_of(const std::map<std::string, std::string> &samples, const std::string &key)
{
    const auto found = samples.find(key);
    EXPECT_NE(found, samples.end()) << "no sample " << key;
    return found == samples.end() ? -1 : std::stod(found->second);
}

std::string flow_series(const std::string &name, const std::string &target, const std::string &address,
                        int flow = 0)
{
    return "udp_echo_probe_" + name + "_total{target=\"" + target + "\",address=\"" + address + "\",flow=\"" +
           std::to_string(flow) + "\"}";
}

// Scrapes until `done` holds for the samples, or the deadline passes; the
// last samples read.
std::map<std::string, std::string> scrape_until(std::uint16_t port,
                                                const std::function<bool(const std::map<std::string, std::string> &)> &done,
                                                std::chrono::nanoseconds deadline = 30s)
{
    const auto end = Clock::now() + deadline;
    std::map<std::string, std::string> samples;
    while (Clock::now() < end) {
        const HttpAnswer answer = ask(port, scrape);
        if (answer.answered && answer.status == 200) {
            samples = samples_of(answer.body);
            if (done(samples)) {
                return samples;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the metrics did not come to what was awaited";
    return samples;
}

// Scrapes until the sample `series` reads `value`; the last samples read.
std::map<std::string, std::string> scrape_until_reads(std::uint16_t port, const std::string &series,
                                                      const std::string &value)
{
    return scrape_until(port, [&](const auto &now) {
        const auto found = now.find(series);
        return found != now.end() && found->second == value;
    });
}

// An echo of the test's own at one loopback address and port (0: the
// system's choice), which counts what it echoed.
class LoopbackEcho {
  public:
    LoopbackEcho(const std::string &address, std::uint16_t port)
    {
        sockaddr_storage at{};
        socklen_t length = 0;
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&at);
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&at);
        if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(port);
            length = sizeof *ipv4;
        } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
            ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(port);
            length = sizeof *ipv6;
        }
        fd_ = socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bound_ = fd_ >= 0 && length != 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&at), length) == 0 &&
                 getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &length) == 0;
        port_ = ntohs(at.ss_family == AF_INET6 ? ipv6->sin6_port : ipv4->sin_port);
        if (bound_) {
            thread_ = std::thread([this] { echo(); });
        }
    }
    ~LoopbackEcho()
    {
        stop_and_join(&stop_, &thread_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LoopbackEcho(const LoopbackEcho &) = delete;
    LoopbackEcho &operator=(const LoopbackEcho &) = delete;
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    std::uint64_t echoed() const { return echoed_; }

  private:
    void echo()
    {
        char buffer[65536];
        while (!stop_) {
            pollfd readable{fd_, POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (got >= 0 && sendto(fd_, buffer, static_cast<std::size_t>(got), 0,
                                   reinterpret_cast<const sockaddr *>(&from), length) == got) {
                ++echoed_;
            }
        }
    }
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> echoed_{0};
    std::thread thread_;
};

std::size_t count_lines_with(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class MonitorOfUdpEcho : public ::testing::Test {
  protected:
    void SetUp() override
    {
        Launch launch;
        launch.arguments = {"0"};
        // A file, which the server's log never fills as it may a pipe that
        // the test reads only now and then.
        launch.output = udp_echo_test::Output::file;
        server_.emplace(launch);
        const auto bound = server_->wait_until_serving();
        ASSERT_TRUE(bound.has_value()) << server_->err();
        port_ = std::to_string(*bound);
        ipv6_.emplace("::1", *bound);
    }

    std::optional<ServerProcess> server_;
    // On [::1], at the port udp-echo has on IPv4, so that one port serves
    // a name whatever family it resolves to first.
    std::optional<LoopbackEcho> ipv6_;
    std::string port_;
};

// Each target form, each with the count sent: every datagram's echo counted
// once, in the counters, the histogram and the last echo's time, and
// udp-echo's log holding as many as the IPv4 targets received.
TEST_F(MonitorOfUdpEcho, CountsWhatEachTargetSentAndReceived)
{
    if (!ipv6_->bound()) {
        UDP_ECHO_SKIP_OR_FAIL("no IPv6 loopback, or its port " + port_ + " is taken");
    }
    constexpr std::uint64_t count = 25;
    const std::vector<std::string> targets = {"127.0.0.1:" + port_, "localhost:" + port_, "[::1]:" + port_};
    std::vector<std::string> arguments = {"-q", "-c", std::to_string(count), "-i", "0.01", "-W", "5"};
    arguments.insert(arguments.end(), targets.begin(), targets.end());
    const auto before = std::chrono::system_clock::now();
    Monitor monitor(arguments);
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    const std::string localhost = monitor.output().find("localhost:" + port_ + " ([::1]") != std::string::npos ? "::1"
                                                                                                               : "127.0.0.1";
    const std::vector<std::string> addresses = {"127.0.0.1", localhost, "::1"};
    const auto samples = scrape_until(port, [&](const auto &now) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const auto found = now.find(flow_series("received", targets[t], addresses[t]));
            if (found == now.end() || std::stoull(found->second) < count) {
                return false;
            }
        }
        return true;
    });
    const double now_s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double before_s = std::chrono::duration<double>(before.time_since_epoch()).count();
    std::uint64_t ipv4_received = 0;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        SCOPED_TRACE(targets[t]);
        EXPECT_EQ(count_of(samples, flow_series("sent", targets[t], addresses[t])), count);
        EXPECT_EQ(count_of(samples, flow_series("received", targets[t], addresses[t])), count);
        for (const char *none : {"lost", "late", "duplicated", "reordered", "corrupted", "truncated", "unsolicited",
                                 "not_sent"}) {
            EXPECT_EQ(count_of(samples, flow_series(none, targets[t], addresses[t])), 0U) << none;
        }
        const std::string labels = "{target=\"" + targets[t] + "\",address=\"" + addresses[t] + "\"";
        EXPECT_EQ(count_of(samples, "udp_echo_probe_round_trip_seconds_count" + labels + "}"), count);
        EXPECT_EQ(count_of(samples, "udp_echo_probe_round_trip_seconds_bucket" + labels + ",le=\"+Inf\"}"), count);
        EXPECT_EQ(count_of(samples, "udp_echo_probe_round_trip_seconds_bucket" + labels + ",le=\"26.2144\"}"), count);
        // Each bucket holds those of every bucket below it: the counts never
        // fall from one bound to the next, up to all of them.
        std::uint64_t below = 0;
        for (const char *bound : default_bucket_bounds) {
            const std::uint64_t held =
                count_of(samples, "udp_echo_probe_round_trip_seconds_bucket" + labels + ",le=\"" + bound + "\"}");
            EXPECT_GE(held, below) << "le=" << bound;
            below = held;
        }
        EXPECT_EQ(below, count);
        const double sum = seconds_of(samples, "udp_echo_probe_round_trip_seconds_sum" + labels + "}");
        EXPECT_GT(sum, 0);
        EXPECT_LT(sum, static_cast<double>(count) * 5);
        const double last = seconds_of(samples, "udp_echo_probe_last_echo_timestamp_seconds{target=\"" + targets[t] + "\"}");
        EXPECT_GE(last, before_s - 1);
        EXPECT_LE(last, now_s + 1);
        if (addresses[t] != "::1") {
            ipv4_received += count;
        }
    }
    const double started = seconds_of(samples, "udp_echo_probe_start_time_seconds");
    EXPECT_GE(started, before_s - 1);
    EXPECT_LE(started, now_s + 1);
    EXPECT_EQ(samples.count("udp_echo_probe_info{version=\"" UDP_ECHO_PROBE_VERSION "\"}"), 1U);
    EXPECT_TRUE(server_->read_until([&](const std::string &out, const std::string &) {
        return count_lines_with(out, "Response sent") >= ipv4_received;
    })) << server_->out();
    EXPECT_EQ(count_lines_with(server_->out(), "Response sent"), ipv4_received);
    EXPECT_EQ(ipv6_->echoed(), localhost == "::1" ? 2 * count : count);
    EXPECT_EQ(monitor.stop(), 0) << monitor.output();
    // -q: the start line alone.
    EXPECT_EQ(count_lines_with(monitor.output(), "\n"), 1U) << monitor.output();
}

// A HOST alone is probed at port 7; with nothing there, each datagram is
// sent, answered by the system's port unreachable, and lost.
TEST_F(MonitorOfUdpEcho, TakesAHostAloneAtTheEchoPort)
{
    Monitor monitor({"-c", "3", "-i", "0.01", "-W", "5", "127.0.0.1"});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    EXPECT_NE(monitor.output().find("MONITOR 1 target: 127.0.0.1 (127.0.0.1:7)"), std::string::npos) << monitor.output();
    const auto samples = scrape_until_reads(port, flow_series("lost", "127.0.0.1", "127.0.0.1"), "3");
    EXPECT_EQ(count_of(samples, flow_series("sent", "127.0.0.1", "127.0.0.1")), 3U);
    EXPECT_EQ(count_of(samples, flow_series("received", "127.0.0.1", "127.0.0.1")), 0U);
    EXPECT_EQ(seconds_of(samples, "udp_echo_probe_last_echo_timestamp_seconds{target=\"127.0.0.1\"}"), 0);
    const std::string path_errors =
        "udp_echo_probe_path_errors_total{target=\"127.0.0.1\",address=\"127.0.0.1\",flow=\"0\",kind=\"";
    EXPECT_EQ(count_of(samples, path_errors + "port_unreachable\"}"), 3U);
    for (const char *kind : {"host_unreachable", "time_exceeded", "fragmentation_needed", "administratively_prohibited",
                             "other"}) {
        EXPECT_EQ(count_of(samples, path_errors + kind + "\"}"), 0U) << kind;
    }
    EXPECT_EQ(monitor.stop(), 0);
}

// Several flows: a series for each, numbered among its address's flows.
TEST_F(MonitorOfUdpEcho, GivesEachFlowItsSeries)
{
    const std::string target = "127.0.0.1:" + port_;
    Monitor monitor({"-c", "8", "-i", "0.01", "--flows", "4", target});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    const auto samples = scrape_until_reads(port, flow_series("received", target, "127.0.0.1", 3), "2");
    for (int flow = 0; flow < 4; ++flow) {
        EXPECT_EQ(count_of(samples, flow_series("sent", target, "127.0.0.1", flow)), 2U) << flow;
        EXPECT_EQ(count_of(samples, flow_series("received", target, "127.0.0.1", flow)), 2U) << flow;
    }
    EXPECT_EQ(samples.count(flow_series("sent", target, "127.0.0.1", 4)), 0U);
    EXPECT_EQ(count_of(samples, "udp_echo_probe_round_trip_seconds_count{target=\"" + target + "\",address=\"127.0.0.1\"}"),
              8U);
    EXPECT_EQ(monitor.stop(), 0);
}

// --buckets: the histogram's bounds as given, each counted as Prometheus
// counts them (at or below the bound), then +Inf.
TEST_F(MonitorOfUdpEcho, HasTheBucketsAsked)
{
    const std::string target = "127.0.0.1:" + port_;
    Monitor monitor({"-c", "5", "-i", "0.01", "--buckets", "0.000000001,0.5,2", target});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    const auto samples = scrape_until_reads(port, flow_series("received", target, "127.0.0.1"), "5");
    const std::string labels = "udp_echo_probe_round_trip_seconds_bucket{target=\"" + target + "\",address=\"127.0.0.1\",le=\"";
    EXPECT_EQ(count_of(samples, labels + "0.000000001\"}"), 0U);
    EXPECT_EQ(count_of(samples, labels + "0.5\"}"), 5U);
    EXPECT_EQ(count_of(samples, labels + "2\"}"), 5U);
    EXPECT_EQ(count_of(samples, labels + "+Inf\"}"), 5U);
    EXPECT_EQ(samples.count(labels + "26.2144\"}"), 0U);
    EXPECT_EQ(monitor.stop(), 0);
}

// promtool, Prometheus's own checker, finds nothing to say of the
// exposition: of several targets, flows and an address that echoes nothing.
TEST_F(MonitorOfUdpEcho, WritesWhatPromtoolFindsClean)
{
    if (!have_program("promtool")) {
        UDP_ECHO_SKIP_OR_FAIL("promtool is not installed (Debian's prometheus package has it)");
    }
    Monitor monitor({"-c", "4", "-i", "0.01", "-W", "0.2", "--flows", "2", "127.0.0.1:" + port_, "localhost", "127.0.0.2:" + port_});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    scrape_until_reads(port, flow_series("lost", "localhost", "127.0.0.1", 1), "2");
    const HttpAnswer answer = ask(port, scrape);
    ASSERT_EQ(answer.status, 200);
    char path[] = "/tmp/udp-echo-probe-exposition-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, answer.body.data(), answer.body.size()), static_cast<ssize_t>(answer.body.size()));
    close(fd);
    const ProbeRun check = run_command({"sh", "-c", std::string("promtool check metrics < ") + path});
    unlink(path);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
    EXPECT_EQ(monitor.stop(), 0);
}

struct RequestCase {
    const char *name;
    std::string request;
    int status;
    const char *header; // one the answer holds
};

// One monitor for every request: it answers each, whatever came before.
TEST(MonitorAnswersEachRequest, ByItsMethodAndPath)
{
    const std::vector<RequestCase> cases = {
        {"Scrape", scrape, 200, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
        {"ScrapeWithAQuery", "GET /metrics?module=udp HTTP/1.0\n\n", 200, "Connection: close\r\n"},
        {"Root", "GET / HTTP/1.1\r\n\r\n", 404, "Connection: close\r\n"},
        {"LongerPath", "GET /metricsx HTTP/1.1\r\n\r\n", 404, "Connection: close\r\n"},
        {"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "Allow: GET\r\n"},
        {"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", 405, "Allow: GET\r\n"},
        {"Http2", "GET /metrics HTTP/2.0\r\n\r\n", 400, "Connection: close\r\n"},
        {"NotHttp", "hello\r\n\r\n", 400, "Connection: close\r\n"},
        {"Huge", "GET /" + std::string(request_size_max, 'a') + " HTTP/1.1\r\n\r\n", 431, "Connection: close\r\n"},
    };
    Monitor monitor({"-i", "0.5", "127.0.0.1:9"});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    for (const RequestCase &request : cases) {
        SCOPED_TRACE(request.name);
        const HttpAnswer answer = ask(port, request.request);
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, request.status) << answer.head;
        EXPECT_NE(answer.head.find(request.header), std::string::npos) << answer.head;
        EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"), std::string::npos)
            << answer.head;
        EXPECT_EQ(answer.body.find("udp_echo_probe_sent_total") != std::string::npos, request.status == 200);
    }
    EXPECT_EQ(monitor.stop(), 0);
}

// What a scrape says the target's flows have sent so far.
std::uint64_t sent_so_far(std::uint16_t port, const std::string &target)
{
    const HttpAnswer answer = ask(port, scrape);
    EXPECT_TRUE(answer.answered) << "no answer while other clients hold their connections";
    EXPECT_EQ(answer.status, 200);
    const std::string series = "udp_echo_probe_sent_total{target=\"" + target + "\",";
    std::uint64_t sent = 0;
    for (const auto &[name, value] : samples_of(answer.body)) {
        if (name.rfind(series, 0) == 0) {
            sent += std::stoull(value);
        }
    }
    return sent;
}

// A client that connects and sends nothing, one that sends far more than a
// request, and one that asks and does not read: each holds its one
// connection, /metrics still answers and the probe still sends meanwhile,
// and each connection is closed by its deadline.
TEST_F(MonitorOfUdpEcho, ServesBesideClientsThatHoldOnToTheirConnections)
{
    const std::string target = "127.0.0.1:" + port_;
    // Enough flows that the answer outgrows the kernel's buffers of a client
    // that does not read.
    Monitor monitor({"-i", "0.01", "--flows", "64", target, "127.0.0.2:" + port_, "127.0.0.3:" + port_});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();

    const int silent = connect_to(port);
    const int flooding = connect_to(port);
    ASSERT_EQ(fcntl(flooding, F_SETFL, O_NONBLOCK), 0);
    const std::string junk(1 << 20, 'x');
    std::size_t flooded = 0;
    for (ssize_t sent = 0; sent >= 0 && flooded < junk.size(); flooded += static_cast<std::size_t>(std::max<ssize_t>(sent, 0))) {
        sent = send(flooding, junk.data() + flooded, junk.size() - flooded, MSG_NOSIGNAL);
        if (sent <= 0) {
            break;
        }
    }
    EXPECT_GE(flooded, request_size_max);
    constexpr int small_buffer = 4096;
    const int slow = connect_to(port, small_buffer);
    ASSERT_EQ(send(slow, scrape.data(), scrape.size(), MSG_NOSIGNAL), static_cast<ssize_t>(scrape.size()));

    std::uint64_t sent_before = sent_so_far(port, target);
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(50ms);
        const std::uint64_t sent_now = sent_so_far(port, target);
        EXPECT_GT(sent_now, sent_before) << "the probe stopped sending";
        sent_before = sent_now;
    }

    // Each is closed by the server by its deadline: the silent one with
    // nothing or a time-out, the flooding one after its refusal, the slow
    // one before its answer's end.
    std::string silent_got;
    EXPECT_TRUE(read_to_end(silent, &silent_got, connection_closed_deadline));
    std::string flooding_got;
    EXPECT_TRUE(read_to_end(flooding, &flooding_got, connection_closed_deadline));
    EXPECT_TRUE(flooding_got.empty() || flooding_got.rfind("HTTP/1.1 431 ", 0) == 0) << flooding_got.substr(0, 100);
    std::string slow_got;
    const auto end = Clock::now() + connection_closed_deadline;
    bool slow_closed = false;
    // Read now and then until the server has ended it, and then what its
    // kernel still holds of the answer.
    while (!slow_closed && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        char some[1 << 16];
        const ssize_t got = recv(slow, some, sizeof some, MSG_DONTWAIT);
        slow_closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (got > 0) {
            slow_got.append(some, static_cast<std::size_t>(got));
        }
    }
    EXPECT_TRUE(slow_closed);
    EXPECT_EQ(slow_got.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << slow_got.substr(0, 100);
    close(silent);
    close(flooding);
    close(slow);
    EXPECT_GT(sent_so_far(port, target), sent_before);
    EXPECT_EQ(monitor.stop(), 0) << monitor.output();
}

// Every connection taken by a silent client: a scrape waits in the backlog
// until a deadline frees one, and is answered then.
TEST(MonitorConnections, AreAFixedNumberFreedByTheirDeadline)
{
    Monitor monitor({"-i", "0.5", "127.0.0.1:9"});
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    std::vector<int> silent;
    for (std::size_t i = 0; i < connections_max; ++i) {
        silent.push_back(connect_to(port));
    }
    // The last of them is surely taken once a scrape after it is answered.
    const int waiting = connect_to(port);
    ASSERT_EQ(send(waiting, scrape.data(), scrape.size(), MSG_NOSIGNAL), static_cast<ssize_t>(scrape.size()));
    std::string early;
    EXPECT_FALSE(read_to_end(waiting, &early, 1s)) << "answered while every connection was taken";
    std::string answer;
    EXPECT_TRUE(read_to_end(waiting, &answer, connection_closed_deadline));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer.substr(0, 100);
    for (int fd : silent) {
        std::string nothing;
        EXPECT_TRUE(read_to_end(fd, &nothing, connection_closed_deadline));
        close(fd);
    }
    close(waiting);
    EXPECT_EQ(monitor.stop(), 0);
}

// Each minute a line for each target, of that minute alone: an answering
// target's counts and round trips, a silent one's loss.
TEST_F(MonitorOfUdpEcho, WritesALinePerTargetEachMinute)
{
    const std::string target = "127.0.0.1:" + port_;
    Monitor monitor({"-i", "0.05", "-W", "0.2", target, "127.0.0.1:9"});
    ASSERT_NE(monitor.metrics_port(), 0) << monitor.output();
    const std::regex answering("\n" + std::regex_replace(target, std::regex("\\."), "\\.") +
                               ": ([0-9]+) sent, ([0-9]+) received, [0-9.]+% loss, rtt p50 [0-9]+\\.[0-9]{3} ms "
                               "p99 [0-9]+\\.[0-9]{3} ms \\(last minute\\)\n");
    const std::regex silent("\n127\\.0\\.0\\.1:9: ([0-9]+) sent, 0 received, [0-9.]+% loss, rtt p50 - ms p99 - ms "
                            "\\(last minute\\)\n");
    const auto end = Clock::now() + 120s;
    std::smatch line;
    std::string output = monitor.output();
    while (Clock::now() < end && !std::regex_search(output, line, silent)) {
        std::this_thread::sleep_for(100ms);
        output = monitor.output();
    }
    ASSERT_TRUE(std::regex_search(output, line, answering)) << output;
    const std::uint64_t sent = std::stoull(line[1]);
    const std::uint64_t received = std::stoull(line[2]);
    // A minute of 50 ms turns, within what a loaded machine lets the
    // schedule keep; an echo may cross the minute's end.
    EXPECT_GT(sent, 100U);
    EXPECT_LE(sent, 1210U);
    EXPECT_LE(received, sent + 1);
    EXPECT_GE(received + 1, sent);
    EXPECT_EQ(monitor.stop(), 0);
    EXPECT_EQ(count_lines_with(monitor.output(), "(last minute)"), 2U) << monitor.output();
}

// The probe under a mount namespace of its own where `hosts` is mounted
// over /etc/hosts, so that a test gives names the addresses it wants.
std::vector<std::string> with_hosts_file(const std::string &hosts)
{
    return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
}

// A hosts file of the test's own, removed when it goes.
class HostsFile {
  public:
    HostsFile()
    {
        char path[] = "/tmp/udp-echo-probe-hosts-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = path;
    }
    ~HostsFile() { unlink(path_.c_str()); }
    HostsFile(const HostsFile &) = delete;
    HostsFile &operator=(const HostsFile &) = delete;
    void write(const std::string &text) const
    {
        std::ofstream out(path_, std::ios::trunc);
        out << text;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A target as typed is a label value: a quote and a backslash in it (a name
// that only a hosts file gives) are escaped, and promtool takes the result.
TEST(MonitorNames, EscapesATargetInItsLabel)
{
    if (!udp_echo_test::is_root() || !have_program("unshare") || !have_program("mount")) {
        UDP_ECHO_SKIP_OR_FAIL("a mount namespace needs root, unshare and mount");
    }
    HostsFile hosts;
    hosts.write("127.0.0.2 we\"ird\\name\n");
    LoopbackEcho echo("127.0.0.2", 0);
    ASSERT_TRUE(echo.bound());
    const std::string target = "we\"ird\\name:" + std::to_string(echo.port());
    Monitor monitor({"-c", "3", "-i", "0.01", target}, with_hosts_file(hosts.path()));
    const std::uint16_t port = monitor.metrics_port();
    ASSERT_NE(port, 0) << monitor.output();
    const std::string escaped = "we\\\"ird\\\\name:" + std::to_string(echo.port());
    scrape_until_reads(port, flow_series("received", escaped, "127.0.0.2"), "3");
    if (have_program("promtool")) {
        const HttpAnswer answer = ask(port, scrape);
        const ProbeRun check = run_command({"sh", "-c", "printf '%s' \"$0\" | promtool check metrics", answer.body});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    EXPECT_EQ(monitor.stop(), 0);
}

// A name that resolves to another address later is resolved again at
// --resolve-every: its flows send to the new address, whose series then
// counts their echoes, and no longer to the old one. The name is in a
// hosts file of the test's own, mounted over /etc/hosts in a mount
// namespace of the probe's; each address has an echo of the test's own.
TEST(MonitorNames, FollowsANameToItsNewAddress)
{
    if (!udp_echo_test::is_root() || !have_program("unshare") || !have_program("mount")) {
        UDP_ECHO_SKIP_OR_FAIL("a mount namespace needs root, unshare and mount");
    }
    HostsFile hosts;
    const auto write_hosts = [&](const std::string &address) { hosts.write(address + " watched.test\n"); };
    write_hosts("127.0.0.2");
    LoopbackEcho old_address("127.0.0.2", 0);
    ASSERT_TRUE(old_address.bound());
    LoopbackEcho new_address("127.0.0.3", old_address.port());
    if (!new_address.bound()) {
        GTEST_SKIP() << "127.0.0.3's port " << old_address.port() << " is taken";
    }
    const std::string port_ = std::to_string(old_address.port());
    const std::string target = "watched.test:" + port_;
    {
        Monitor monitor({"-i", "0.01", "-W", "0.5", "--resolve-every", "0.2", target}, with_hosts_file(hosts.path()));
        const std::uint16_t port = monitor.metrics_port();
        ASSERT_NE(port, 0) << monitor.output();
        scrape_until(port, [&](const auto &now) {
            const auto received = now.find(flow_series("received", target, "127.0.0.2"));
            return received != now.end() && std::stoull(received->second) >= 3;
        });
        write_hosts("127.0.0.3");
        std::uint64_t moved_at = 0;
        const auto later = scrape_until(port, [&](const auto &now) {
            const auto received = now.find(flow_series("received", target, "127.0.0.3"));
            if (received == now.end()) {
                return false;
            }
            moved_at = moved_at == 0 ? std::stoull(received->second) : moved_at;
            return std::stoull(received->second) >= moved_at + 3;
        });
        EXPECT_EQ(later.count(flow_series("received", target, "127.0.0.2")), 0U);
        // What the flow's echoes counted, the new address's echo sent.
        EXPECT_GE(new_address.echoed(), 3U);
        const std::uint64_t old_echoed = old_address.echoed();
        scrape_until(port, [&](const auto &now) {
            const auto received = now.find(flow_series("received", target, "127.0.0.3"));
            return received != now.end() && std::stoull(received->second) >= moved_at + 6;
        });
        // One datagram may have been on its way to the old address as the
        // flow turned; none more.
        EXPECT_LE(old_address.echoed(), old_echoed + 1);
        EXPECT_NE(monitor.output().find(target + ": now 127.0.0.3:" + port_ + " (was 127.0.0.2:" + port_ + ")\n"),
                  std::string::npos)
            << monitor.output();
        EXPECT_EQ(monitor.stop(), 0);
    }
}

// SIGINT stops a monitor as SIGTERM does, with status 0; it writes no
// summary.
TEST(MonitorStop, BySigintEndsWithStatusZero)
{
    Monitor monitor({"-i", "0.05", "127.0.0.1:9"});
    ASSERT_NE(monitor.metrics_port(), 0) << monitor.output();
    EXPECT_EQ(monitor.stop(SIGINT), 0);
    EXPECT_EQ(monitor.output().find("statistics"), std::string::npos) << monitor.output();
}

struct CommandCase {
    const char *name;
    std::vector<std::string> arguments; // "PORT" is the responder's port
    int status;
    const char *error; // what standard error holds
};

// Without --metrics the command line is what it was; with it, each target
// is HOST, HOST:PORT or [IPV6]:PORT, and what would end or judge the run is
// refused.
TEST(MonitorCommandLine, KeepsHostAndPortAndRefusesWhatAMonitorCannotTake)
{
    Launch launch;
    launch.arguments = {"0"};
    ServerProcess server(launch);
    const auto bound = server.wait_until_serving();
    ASSERT_TRUE(bound.has_value());
    const std::string port = std::to_string(*bound);
    const std::vector<CommandCase> cases = {
        {"HostAndPort", {"-q", "-c", "1", "127.0.0.1", "PORT"}, 0, ""},
        {"HostColonPortWithoutMetrics", {"-c", "1", "127.0.0.1:PORT"}, 2, "cannot resolve 127.0.0.1:PORT"},
        {"TwoHostsWithoutMetrics", {"-c", "1", "127.0.0.1", "PORT", "localhost"}, 2, "unexpected argument 'localhost'"},
        {"ResolveEveryWithoutMetrics", {"--resolve-every", "5", "127.0.0.1", "PORT"}, 2, "only a monitor"},
        {"BucketsWithoutMetrics", {"--buckets", "0.1", "127.0.0.1", "PORT"}, 2, "only a monitor"},
        {"NoTarget", {"--metrics", "0"}, 2, "no TARGET given"},
        {"PortZero", {"--metrics", "0", "127.0.0.1:0"}, 2, "invalid target '127.0.0.1:0'"},
        {"PortTooLarge", {"--metrics", "0", "127.0.0.1:65536"}, 2, "invalid target"},
        {"EmptyPort", {"--metrics", "0", "127.0.0.1:"}, 2, "invalid target"},
        {"UnclosedBracket", {"--metrics", "0", "[::1:PORT"}, 2, "invalid target"},
        {"BracketWithoutColon", {"--metrics", "0", "[::1]PORT"}, 2, "invalid target"},
        {"EmptyHost", {"--metrics", "0", ":PORT"}, 2, "invalid target"},
        {"Deadline", {"--metrics", "0", "-w", "1", "127.0.0.1:PORT"}, 2, "-w: a monitor"},
        {"Json", {"--metrics", "0", "--json", "127.0.0.1:PORT"}, 2, "--json: a monitor"},
        {"MaxLoss", {"--metrics", "0", "--max-loss", "1", "127.0.0.1:PORT"}, 2, "--max-loss: a monitor"},
        {"BucketsDecreasing", {"--metrics", "0", "--buckets", "0.2,0.1", "127.0.0.1:PORT"}, 2, "invalid bucket list"},
        {"BucketsEmptyItem", {"--metrics", "0", "--buckets", "0.1,,0.2", "127.0.0.1:PORT"}, 2, "invalid bucket list"},
        {"BucketZero", {"--metrics", "0", "--buckets", "0", "127.0.0.1:PORT"}, 2, "invalid bucket list"},
        {"MetricsAtAName", {"--metrics", "localhost:0", "127.0.0.1:PORT"}, 2, "invalid address 'localhost:0' for --metrics"},
        {"MetricsWithoutPort", {"--metrics", "127.0.0.1", "127.0.0.1:PORT"}, 2, "invalid address '127.0.0.1' for --metrics"},
        {"UnknownTarget", {"--metrics", "0", "no-such-host.invalid:PORT"}, 2, "cannot resolve no-such-host.invalid: "},
    };
    for (const CommandCase &command : cases) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> arguments;
        for (std::string argument : command.arguments) {
            const std::size_t at = argument.find("PORT");
            if (at != std::string::npos) {
                argument.replace(at, 4, port);
            }
            arguments.push_back(argument);
        }
        std::string error = command.error;
        if (const std::size_t at = error.find("PORT"); at != std::string::npos) {
            error.replace(at, 4, port);
        }
        const ProbeRun run = run_probe(arguments);
        EXPECT_EQ(run.status, command.status) << run.out << run.err;
        EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
    }
}

} // namespace
} // namespace udp_echo_probe_test
