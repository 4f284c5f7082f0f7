// The probe over paths that misbehave, between two network namespaces of
// the test's own: nftables dropping a share of the echoes at random and
// duplicating a share, a responder of the test's own that reorders,
// corrupts, truncates, answers late and answers from another port, and a
// link whose MTU is below the datagram with -M do. Each count is the one
// the path produced: nftables' own counters, or the responder's tally.
#include "probe_support.h"

#include "net.h"
#include "payload_check.h"
#include "serving.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

namespace udp_echo_probe_test {
namespace {

// Why a test that loads rules ends where nft is not there: each such test
// looks in its own body, so that skipping ends the test itself.
constexpr char no_nftables[] = "nft is not installed (Debian's nftables has it)";

// Both sides linked.
class PathTest : public LinkedPairTest {
  protected:
    // Loads `rules` into the responder's side.
    void load_rules(const std::string &rules)
    {
        char path[] = "/tmp/udp-echo-probe-rules-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::ofstream(path) << rules;
        const int status = link_->responder_side().run({"nft", "-f", path});
        unlink(path);
        ASSERT_EQ(status, 0) << rules;
    }

    // The packets that the named counter of table `ip path` has counted.
    std::uint64_t counted(const std::string &counter)
    {
        std::vector<std::string> command = link_->responder_side().exec();
        command.insert(command.end(), {"nft", "-j", "list", "counter", "ip", "path", counter});
        const ProbeRun listing = run_command(command);
        const std::optional<Json> document = parse_json(listing.out);
        EXPECT_TRUE(document) << listing.out << listing.err;
        if (!document) {
            return UINT64_MAX;
        }
        for (const Json &item : (*document)["nftables"].items) {
            if (item.members.count("counter") != 0) {
                return item["counter"]["packets"].count();
            }
        }
        ADD_FAILURE() << "no counter in " << listing.out;
        return UINT64_MAX;
    }

    // udp-echo on the responder's side, on the first processor this test
    // may use where asked; its port.
    std::uint16_t start_udp_echo(bool on_one_processor = false)
    {
        std::vector<std::string> command = link_->responder_side().exec();
        if (on_one_processor) {
            command.insert(command.end(), {"taskset", "-c", std::to_string(first_processor())});
        }
        command.insert(command.end(), {server_binary(), "0"});
        server_.emplace(command);
        const std::optional<std::uint16_t> port = server_->port();
        EXPECT_TRUE(port) << server_->output();
        return port.value_or(0);
    }

    static int first_processor()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
                if (CPU_ISSET(static_cast<std::size_t>(processor), &allowed)) {
                    return processor;
                }
            }
        }
        return 0;
    }

    std::optional<Peer> server_;
};

Json json_of(const ProbeRun &run)
{
    const std::optional<Json> document = parse_json(run.out);
    EXPECT_TRUE(document.has_value()) << "not one JSON document: " << run.out << run.err;
    return document.value_or(Json{});
}

// A fifth of the echoes dropped at random: the probe's loss is exactly what
// nftables dropped, and within four standard deviations of the share;
// --max-loss decides the status by it.
TEST_F(PathTest, CountsAsLostExactlyWhatNftablesDropsAtRandom)
{
    if (!have_program("nft")) {
        UDP_ECHO_SKIP_OR_FAIL(no_nftables);
    }
    const std::uint16_t port = start_udp_echo();
    ASSERT_NE(port, 0);
    load_rules("table ip path {\n"
               "  counter dropped {}\n"
               "  chain out {\n"
               "    type filter hook output priority 0;\n"
               "    udp sport " + std::to_string(port) + " numgen random mod 1000 < 200 counter name dropped drop\n"
               "  }\n"
               "}\n");
    constexpr double share = 0.2;
    constexpr std::uint64_t datagrams = 3000;
    const ProbeRun run = probe({"-f", "-c", std::to_string(datagrams), "--flows", "4", "--threads", "2", "--window", "32",
                                "-W", "0.25", "--max-loss", "30", "--json", link_->responder_ipv4(),
                                std::to_string(port)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    const std::uint64_t lost = summary["total"]["lost"].count();
    EXPECT_EQ(lost, counted("dropped"));
    EXPECT_EQ(summary["total"]["sent"].count(), datagrams);
    EXPECT_EQ(summary["total"]["received"].count(), datagrams - lost);
    EXPECT_EQ(summary["total"]["late"].count(), 0U);
    const double deviation = std::sqrt(static_cast<double>(datagrams) * share * (1 - share));
    EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(datagrams) * share, 4 * deviation);
    EXPECT_NEAR(summary["total"]["loss_percent"].number, 100.0 * static_cast<double>(lost) / datagrams, 1e-3);
    std::uint64_t lost_by_flows = 0;
    for (const Json &flow : summary["addresses"][0]["flows"].items) {
        lost_by_flows += flow["lost"].count();
    }
    EXPECT_EQ(lost_by_flows, lost);

    const std::uint64_t before = counted("dropped");
    const ProbeRun strict = probe({"-f", "-c", "500", "--window", "32", "-W", "0.25", "--max-loss", "10", "--json",
                                   link_->responder_ipv4(), std::to_string(port)});
    ASSERT_EQ(strict.status, 1) << strict.out << strict.err;
    EXPECT_EQ(json_of(strict)["total"]["lost"].count(), counted("dropped") - before);
}

// A quarter of the echoes sent twice: the probe counts each copy as
// duplicated, and every datagram received once.
//
// Every copy reaches the probe before the echo it waits for last. The
// server runs on one processor, so that each echo and each copy, made in
// the same send, enter the link's queue of that processor in the order they
// were sent; and no copy is made of a flow's last window of datagrams. The
// last of those is sent only once every earlier datagram of its flow is
// answered, so its echo leaves the server after every copy of that flow,
// and the probe reads the flow's socket in order up to it.
TEST_F(PathTest, CountsAsDuplicatedExactlyWhatNftablesDuplicates)
{
    if (!have_program("nft")) {
        UDP_ECHO_SKIP_OR_FAIL(no_nftables);
    }
    constexpr unsigned flows = 2;
    constexpr unsigned per_flow = 1000;
    constexpr unsigned window = 16;
    const std::uint16_t port = start_udp_echo(/*on_one_processor=*/true);
    ASSERT_NE(port, 0);
    // The copy passes the chain again, marked, so that it is neither copied
    // nor counted a second time. The sequence follows the UDP header and the
    // stamp's run and flow.
    constexpr std::size_t udp_header_bits = 64;
    constexpr std::size_t sequence_at_bits = udp_header_bits + 8 * (stamp_run_size + stamp_flow_size);
    static_assert(stamp_sequence_size == 8);
    load_rules("table ip path {\n"
               "  counter copied {}\n"
               "  chain out {\n"
               "    type filter hook output priority 0;\n"
               "    udp sport " + std::to_string(port) + " meta mark 0 @th," + std::to_string(sequence_at_bits) + ",64 < " +
               std::to_string(per_flow - window) + " numgen random mod 100 < 25 "
               "counter name copied meta mark set 1 dup to " + link_->probe_ipv4() + "\n"
               "  }\n"
               "}\n");
    const ProbeRun run = probe({"-f", "-c", std::to_string(flows * per_flow), "--flows", std::to_string(flows),
                                "--window", std::to_string(window), "--json", link_->responder_ipv4(),
                                std::to_string(port)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    const std::uint64_t copies = counted("copied");
    EXPECT_GT(copies, 300U);
    EXPECT_EQ(summary["total"]["duplicated"].count(), copies);
    EXPECT_EQ(summary["total"]["received"].count(), flows * per_flow);
    EXPECT_EQ(summary["total"]["lost"].count(), 0U);
    EXPECT_EQ(summary["total"]["late"].count(), 0U);
    EXPECT_EQ(summary["total"]["corrupted"].count(), 0U);
}

// A responder of the test's own, in the responder's namespace: by each
// datagram's place in the order of arrival, it echoes it, or corrupts it,
// cuts it short, answers from another port, holds it back behind the next
// one, or holds it back until its wait is surely over. It counts what it
// did.
//
// What is held past the wait goes by the responder's own clock, a time that
// load can only lengthen; and the echo of the last datagram of the run waits
// until every echo held so is out, so that the probe, which ends once
// nothing it sent is unanswered, takes each late echo before the last one.
class MisbehavingResponder {
  public:
    // Datagrams held behind the next go back after the next one's echo.
    static constexpr int behind_the_next = 1;
    static constexpr std::size_t corrupted_byte = 30;
    static constexpr std::size_t cut_to = 40;

    enum Act { echo, corrupt, cut, answer_elsewhere, reorder, delay };
    // Three rounds of eight arrivals, each with every act; those after are
    // echoed.
    static constexpr int rounds = 3;
    static constexpr int round_length = 8;
    static constexpr int misdealing = rounds * round_length;

    static Act act_for(int index)
    {
        if (index >= misdealing) {
            return echo;
        }
        switch (index % round_length) {
        case 1:
            return corrupt;
        case 3:
            return cut;
        case 4:
            return delay;
        case 5:
            return answer_elsewhere;
        case 6:
            return reorder;
        default:
            return echo;
        }
    }

    // `arrivals` datagrams are to come; those delayed are held `past_wait`
    // after their arrival.
    MisbehavingResponder(const NamedNamespace &where, int arrivals, std::chrono::milliseconds past_wait)
        : main_(where.socket_inside(AF_INET, SOCK_DGRAM, 0)), other_(where.socket_inside(AF_INET, SOCK_DGRAM, 0)),
          arrivals_(arrivals), past_wait_(past_wait)
    {
        sockaddr_in any = udp_echo_test::address_of(INADDR_ANY, 0);
        socklen_t length = sizeof any;
        if (main_ < 0 || other_ < 0 || bind(main_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            bind(other_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
            getsockname(main_, reinterpret_cast<sockaddr *>(&any), &length) != 0) {
            return;
        }
        port_ = ntohs(any.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MisbehavingResponder()
    {
        stop_and_join(&stop_, &thread_);
        close(main_);
        close(other_);
    }
    MisbehavingResponder(const MisbehavingResponder &) = delete;
    MisbehavingResponder &operator=(const MisbehavingResponder &) = delete;

    std::uint16_t port() const { return port_; }
    int done(Act act) const { return tally_[act]; }

  private:
    using Clock = std::chrono::steady_clock;

    struct Held {
        udp_echo_test::Bytes payload;
        sockaddr_in to;
        int release_at;        // behind the next: the arrival after whose echo it goes
        Clock::time_point due; // past the wait: when it goes
    };

    void send_to(int fd, const udp_echo_test::Bytes &payload, const sockaddr_in &to) const
    {
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    // Sends what is held past the wait and due, then the last echo once
    // nothing is so held.
    void release_delayed()
    {
        const Clock::time_point now = Clock::now();
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            if (it->due <= now) {
                send_to(main_, it->payload, it->to);
                it = delayed_.erase(it);
            } else {
                ++it;
            }
        }
        if (delayed_.empty() && last_) {
            send_to(main_, last_->payload, last_->to);
            last_.reset();
        }
    }

    void serve()
    {
        int arrivals = 0;
        std::vector<Held> behind;
        while (!stop_) {
            release_delayed();
            pollfd ready{main_, POLLIN, 0};
            if (poll(&ready, 1, 10) != 1) {
                continue;
            }
            udp_echo_test::Bytes payload(2048);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                recvfrom(main_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (got < 0) {
                continue;
            }
            payload.resize(static_cast<std::size_t>(got));
            const int index = arrivals++;
            const Act act = act_for(index);
            ++tally_[act];
            if (index == arrivals_ - 1 && act == echo) {
                last_ = Held{payload, from, index, Clock::now()};
                release_delayed();
                continue;
            }
            switch (act) {
            case corrupt:
                payload.at(corrupted_byte) ^= 0x5a;
                send_to(main_, payload, from);
                break;
            case cut:
                payload.resize(cut_to);
                send_to(main_, payload, from);
                break;
            case answer_elsewhere:
                send_to(other_, payload, from);
                break;
            case reorder:
                behind.push_back({payload, from, index + behind_the_next, {}});
                break;
            case delay:
                delayed_.push_back({payload, from, 0, Clock::now() + past_wait_});
                break;
            case echo:
                send_to(main_, payload, from);
                break;
            }
            for (auto it = behind.begin(); it != behind.end();) {
                if (it->release_at <= index) {
                    send_to(main_, it->payload, it->to);
                    it = behind.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int main_;
    int other_;
    const int arrivals_;
    const std::chrono::milliseconds past_wait_;
    std::vector<Held> delayed_;
    std::optional<Held> last_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> tally_[delay + 1] = {};
    std::thread thread_;
};

// One datagram each 100 ms, each waited for a second: held behind the next
// it comes back about 100 ms late, reordered but well in time; held 1.5 s,
// late. The last datagram held (the twenty-first) is sent at least 1.1 s
// before the thirty-third, the last of all, whatever the load: the schedule
// never sends two datagrams less than an interval apart by its own times,
// and each after the one before. So the last echo waits 0.4 s at most for
// the late ones, well within its own wait.
TEST_F(PathTest, CountsWhatAMisbehavingResponderDidToEachEcho)
{
    constexpr int datagrams = MisbehavingResponder::misdealing + 9;
    MisbehavingResponder responder(link_->responder_side(), datagrams, 1500ms);
    ASSERT_NE(responder.port(), 0);
    const std::string target = link_->responder_ipv4() + ":" + std::to_string(responder.port());
    const ProbeRun run = probe({"-c", std::to_string(datagrams), "-i", "0.1", "-W", "1", link_->responder_ipv4(),
                                std::to_string(responder.port())});
    // A corrupted echo makes the status 1 whatever else came back.
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    using Act = MisbehavingResponder::Act;
    for (const Act act : {Act::corrupt, Act::cut, Act::answer_elsewhere, Act::reorder, Act::delay}) {
        EXPECT_EQ(responder.done(act), 3) << act;
    }
    const int misdealt = responder.done(Act::corrupt) + responder.done(Act::delay);
    const auto lines_like = [&](const std::string &pattern) {
        const std::regex line(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), line),
                                              std::sregex_iterator()));
    };
    EXPECT_EQ(lines_like("\n64 bytes from " + target + ": flow=0 seq=[0-9]+ ttl=[0-9]+ corrupted: byte 30 differs\n"),
              responder.done(Act::corrupt))
        << run.out;
    EXPECT_EQ(lines_like("\n40 bytes from " + target + ": flow=0 seq=[0-9]+ ttl=[0-9]+ time=[0-9.]+ ms \\(truncated from 64\\)\n"),
              responder.done(Act::cut));
    EXPECT_EQ(lines_like("\n64 bytes from " + link_->responder_ipv4() + ":[0-9]+: flow=0 seq=[0-9]+ ttl=[0-9]+ time=[0-9.]+ ms "
                         "\\(not from " + target + "\\)\n"),
              responder.done(Act::answer_elsewhere));
    EXPECT_EQ(lines_like("\n64 bytes from " + target + ": flow=0 seq=[0-9]+ ttl=[0-9]+ time=[0-9.]+ ms \\(reordered\\)\n"),
              responder.done(Act::reorder));
    EXPECT_EQ(lines_like("\n64 bytes from " + target + ": flow=0 seq=[0-9]+ ttl=[0-9]+ time=[0-9.]+ ms \\(late\\)\n"),
              responder.done(Act::delay));
    EXPECT_EQ(lines_like("\nno echo from " + target + ": flow=0 seq=[0-9]+\n"), misdealt);
    EXPECT_NE(run.out.find("\n" + std::to_string(datagrams) + " sent, " + std::to_string(datagrams - misdealt) +
                           " received, "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n" + std::to_string(responder.done(Act::delay)) + " late, 0 duplicated, " +
                           std::to_string(responder.done(Act::reorder)) + " reordered, " +
                           std::to_string(responder.done(Act::corrupt)) + " corrupted, " +
                           std::to_string(responder.done(Act::cut)) + " truncated, " +
                           std::to_string(responder.done(Act::answer_elsewhere)) + " from elsewhere, 0 unsolicited, 0 not sent\n"),
              std::string::npos)
        << run.out;
}

struct LinkMtu {
    const char *name;
    bool ipv6;
    int mtu;
    std::size_t too_large; // a payload that does not fit
    std::size_t largest;   // the largest that does: the MTU less the IP and UDP headers
};

void PrintTo(const LinkMtu &link, std::ostream *out) { *out << link.name; }

class PathMtu : public PathTest, public testing::WithParamInterface<LinkMtu> {};

// The system refuses each datagram too large for the link with fragmentation
// forbidden: counted lost and not sent, and reported with the link's MTU; one byte
// less than the MTU allows is sent.
TEST_P(PathMtu, IsTheLinksForADatagramTooLargeWithDashMDo)
{
    const LinkMtu &link = GetParam();
    ASSERT_EQ(link_->probe_side().run({"ip", "link", "set", link_->probe_link(), "mtu", std::to_string(link.mtu)}), 0);
    const std::string address = link.ipv6 ? link_->responder_ipv6() : link_->responder_ipv4();
    const std::string target = link.ipv6 ? "[" + address + "]:7" : address + ":7";
    const ProbeRun refused =
        probe({"-M", "do", "-s", std::to_string(link.too_large), "-c", "2", "-i", "0.05", "-W", "0.1", address});
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    for (int sequence = 0; sequence < 2; ++sequence) {
        EXPECT_NE(refused.out.find("\ncannot send to " + target + ": flow=0 seq=" + std::to_string(sequence) +
                                   ": Message too long (path MTU " + std::to_string(link.mtu) + ")\n"),
                  std::string::npos)
            << refused.out;
    }
    // Refused, they count as sent and lost, and apart as not sent, with why.
    EXPECT_NE(refused.out.find("\n2 sent, 0 received, 100% loss, "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(", 2 not sent (the last: Message too long)\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("\npath MTU " + std::to_string(link.mtu) + ", as the system knows it\n"),
              std::string::npos)
        << refused.out;

    const ProbeRun fits =
        probe({"-M", "do", "-s", std::to_string(link.largest), "-c", "1", "-W", "0.1", "--json", address});
    const Json summary = json_of(fits);
    EXPECT_EQ(summary["total"]["sent"].count(), 1U) << fits.out << fits.err;
    EXPECT_EQ(summary["total"]["not_sent"].count(), 0U);
    EXPECT_EQ(summary["total"]["path_mtu"].kind, Json::Kind::null);
}

const LinkMtu link_mtus[] = {
    {"IPv4", false, 1400, 1400, 1400 - 20 - 8},
    {"IPv6", true, 1280, 1300, 1280 - 40 - 8},
};

INSTANTIATE_TEST_SUITE_P(Each, PathMtu, testing::ValuesIn(link_mtus),
                         [](const testing::TestParamInfo<LinkMtu> &case_info) { return std::string(case_info.param.name); });

// With -M want or dont the system fragments a datagram too large for the
// link, and it goes: received, cut to the 1024 bytes that udp-echo (on
// IPv4) sends back.
TEST_F(PathTest, FragmentsADatagramTooLargeWithDashMWantOrDont)
{
    const LinkMtu &link = link_mtus[0];
    ASSERT_EQ(link_->probe_side().run({"ip", "link", "set", link_->probe_link(), "mtu", std::to_string(link.mtu)}), 0);
    const std::uint16_t port = start_udp_echo();
    ASSERT_NE(port, 0);
    for (const char *policy : {"want", "dont"}) {
        const ProbeRun run = probe({"-M", policy, "-s", std::to_string(link.too_large), "-c", "2", "-i", "0.05", "-W",
                                    "1", "--json", link_->responder_ipv4(), std::to_string(port)});
        ASSERT_EQ(run.status, 0) << policy << "\n" << run.out << run.err;
        const Json summary = json_of(run);
        EXPECT_EQ(summary["total"]["sent"].count(), 2U) << policy;
        EXPECT_EQ(summary["total"]["received"].count(), 2U) << policy;
        EXPECT_EQ(summary["total"]["truncated"].count(), 2U) << policy;
        EXPECT_EQ(summary["total"]["not_sent"].count(), 0U) << policy;
    }
}

} // namespace
} // namespace udp_echo_probe_test
