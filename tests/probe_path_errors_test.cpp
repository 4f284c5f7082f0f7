// What the path itself tells the probe: the ICMP errors that answer its
// datagrams (a closed port on the loopback; over a path routed through a
// namespace of the test's own, the router's time exceeded and fragmentation
// needed, and an nftables reject), each on its line, counted by kind and
// ending its datagram's wait at once; and the time to live each echo came
// with. The round trips are the system's: time that the probe spent held
// up by its own output does not enter them.
#include "probe_support.h"

#include "net.h"
#include "serving.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

extern char **environ;

namespace udp_echo_probe_test {
namespace {

// Every wait below is longer than a run that stopped waiting for its
// answered datagrams could take; a run that waits one out takes longer
// than half of it.
constexpr char long_wait[] = "50";
constexpr double half_the_wait_s = 25;

Json json_of(const ProbeRun &run)
{
    const std::optional<Json> document = parse_json(run.out);
    EXPECT_TRUE(document.has_value()) << "not one JSON document: " << run.out << run.err;
    return document.value_or(Json{});
}

// A port on `address` that nothing has bound: the system's choice for a
// socket that is then closed. Nothing of the test binds it again.
std::uint16_t closed_port(const std::string &address)
{
    const bool ipv6 = address.find(':') != std::string::npos;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage own{};
    socklen_t length = 0;
    if (ipv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&own);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&own);
        in4->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
        length = sizeof *in4;
    }
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&own), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length) == 0) {
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port
                          : reinterpret_cast<sockaddr_in *>(&own)->sin_port);
    }
    close(fd);
    EXPECT_NE(port, 0);
    return port;
}

std::size_t lines_matching(const std::string &text, const std::regex &pattern)
{
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The error line of each of `count` datagrams of flow 0, in order, from
// `sender`, in `words`; and no datagram of them waited out.
void expect_error_lines(const ProbeRun &run, const std::string &sender, const std::string &words, unsigned count)
{
    for (unsigned sequence = 0; sequence < count; ++sequence) {
        const std::string line =
            "\nFrom " + sender + ": flow=0 seq=" + std::to_string(sequence) + " " + words + "\n";
        EXPECT_NE(run.out.find(line), std::string::npos) << "no line" << line << "in:\n" << run.out << run.err;
    }
    EXPECT_EQ(lines_matching(run.out, std::regex("\nFrom ")), count) << run.out;
    EXPECT_EQ(run.out.find("no echo"), std::string::npos) << run.out;
}

// The --json run's counts: every datagram sent, lost and answered by an
// error of `kind`, none of another kind, in the total and in the flow; and
// it ended without waiting out its wait.
void expect_error_counts(const Json &summary, const std::string &kind, std::uint64_t count)
{
    const std::vector<std::string> kinds = {"port_unreachable", "host_unreachable", "time_exceeded",
                                            "fragmentation_needed", "prohibited", "other"};
    for (const Json *object : {&summary["total"], &summary["addresses"][0], &summary["addresses"][0]["flows"][0]}) {
        EXPECT_EQ((*object)["sent"].count(), count);
        EXPECT_EQ((*object)["received"].count(), 0U);
        EXPECT_EQ((*object)["lost"].count(), count);
        for (const std::string &each : kinds) {
            EXPECT_EQ((*object)["path_errors"][each].count(), each == kind ? count : 0U) << each;
        }
    }
    EXPECT_LT(summary["duration_s"].number, half_the_wait_s);
    EXPECT_EQ(summary["exit_status"].count(), 1U);
}

struct ClosedPortCase {
    const char *name;
    const char *address;
    const char *words; // ping's, for the family
};

class ClosedPort : public testing::TestWithParam<ClosedPortCase> {};

// Nothing bound on the port: the system answers each datagram with a port
// unreachable, which the probe prints as ping does, counts and does not
// wait out.
TEST_P(ClosedPort, AnswersEachDatagramWithPortUnreachable)
{
    const ClosedPortCase &c = GetParam();
    const std::string port = std::to_string(closed_port(c.address));
    const ProbeRun run = run_probe({"-c", "3", "-i", "0.2", "-W", long_wait, c.address, port});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    expect_error_lines(run, c.address, c.words, 3);
    EXPECT_NE(run.out.find("\n3 sent, 0 received, 100% loss"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\npath errors: 3 port unreachable\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");

    const ProbeRun json = run_probe({"-c", "3", "-i", "0.2", "-W", long_wait, "--json", c.address, port});
    EXPECT_EQ(json.status, 1) << json.out << json.err;
    expect_error_counts(json_of(json), "port_unreachable", 3);
}

const ClosedPortCase closed_ports[] = {
    {"IPv4", "127.0.0.1", "Destination Port Unreachable"},
    {"IPv6", "::1", "Port unreachable"},
};
INSTANTIATE_TEST_SUITE_P(Loopback, ClosedPort, testing::ValuesIn(closed_ports),
                         [](const testing::TestParamInfo<ClosedPortCase> &each) { return each.param.name; });

// A flood is answered the same way, and its window does not wait either:
// each error frees its datagram's place.
TEST(ClosedPortFlood, EndsOnceEveryDatagramIsAnswered)
{
    const std::string port = std::to_string(closed_port("127.0.0.1"));
    const ProbeRun run = run_probe({"-f", "-c", "40", "--window", "4", "-W", long_wait, "--json", "127.0.0.1", port});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    expect_error_counts(json_of(run), "port_unreachable", 40);
}

// The time to live of the echoes is the responder's own less the hops on
// the way; on the loopback, the system's default.
TEST(EchoTimeToLive, IsTheSystemsDefaultOnTheLoopback)
{
    std::ifstream setting("/proc/sys/net/ipv4/ip_default_ttl");
    int default_ttl = 0;
    ASSERT_TRUE(setting >> default_ttl);
    const Peer responder({server_binary(), "0"});
    const std::optional<std::uint16_t> port = responder.port();
    ASSERT_TRUE(port) << responder.output();
    const ProbeRun run = run_probe({"-c", "3", "-i", "0.05", "127.0.0.1", std::to_string(*port)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lines_matching(run.out, std::regex(": flow=0 seq=[0-2] ttl=" + std::to_string(default_ttl) +
                                                 " time=[0-9.]+ ms\n")),
              3U)
        << run.out;
}

// A system that does not know the arrival-time option at all (qemu's
// user-mode emulation, for one) still runs the probe, which then reads each
// arrival time itself; any other refusal of it is a failure to open the flow.
TEST(ArrivalTimeOption, UnknownToTheSystemLeavesTheProbesOwnReading)
{
    const Peer responder({server_binary(), "0"});
    const std::optional<std::uint16_t> port = responder.port();
    ASSERT_TRUE(port) << responder.output();
    const std::vector<std::string> arguments = {"-c", "3", "-i", "0.05", "127.0.0.1", std::to_string(*port)};
    const auto refusing_with = [](int error) {
        return std::vector<std::string>{"env", std::string("LD_PRELOAD=") + FAULT_LIBRARY,
                                        "UDP_ECHO_FAULT=setsockopt/SO_TIMESTAMPNS:*:" + std::to_string(error)};
    };
    const ProbeRun unknown = run_probe(arguments, refusing_with(ENOPROTOOPT));
    ASSERT_EQ(unknown.status, 0) << unknown.out << unknown.err;
    EXPECT_EQ(lines_matching(unknown.out, std::regex(": flow=0 seq=[0-2] ttl=[0-9]+ time=[0-9.]+ ms\n")), 3U)
        << unknown.out;
    const ProbeRun refused = run_probe(arguments, refusing_with(EPERM));
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("asking for each echo's arrival time"), std::string::npos) << refused.err;
}

// Three namespaces: the probe's, a router's and the responder's, on two
// veth links, 10.62.1.0/24 and fd62:1::/64 between the probe and the
// router, 10.62.2.0/24 and fd62:2::/64 between the router and the
// responder. The router sends its errors without a rate limit. The
// responder is the test's own: a socket of the responder's namespace that
// echoes each datagram with a time to live (hop limit) of responder_ttl.
constexpr int responder_ttl = 50;

class TtlResponder {
  public:
    TtlResponder(const NamedNamespace &side, bool ipv6)
    {
        fd_ = side.socket_inside(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_storage own{};
        own.ss_family = static_cast<sa_family_t>(ipv6 ? AF_INET6 : AF_INET);
        socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const int ttl = responder_ttl;
        const bool set = ipv6 ? setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0
                              : setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
        EXPECT_TRUE(set) << std::strerror(errno);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&own), length) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&own), &length) == 0) {
            port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port
                               : reinterpret_cast<sockaddr_in *>(&own)->sin_port);
        }
        EXPECT_NE(port_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~TtlResponder()
    {
        stop_and_join(&stop_, &thread_);
        close(fd_);
    }
    TtlResponder(const TtlResponder &) = delete;
    TtlResponder &operator=(const TtlResponder &) = delete;
    std::string port() const { return std::to_string(port_); }

  private:
    void serve()
    {
        constexpr int look_ms = 20; // how often it looks whether it is to stop
        char buffer[65536];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, look_ms) != 1) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (got >= 0) {
                sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr *>(&from), length);
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Family {
    const char *name;
    bool ipv6;
};

class RoutedPath : public testing::TestWithParam<Family> {
  protected:
    void SetUp() override
    {
        if (!udp_echo_test::is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("namespaces of the test's own need root");
        }
        probe_side_.emplace();
        router_.emplace();
        responder_side_.emplace();
        if (!probe_side_->made() || !router_->made() || !responder_side_->made()) {
            UDP_ECHO_SKIP_OR_FAIL("making network namespaces needs root and iproute2");
        }
        ASSERT_TRUE(link(*probe_side_, "probe0", "10.62.1.1", "fd62:1::1", *router_, "near0", "10.62.1.2",
                         "fd62:1::2"));
        ASSERT_TRUE(link(*router_, "far0", "10.62.2.1", "fd62:2::1", *responder_side_, "responder0", "10.62.2.2",
                         "fd62:2::2"));
        // The errors go out however many come: no limit per peer, and none
        // of the errors is a kind that the system's limit in all counts.
        for (const char *setting : {"ipv4/ip_forward=1", "ipv6/conf/all/forwarding=1", "ipv4/icmp_ratelimit=0",
                                    "ipv4/icmp_ratemask=0", "ipv6/icmp/ratelimit=0"}) {
            ASSERT_TRUE(set_in(*router_, setting)) << setting;
            ASSERT_TRUE(set_in(*responder_side_, setting)) << setting;
        }
        ASSERT_EQ(probe_side_->run({"ip", "route", "add", "default", "via", "10.62.1.2"}), 0);
        ASSERT_EQ(probe_side_->run({"ip", "-6", "route", "add", "default", "via", "fd62:1::2"}), 0);
        ASSERT_EQ(responder_side_->run({"ip", "route", "add", "default", "via", "10.62.2.1"}), 0);
        ASSERT_EQ(responder_side_->run({"ip", "-6", "route", "add", "default", "via", "fd62:2::1"}), 0);
    }

    // Writes "NAME=VALUE" to /proc/sys/net/NAME inside the namespace.
    static bool set_in(const NamedNamespace &side, const std::string &setting)
    {
        const std::size_t equals = setting.find('=');
        return side.run({"sh", "-c", "echo " + setting.substr(equals + 1) + " > /proc/sys/net/" +
                                         setting.substr(0, equals)}) == 0;
    }

    static bool link(const NamedNamespace &one, const std::string &one_link, const std::string &one_ipv4,
                     const std::string &one_ipv6, const NamedNamespace &other, const std::string &other_link,
                     const std::string &other_ipv4, const std::string &other_ipv6)
    {
        return run_command({"ip", "link", "add", one_link, "netns", one.name(), "type", "veth", "peer", "name",
                            other_link, "netns", other.name()})
                       .status == 0 &&
               one.run({"ip", "address", "add", one_ipv4 + "/24", "dev", one_link}) == 0 &&
               one.run({"ip", "address", "add", one_ipv6 + "/64", "dev", one_link, "nodad"}) == 0 &&
               one.run({"ip", "link", "set", one_link, "up"}) == 0 &&
               other.run({"ip", "address", "add", other_ipv4 + "/24", "dev", other_link}) == 0 &&
               other.run({"ip", "address", "add", other_ipv6 + "/64", "dev", other_link, "nodad"}) == 0 &&
               other.run({"ip", "link", "set", other_link, "up"}) == 0;
    }

    bool ipv6() const { return GetParam().ipv6; }
    std::string responder() const { return ipv6() ? "fd62:2::2" : "10.62.2.2"; }
    std::string router_near() const { return ipv6() ? "fd62:1::2" : "10.62.1.2"; }

    // The responder on its side; its port.
    std::string start_responder()
    {
        responder_.emplace(*responder_side_, ipv6());
        return responder_->port();
    }

    ProbeRun probe(const std::vector<std::string> &arguments)
    {
        return run_probe(arguments, probe_side_->exec());
    }

    std::optional<NamedNamespace> probe_side_, router_, responder_side_;
    std::optional<TtlResponder> responder_;
};

// -t 1: the router the datagrams reach first answers each with time
// exceeded; -t 2 is enough to reach the responder, whose echoes come with
// its time to live less the router's hop.
TEST_P(RoutedPath, TellsTheFirstRoutersTimeExceededAndEachEchosTimeToLive)
{
    const std::string port = start_responder();
    const ProbeRun expired = probe({"-t", "1", "-c", "2", "-i", "0.2", "-W", long_wait, responder(), port});
    EXPECT_EQ(expired.status, 1) << expired.out << expired.err;
    expect_error_lines(expired, router_near(), ipv6() ? "Hop limit" : "Time to live exceeded", 2);
    const ProbeRun counted =
        probe({"-t", "1", "-c", "2", "-i", "0.2", "-W", long_wait, "--json", responder(), port});
    expect_error_counts(json_of(counted), "time_exceeded", 2);

    const ProbeRun reached = probe({"-t", "2", "-c", "3", "-i", "0.05", "-W", long_wait, responder(), port});
    ASSERT_EQ(reached.status, 0) << reached.out << reached.err;
    EXPECT_EQ(lines_matching(reached.out, std::regex(": flow=0 seq=[0-2] ttl=" + std::to_string(responder_ttl - 1) +
                                                     " time=[0-9.]+ ms\n")),
              3U)
        << reached.out;
}

// A link beyond the router narrower than the datagram, which may not be
// fragmented: the router's error gives the link's MTU.
TEST_P(RoutedPath, TellsFragmentationNeededWithTheMtuTheRouterGives)
{
    const std::string port = start_responder();
    const int mtu = ipv6() ? 1280 : 1000; // IPv6 allows no link below 1280
    const std::string size = std::to_string(mtu + 100);
    ASSERT_EQ(router_->run({"ip", "link", "set", "far0", "mtu", std::to_string(mtu)}), 0);
    const ProbeRun run = probe({"-c", "1", "-s", size, "-M", "do", "-W", long_wait, responder(), port});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string words = ipv6() ? "Packet too big: mtu=" + std::to_string(mtu)
                                     : "Frag needed and DF set (mtu = " + std::to_string(mtu) + ")";
    expect_error_lines(run, router_near(), words, 1);

    // The probe's side now knows the path's MTU and would refuse the next
    // datagram itself: it forgets it first, so that the error is counted
    // again.
    ASSERT_EQ(probe_side_->run({"ip", ipv6() ? "-6" : "-4", "route", "flush", "cache"}), 0);
    const ProbeRun json = probe({"-c", "1", "-s", size, "-M", "do", "-W", long_wait, "--json", responder(), port});
    const Json summary = json_of(json);
    ASSERT_EQ(summary["total"]["not_sent"].count(), 0U) << json.out;
    expect_error_counts(summary, "fragmentation_needed", 1);
}

// nftables on the responder rejects the datagrams as administratively
// prohibited.
TEST_P(RoutedPath, TellsAnAdministrativeRejectAsProhibited)
{
    if (!have_program("nft")) {
        UDP_ECHO_SKIP_OR_FAIL("nft is not installed (Debian's nftables has it)");
    }
    const std::string port = start_responder();
    char path[] = "/tmp/udp-echo-probe-reject-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "table inet reject_probe {\n"
                           "  chain in {\n"
                           "    type filter hook input priority 0;\n"
                           "    udp dport " + port + " reject with icmpx type admin-prohibited\n"
                           "  }\n"
                           "}\n";
    const int loaded = responder_side_->run({"nft", "-f", path});
    unlink(path);
    ASSERT_EQ(loaded, 0);
    const ProbeRun run = probe({"-c", "2", "-i", "0.2", "-W", long_wait, responder(), port});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    expect_error_lines(run, responder(), ipv6() ? "Administratively prohibited" : "Packet filtered", 2);
    const ProbeRun json = probe({"-c", "2", "-i", "0.2", "-W", long_wait, "--json", responder(), port});
    expect_error_counts(json_of(json), "prohibited", 2);
}

const Family families[] = {{"IPv4", false}, {"IPv6", true}};
INSTANTIATE_TEST_SUITE_P(Each, RoutedPath, testing::ValuesIn(families),
                         [](const testing::TestParamInfo<Family> &each) { return each.param.name; });

// A responder of the test's own on the loopback that holds each datagram
// until it has one from each of `burst` flows, then echoes them all at
// once; a burst left short is echoed once nothing more has come for a
// while.
class BurstResponder {
  public:
    explicit BurstResponder(std::size_t burst) : burst_(burst)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof own;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&own), length) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&own), &length) == 0) {
            port_ = ntohs(own.sin_port);
        }
        EXPECT_NE(port_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~BurstResponder()
    {
        stop_and_join(&stop_, &thread_);
        close(fd_);
    }
    BurstResponder(const BurstResponder &) = delete;
    BurstResponder &operator=(const BurstResponder &) = delete;
    std::string port() const { return std::to_string(port_); }

  private:
    struct Held {
        std::string bytes;
        sockaddr_in from;
    };

    void release(std::vector<Held> *held)
    {
        for (const Held &each : *held) {
            sendto(fd_, each.bytes.data(), each.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&each.from),
                   sizeof each.from);
        }
        held->clear();
    }

    void serve()
    {
        constexpr int quiet_ms = 50; // a short burst goes once nothing came for this long
        std::vector<Held> held;
        char buffer[65536];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, quiet_ms) != 1) {
                release(&held);
                continue;
            }
            Held each{};
            socklen_t length = sizeof each.from;
            const ssize_t got =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&each.from), &length);
            if (got < 0) {
                continue;
            }
            each.bytes.assign(buffer, static_cast<std::size_t>(got));
            held.push_back(each);
            if (held.size() == burst_) {
                release(&held);
            }
        }
    }

    std::size_t burst_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The probe with its standard output on a pipe that the test leaves unread
// for `hold`, then reads to the end; its output and status.
ProbeRun run_with_output_held(const std::vector<std::string> &arguments, std::chrono::milliseconds hold)
{
    ProbeRun result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }
    std::vector<std::string> words = {probe_binary()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = argument_vector(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failure != 0) {
        close(out[0]);
        ADD_FAILURE() << "posix_spawn: " << std::strerror(failure);
        return result;
    }
    std::this_thread::sleep_for(hold);
    char buffer[65536];
    for (;;) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(probe_deadline.count())) != 1) {
            ADD_FAILURE() << "the probe wrote nothing more within the deadline";
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// Sixteen flows on one thread, whose echoes come sixteen at once, their
// echo lines on a pipe that is not read for a while: once the pipe is full
// the probe stalls in the write of a burst's first line while the other
// fifteen echoes wait in their sockets. Their round trips are from the
// system's arrival times, not from when the probe got round to them: the
// longest stays far below the stall. (A machine too slow to fill the pipe
// before the hold ends stalls less, and the bound still holds.)
TEST(KernelArrivalTime, LeavesTheProbesOwnStallsOutOfTheRoundTrips)
{
    constexpr auto hold = std::chrono::milliseconds(4000);
    constexpr double longest_ms = 1000;
    constexpr std::size_t flows = 16;
    const BurstResponder responder(flows);
    const ProbeRun run = run_with_output_held(
        {"--flows", std::to_string(flows), "-i", "0.001", "-c", "3008", "-W", "30", "127.0.0.1", responder.port()},
        hold);
    ASSERT_EQ(run.status, 0) << run.out;
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(run.out, figures,
                                  std::regex("\nrtt min/mean/max/mdev = [0-9.]+/[0-9.]+/([0-9.]+)/[0-9.]+ ms\n")))
        << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
    EXPECT_LT(std::stod(figures[1].str()), longest_ms) << figures[0];
    EXPECT_NE(run.out.find("\n3008 sent, 3008 received, 0% loss"), std::string::npos);
}

} // namespace
} // namespace udp_echo_probe_test
