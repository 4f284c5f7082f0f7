// Soak: eight senders keep the server busy with about 200,000 datagrams of
// random sizes and contents; as root, in a network namespace of its own,
// forged datagrams from port 0 and from ports that the loop guard withholds
// are mixed in. Every echo must be
// exact and reach its own sender, nothing withheld may be answered, the log
// must hold exactly one well-formed report per datagram, the server must
// still serve at the end, and its resident memory must not have grown since
// the first thousand datagrams by more than the log's buffer.
#include "behaviour_support.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace udp_echo_test {
namespace {

constexpr int senders = 8;
constexpr int datagrams_per_sender = 25'000;
constexpr std::size_t largest_datagram = 1500;
// 8 senders with 3 datagrams of at most 1500 bytes in flight each stay well
// within a default receive buffer (208 KiB), so the system drops nothing and
// any loss is the server's.
constexpr std::size_t window = 3;
constexpr std::uint32_t seed = 20261222;
constexpr std::uint64_t memory_baseline_after = 1000;
constexpr long log_buffer_kib = 64;
constexpr std::uint64_t echoes_per_forged = 250; // one forged datagram per this many echoes
constexpr std::size_t warm_up_burst = 40; // 40 x 3 KiB of log, more than its buffer holds
constexpr auto echo_deadline = 10s;
constexpr auto log_deadline = 60s;
// Of the withheld ports 1 to 1023 and 2049: the ends and services that answer
// anything.
constexpr std::array<std::uint16_t, 6> guarded_service_ports = {1, 7, 53, 123, 1023, 2049};

struct SenderTally {
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
    std::uint64_t lost = 0;
    std::uint64_t wrong = 0;
    std::uint64_t overtaking = 0; // echoes that came before that of a datagram sent earlier
    std::uint64_t strays = 0; // datagrams from elsewhere than the server's port
    std::uint16_t port = 0;
};

Bytes random_payload(std::mt19937 &random)
{
    std::uniform_int_distribution<std::size_t> size(0, largest_datagram);
    Bytes payload(size(random));
    std::generate(payload.begin(), payload.end(), [&] { return static_cast<unsigned char>(random()); });
    return payload;
}

// The server answers in the order datagrams reach it, but UDP promises no
// order, even over loopback, and matched in order, one datagram lost or
// overtaken would put every later echo of its sender out of step, each
// counted wrong. So an echo answers whichever datagram in flight it equals,
// and only one that equals none is wrong; a loss stays a loss, counted when
// its echo never comes. Only a datagram from the server's port is an echo.
void run_sender(int id, std::uint16_t server_port, SenderTally *tally, std::atomic<std::uint64_t> *echoed_total)
{
    const UdpClient client;
    tally->port = client.port();
    std::mt19937 random(seed + static_cast<std::uint32_t>(id));
    std::deque<Bytes> in_flight;
    while (tally->sent < datagrams_per_sender || !in_flight.empty()) {
        while (in_flight.size() < window && tally->sent < datagrams_per_sender) {
            Bytes payload = random_payload(random);
            client.send(server_port, payload);
            payload.resize(std::min(payload.size(), request_limit));
            in_flight.push_back(std::move(payload));
            ++tally->sent;
        }
        std::uint16_t from = 0;
        const auto echo = client.receive(echo_deadline, &from);
        if (!echo) {
            tally->lost += in_flight.size();
            return;
        }
        if (from != server_port) {
            ++tally->strays;
            continue;
        }
        const auto answered = std::find(in_flight.begin(), in_flight.end(), *echo);
        if (answered == in_flight.end()) {
            ++tally->wrong;
            continue;
        }
        tally->overtaking += answered == in_flight.begin() ? 0U : 1U;
        in_flight.erase(answered);
        ++tally->echoed;
        ++*echoed_total;
    }
}

// Counts the log's lines as it streams by, and checks that each report's
// listing has exactly as many well-formed entries as its count says.
class LogCount {
  public:
    void feed(const std::string &chunk)
    {
        std::size_t start = 0;
        for (std::size_t end = chunk.find('\n'); end != std::string::npos; end = chunk.find('\n', start)) {
            partial_.append(chunk, start, end - start);
            line(partial_);
            partial_.clear();
            start = end + 1;
        }
        partial_.append(chunk, start, std::string::npos);
    }

    std::map<std::uint16_t, std::uint64_t> reports_by_port;
    std::uint64_t reports = 0;
    std::uint64_t malformed = 0;
    std::uint64_t sent_lines = 0;
    std::uint64_t withheld_lines = 0;
    std::uint16_t server_port = 0;

  private:
    void line(const std::string &text)
    {
        static const std::string report = "Received from 127.0.0.1:";
        static const std::string local = "Listener local address is 0.0.0.0:";
        if (text.compare(0, report.size(), report) == 0) {
            report_line(text.substr(report.size()));
        } else if (text.compare(0, 19, "Response sent with ") == 0) {
            ++sent_lines;
        } else if (text.compare(0, 19, "Response withheld: ") == 0) {
            ++withheld_lines;
        } else if (text.compare(0, local.size(), local) == 0) {
            server_port = static_cast<std::uint16_t>(std::stoul(text.substr(local.size())));
        } else if (text.compare(0, 14, "Configured to ") != 0 && text.compare(0, 21, "Created listen socket") != 0) {
            ++malformed;
        }
    }

    void report_line(const std::string &rest)
    {
        unsigned port = 0;
        std::size_t count = 0;
        int header = 0;
        if (std::sscanf(rest.c_str(), "%u request %zu bytes. Content:%n", &port, &count, &header) != 2 ||
            header == 0 || count > request_limit || !well_formed_listing(rest, static_cast<std::size_t>(header), count)) {
            ++malformed;
            return;
        }
        ++reports;
        ++reports_by_port[static_cast<std::uint16_t>(port)];
    }

    std::string partial_;
};

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// UDP sockets on the guarded service ports: a reply that the guard should
// have withheld would arrive at one of them.
class GuardedPortWatch {
  public:
    GuardedPortWatch()
    {
        for (const std::uint16_t port : guarded_service_ports) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                unavailable_.push_back(port);
            }
            fds_.push_back(fd);
        }
    }
    ~GuardedPortWatch()
    {
        for (const int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    GuardedPortWatch(const GuardedPortWatch &) = delete;
    GuardedPortWatch &operator=(const GuardedPortWatch &) = delete;

    const std::vector<std::uint16_t> &unavailable() const { return unavailable_; }

    int replies() const
    {
        int seen = 0;
        unsigned char datagram[64];
        for (const int fd : fds_) {
            while (fd >= 0 && recv(fd, datagram, sizeof datagram, 0) >= 0) {
                ++seen;
            }
        }
        return seen;
    }

  private:
    std::vector<int> fds_;
    std::vector<std::uint16_t> unavailable_;
};

struct Figures {
    std::uint64_t warm_up = 0;
    SenderTally total;
    std::uint64_t forged = 0;
    std::uint64_t forged_from_port_zero = 0;
    long memory_after_first_thousand = -1;
    long memory_at_end = -1;
};

void print(const Figures &f, const LogCount &log)
{
    std::printf("soak: warm-up %llu, sent %llu, echoed %llu (%llu before that of a datagram sent earlier), lost %llu, "
                "wrong %llu, from elsewhere %llu; forged %llu (%llu from port 0), "
                "withheld %llu; reports %llu, malformed lines %llu; resident memory %ld KiB after %llu echoes, "
                "%ld KiB at the end\n",
                static_cast<unsigned long long>(f.warm_up), static_cast<unsigned long long>(f.total.sent),
                static_cast<unsigned long long>(f.total.echoed), static_cast<unsigned long long>(f.total.overtaking),
                static_cast<unsigned long long>(f.total.lost), static_cast<unsigned long long>(f.total.wrong),
                static_cast<unsigned long long>(f.total.strays),
                static_cast<unsigned long long>(f.forged), static_cast<unsigned long long>(f.forged_from_port_zero),
                static_cast<unsigned long long>(log.withheld_lines), static_cast<unsigned long long>(log.reports),
                static_cast<unsigned long long>(log.malformed), f.memory_after_first_thousand,
                static_cast<unsigned long long>(memory_baseline_after), f.memory_at_end);
}

std::string send_failures(const std::string &err)
{
    std::string other = err;
    const std::string expected = "Can't send response: Invalid argument\n";
    for (std::size_t at = other.find(expected); at != std::string::npos; at = other.find(expected)) {
        other.erase(at, expected.size());
    }
    return other;
}

TEST(Soak, MixedLoadWithForgedSendersIsEchoedExactlyAndLoggedOnce)
{
    const bool forging = is_root();
    if (forging) {
        enter_private_network();
    } else if (in_ci()) {
        FAIL() << "forging source ports needs a raw socket, which needs root; CI is set, so not being root is a failure";
    }
    LogCount log;
    ServerProcess server({.arguments = {"0"}, .out_sink = [&](const std::string &chunk) { log.feed(chunk); }});
    ASSERT_TRUE(server.read_until([&](const std::string &, const std::string &) { return log.server_port != 0; }))
        << server.err();
    const std::uint16_t port = log.server_port;
    const GuardedPortWatch watch;
    if (forging) {
        ASSERT_TRUE(watch.unavailable().empty()) << "a guarded service port is in use in the namespace";
    }

    Figures figures;
    // Forged senders: port 0, where the reply must fail, the guarded
    // services and the server's own port, where it must be withheld.
    std::vector<std::uint16_t> forged_ports(guarded_service_ports.begin(), guarded_service_ports.end());
    forged_ports.push_back(0);
    forged_ports.push_back(port);
    const auto forge = [&] {
        const std::uint16_t from = forged_ports[figures.forged % forged_ports.size()];
        send_forged(from, port, {'f', static_cast<unsigned char>(figures.forged)});
        ++figures.forged;
        figures.forged_from_port_zero += from == 0 ? 1 : 0;
    };

    // Warm-up, part of the first thousand datagrams: every path of the loop
    // once, and a burst that fills the log's buffer while the server is
    // stopped, so that it takes the burst without going idle. The fixed
    // storage has then been touched, but for the log buffer's far end, and
    // memory may not grow after it.
    const UdpClient warm_up;
    ASSERT_TRUE(queue_while_stopped(server, [&] {
        for (std::size_t i = 0; i < warm_up_burst; ++i) {
            warm_up.send(port, Bytes(request_limit, static_cast<unsigned char>(i)));
        }
        for (std::size_t i = 0; forging && i < forged_ports.size(); ++i) {
            forge();
        }
    }));
    for (std::size_t i = 0; i < warm_up_burst; ++i) {
        const auto echo = warm_up.receive(echo_deadline);
        ASSERT_EQ(echo, Bytes(request_limit, static_cast<unsigned char>(i)));
        server.collect();
    }
    figures.warm_up = warm_up_burst;

    std::array<SenderTally, senders> tallies{};
    std::atomic<std::uint64_t> echoed_total{warm_up_burst};
    std::atomic<int> running{senders};
    std::vector<std::thread> threads;
    for (int id = 0; id < senders; ++id) {
        threads.emplace_back([&, id] {
            run_sender(id, port, &tallies[static_cast<std::size_t>(id)], &echoed_total);
            --running;
        });
    }
    std::uint64_t next_forged_at = echoes_per_forged;

    while (running > 0) {
        server.read_until([&](const std::string &, const std::string &) { return false; }, 5ms);
        if (figures.memory_after_first_thousand < 0 && echoed_total >= memory_baseline_after) {
            figures.memory_after_first_thousand = resident_kib(server.pid());
        }
        if (forging && echoed_total >= next_forged_at) {
            forge();
            next_forged_at += echoes_per_forged;
        }
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const SenderTally &tally : tallies) {
        figures.total.sent += tally.sent;
        figures.total.echoed += tally.echoed;
        figures.total.lost += tally.lost;
        figures.total.wrong += tally.wrong;
        figures.total.overtaking += tally.overtaking;
        figures.total.strays += tally.strays;
    }

    // Still serving: one more datagram comes back.
    const UdpClient last;
    last.send(port, {'e', 'n', 'd'});
    EXPECT_EQ(last.receive(read_deadline), (Bytes{'e', 'n', 'd'}));
    const std::uint64_t expected_reports = figures.warm_up + figures.total.sent + figures.forged + 1;
    server.read_until([&](const std::string &, const std::string &) { return log.reports >= expected_reports; },
                      log_deadline);
    figures.memory_at_end = resident_kib(server.pid());
    EXPECT_TRUE(server.running());
    print(figures, log);

    EXPECT_EQ(figures.total.lost, 0U);
    EXPECT_EQ(figures.total.wrong, 0U);
    // Only in a network namespace of the test's own is the server the one
    // sender there; on the host's network, another test's socket may send
    // to a port that a sender took after it.
    if (forging) {
        EXPECT_EQ(figures.total.strays, 0U) << "datagrams came from elsewhere than the server's port";
    }
    EXPECT_EQ(figures.total.echoed, figures.total.sent);
    EXPECT_EQ(log.reports, expected_reports);
    EXPECT_EQ(log.malformed, 0U);
    for (const SenderTally &tally : tallies) {
        EXPECT_EQ(log.reports_by_port[tally.port], tally.sent) << "sender at port " << tally.port;
    }
    EXPECT_EQ(log.reports_by_port[warm_up.port()], figures.warm_up);
    EXPECT_EQ(log.sent_lines, figures.warm_up + figures.total.sent + 1);
    EXPECT_EQ(log.withheld_lines, figures.forged - figures.forged_from_port_zero);
    EXPECT_EQ(watch.replies(), 0);
    EXPECT_EQ(std::count(server.err().begin(), server.err().end(), '\n'),
              static_cast<std::ptrdiff_t>(figures.forged_from_port_zero));
    EXPECT_EQ(send_failures(server.err()), "");
    EXPECT_GT(figures.memory_after_first_thousand, 0);
    // The log's buffer is written only as far as its lines reach before each
    // write, so its last pages may first be touched long after the warm-up:
    // that much is fixed storage, not growth. A leak of even a byte per
    // datagram would be three times as much.
    EXPECT_LE(figures.memory_at_end, figures.memory_after_first_thousand + log_buffer_kib);
    if (!forging) {
        std::printf("soak: not root, so no forged datagrams were sent\n");
    }
}

} // namespace
} // namespace udp_echo_test
