// The probe against udp-echo on the loopback: its lines and summary, each
// flow on a port of its own, a flood's exact counts, the 1024 bytes that
// udp-echo sends back reported as truncated, the deadline, SIGINT, the
// status line on a terminal alone, -a with every address of a name, and the
// exit status when nothing comes back.
#include "probe_support.h"

#include "net.h"
#include "server_process.h"
#include "serving.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <set>
#include <sstream>

namespace udp_echo_probe_test {
namespace {

using udp_echo_test::Launch;
using udp_echo_test::ServerProcess;

// udp-echo on a port of the system's choice, at `address` or on all IPv4
// interfaces, its log on a pipe that the test reads.
class Responder {
  public:
    explicit Responder(const std::string &address = "", const std::string &port = "0")
    {
        Launch launch;
        launch.arguments = {port};
        if (!address.empty()) {
            launch.arguments.push_back(address);
        }
        server_.emplace(launch);
        const auto bound = server_->wait_until_serving();
        if (bound) {
            port_ = *bound;
        }
    }
    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    ServerProcess &server() { return *server_; }

  private:
    std::optional<ServerProcess> server_;
    std::uint16_t port_ = 0;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Json json_of(const ProbeRun &run)
{
    const std::optional<Json> document = parse_json(run.out);
    EXPECT_TRUE(document.has_value()) << "not one JSON document: " << run.out << run.err;
    return document.value_or(Json{});
}

TEST(ProbeOfUdpEcho, WritesALinePerEchoAndTheSummary)
{
    Responder responder;
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run = run_probe({"-c", "5", "-i", "0.05", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 12U) << run.out;
    EXPECT_EQ(lines[0], "PROBE 127.0.0.1 (127.0.0.1) port " + responder.port_text() +
                            ": 64 bytes, 1 flow, every 0.05 s");
    for (int i = 0; i < 5; ++i) {
        const std::regex echo("64 bytes from 127\\.0\\.0\\.1:" + responder.port_text() + ": flow=0 seq=" +
                              std::to_string(i) + " time=[0-9]+\\.[0-9]{3} ms");
        EXPECT_TRUE(std::regex_match(lines[1 + static_cast<std::size_t>(i)], echo)) << lines[1 + static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "--- 127.0.0.1 port " + responder.port_text() + " echo statistics ---");
    EXPECT_TRUE(std::regex_match(lines[8], std::regex("5 sent, 5 received, 0% loss, time [0-9]+ ms"))) << lines[8];
    EXPECT_EQ(lines[9], "0 late, 0 duplicated, 0 reordered, 0 corrupted, 0 truncated, 0 from elsewhere, 0 unsolicited, 0 not sent");
    const std::string number = "[0-9]+\\.[0-9]{3}";
    EXPECT_TRUE(std::regex_match(lines[10], std::regex("rtt min/mean/max/mdev = " + number + "/" + number + "/" +
                                                       number + "/" + number + " ms")))
        << lines[10];
    EXPECT_TRUE(std::regex_match(lines[11], std::regex("rtt p50/p90/p99/p99.9 = " + number + "/" + number + "/" +
                                                       number + "/" + number + " ms")))
        << lines[11];
}

// udp-echo sends back the first 1024 bytes: each echo is whole as far as it
// goes, so truncated, and received, never corrupted.
TEST(ProbeOfUdpEcho, ReportsTheEchoCutAt1024BytesAsTruncated)
{
    Responder responder;
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run = run_probe({"-c", "6", "-i", "0.02", "-s", "1400", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 7U);
    for (std::size_t i = 1; i <= 6; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("1024 bytes from .* time=.* ms \\(truncated from 1400\\)")))
            << lines[i];
    }
    EXPECT_NE(run.out.find("6 sent, 6 received, 0% loss"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 corrupted, 6 truncated"), std::string::npos) << run.out;
}

// Each flow sends from a port of its own, which the server's log shows, and
// the count is shared between them in turn.
TEST(ProbeOfUdpEcho, SpreadsTheCountOverItsFlowsEachFromItsOwnPort)
{
    Responder responder;
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run =
        run_probe({"-c", "42", "-i", "0.002", "--flows", "4", "--json", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_EQ(summary["flows_per_address"].count(), 4U);
    EXPECT_EQ(summary["exit_status"].count(), 0U);
    std::map<std::string, std::uint64_t> expected{{"sent", 42},      {"received", 42},  {"lost", 0},
                                                  {"late", 0},       {"duplicated", 0}, {"reordered", 0},
                                                  {"corrupted", 0},  {"truncated", 0},  {"from_elsewhere", 0},
                                                  {"not_sent", 0},        {"unsolicited", 0}};
    EXPECT_EQ(counts_of(summary["total"]), expected);
    const Json &address = summary["addresses"][0];
    EXPECT_EQ(address["address"].text, "127.0.0.1");
    EXPECT_EQ(address["port"].count(), responder.port());
    EXPECT_EQ(counts_of(address), expected);
    ASSERT_EQ(address["flows"].items.size(), 4U);
    std::set<std::uint64_t> source_ports;
    for (std::size_t f = 0; f < 4; ++f) {
        const Json &flow = address["flows"][f];
        EXPECT_EQ(flow["flow"].count(), f);
        const std::uint64_t share = f < 2 ? 11 : 10;
        EXPECT_EQ(flow["sent"].count(), share) << f;
        EXPECT_EQ(flow["received"].count(), share) << f;
        EXPECT_GT(flow["rtt_ms"]["min"].number, 0);
        EXPECT_LE(flow["rtt_ms"]["p50"].number, flow["rtt_ms"]["max"].number);
        source_ports.insert(flow["source_port"].count());
        EXPECT_TRUE(responder.server().read_until_out_contains(
            "Received from 127.0.0.1:" + std::to_string(flow["source_port"].count()) + " request 64 bytes"))
            << "flow " << f << " not seen by the server";
    }
    EXPECT_EQ(source_ports.size(), 4U);
}

// A flood's counts are exact: every datagram's echo is taken and checked,
// across threads, with the count shared out.
TEST(ProbeOfUdpEcho, FloodsWithExactCountsOverSeveralThreads)
{
    // Its log in a file of its own, which no reader can hold up.
    const Peer responder({server_binary(), "0"});
    const std::optional<std::uint16_t> port = responder.port();
    ASSERT_TRUE(port) << responder.output();
    const ProbeRun run = run_probe({"-f", "-c", "5000", "--flows", "3", "--threads", "3", "--window", "8", "-s", "100",
                                    "--json", "127.0.0.1", std::to_string(*port)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_TRUE(summary["flood"].boolean);
    EXPECT_EQ(summary["window"].count(), 8U);
    EXPECT_EQ(summary["total"]["sent"].count(), 5000U);
    EXPECT_EQ(summary["total"]["received"].count(), 5000U);
    EXPECT_EQ(summary["total"]["corrupted"].count(), 0U);
    EXPECT_EQ(summary["total"]["lost"].count(), 0U);
    const Json &flows = summary["addresses"][0]["flows"];
    EXPECT_EQ(flows[0]["sent"].count() + flows[1]["sent"].count() + flows[2]["sent"].count(), 5000U);
    EXPECT_EQ(flows[0]["sent"].count(), 1667U);
    EXPECT_GT(summary["processor"]["seconds"].number, 0);
}

TEST(ProbeOfUdpEcho, StopsSendingAtTheDeadlineAndWaitsForTheLastEchoes)
{
    Responder responder;
    ASSERT_NE(responder.port(), 0);
    const ProbeRun run = run_probe({"-w", "0.45", "-i", "0.1", "--json", "127.0.0.1", responder.port_text()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_EQ(summary["total"]["sent"].count(), 5U); // at 0, 0.1, 0.2, 0.3 and 0.4 s
    EXPECT_EQ(summary["total"]["received"].count(), 5U);
    EXPECT_GE(summary["duration_s"].number, 0.4);
    EXPECT_LT(summary["duration_s"].number, 0.45 + 0.5);
}

// Echoes each datagram that reaches it on 127.0.0.1 a while after it came,
// so that at any moment of a run an echo is on its way.
class SlowEcho {
  public:
    static constexpr auto delay = 300ms;

    SlowEcho() : thread_([this] { serve(); }) {}
    ~SlowEcho()
    {
        stop_ = true;
        thread_.join();
    }
    SlowEcho(const SlowEcho &) = delete;
    SlowEcho &operator=(const SlowEcho &) = delete;
    std::string port() const { return std::to_string(socket_.port()); }

  private:
    void serve()
    {
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::pair<std::uint16_t, udp_echo_test::Bytes>>>
            due;
        while (!stop_) {
            std::uint16_t from = 0;
            if (auto payload = socket_.receive(5ms, &from)) {
                due.push_back({std::chrono::steady_clock::now() + delay, {from, *payload}});
            }
            while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
                socket_.send(due.front().second.first, due.front().second.second);
                due.erase(due.begin());
            }
        }
    }

    udp_echo_test::UdpClient socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Interruption {
    const char *name;
    std::vector<std::chrono::milliseconds> interrupts;
    int lost; // of the two datagrams on their way at the first SIGINT
};

void PrintTo(const Interruption &interruption, std::ostream *out) { *out << interruption.name; }

class ProbeInterrupted : public testing::TestWithParam<Interruption> {};

// Datagrams at 0, 200, 400 and 600 ms, each echoed 300 ms later: at 650 ms
// two are on their way. The first SIGINT stops the sending and waits for
// them; a second ends the run at once, and they are lost. Either way the
// summary follows, and the status is 0, as echoes came back.
TEST_P(ProbeInterrupted, EndsWithItsSummary)
{
    const SlowEcho responder;
    RunSettings settings;
    settings.interrupts = GetParam().interrupts;
    const ProbeRun run = run_probe({"-i", "0.2", "-W", "2", "--json", "127.0.0.1", responder.port()}, {}, settings);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_EQ(summary["total"]["sent"].count(), 4U) << run.out;
    EXPECT_EQ(summary["total"]["received"].count(), 4U - static_cast<unsigned>(GetParam().lost));
    EXPECT_EQ(summary["total"]["lost"].count(), static_cast<unsigned>(GetParam().lost));
    EXPECT_LT(summary["duration_s"].number, 1.2);
}

const Interruption interruptions[] = {
    {"Once", {650ms}, 0},
    {"Twice", {650ms, 700ms}, 2},
};

INSTANTIATE_TEST_SUITE_P(BySigint, ProbeInterrupted, testing::ValuesIn(interruptions),
                         [](const testing::TestParamInfo<Interruption> &case_info) {
                             return std::string(case_info.param.name);
                         });

// On a terminal a flood or -q shows one status line, rewritten in place and
// cleared before the summary; on a pipe, never.
TEST(ProbeOfUdpEcho, ShowsTheStatusLineOnATerminalAlone)
{
    Responder responder;
    ASSERT_NE(responder.port(), 0);
    const std::vector<std::string> arguments = {"-q", "-c", "23", "-i", "0.1", "127.0.0.1", responder.port_text()};
    RunSettings terminal;
    terminal.on_terminal = true;
    const ProbeRun on_terminal = run_probe(arguments, {}, terminal);
    ASSERT_EQ(on_terminal.status, 0) << on_terminal.out << on_terminal.err;
    const std::regex status("\rsent [0-9]+, received [0-9]+, [0-9.]+% loss, [0-9]+/s, p50 [0-9]+\\.[0-9]{3} ms\x1b\\[K");
    const auto shown = std::distance(std::sregex_iterator(on_terminal.out.begin(), on_terminal.out.end(), status),
                                     std::sregex_iterator());
    EXPECT_GE(shown, 1) << on_terminal.out;
    const std::size_t cleared = on_terminal.out.find("\r\x1b[K\n--- 127.0.0.1 port");
    EXPECT_NE(cleared, std::string::npos) << on_terminal.out;
    EXPECT_EQ(on_terminal.out.find('\r', cleared + 1), std::string::npos);
    EXPECT_EQ(on_terminal.out.find("bytes from"), std::string::npos);

    const ProbeRun on_pipe = run_probe(arguments);
    ASSERT_EQ(on_pipe.status, 0) << on_pipe.out << on_pipe.err;
    EXPECT_EQ(on_pipe.out.find('\r'), std::string::npos);
    EXPECT_EQ(on_pipe.out.find("\x1b"), std::string::npos);
    EXPECT_NE(on_pipe.out.find("23 sent, 23 received"), std::string::npos) << on_pipe.out;
}

TEST(ProbeOfUdpEcho, EndsWithStatusOneWhenNothingComesBack)
{
    udp_echo_test::UdpClient silent; // bound, and never answers
    const ProbeRun run =
        run_probe({"-c", "3", "-i", "0.05", "-W", "0.2", "--json", "127.0.0.1", std::to_string(silent.port())});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    const Json summary = json_of(run);
    EXPECT_EQ(summary["total"]["lost"].count(), 3U);
    EXPECT_EQ(summary["total"]["loss_percent"].number, 100);
    EXPECT_EQ(summary["total"]["rtt_ms"].kind, Json::Kind::null);
    EXPECT_EQ(summary["exit_status"].count(), 1U);
    int arrived = 0;
    while (silent.receive(50ms)) {
        ++arrived;
    }
    EXPECT_EQ(arrived, 3);
}

// -a probes every address of a name, here two of the loopback's that a
// hosts file of the test's own gives one name, each answered by a server of
// its own at the same port.
TEST(ProbeOfUdpEcho, ProbesEveryAddressOfANameWithDashA)
{
    if (!udp_echo_test::is_root() || !have_program("unshare")) {
        UDP_ECHO_SKIP_OR_FAIL("a hosts file of the test's own needs root and unshare");
    }
    Responder first("127.0.0.2");
    ASSERT_NE(first.port(), 0);
    Responder second("127.0.0.3", first.port_text());
    ASSERT_EQ(second.port(), first.port());
    char hosts[] = "/tmp/udp-echo-probe-hosts-XXXXXX";
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(hosts) << "127.0.0.2 probe-nodes\n127.0.0.3 probe-nodes\n";
    const ProbeRun run = run_probe({"-a", "-c", "4", "-i", "0.02", "--flows", "2", "--json", "probe-nodes",
                                    first.port_text()},
                                   {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts});
    unlink(hosts);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json summary = json_of(run);
    ASSERT_EQ(summary["addresses"].items.size(), 2U);
    EXPECT_EQ(summary["addresses"][0]["address"].text, "127.0.0.2");
    EXPECT_EQ(summary["addresses"][1]["address"].text, "127.0.0.3");
    for (std::size_t a = 0; a < 2; ++a) {
        EXPECT_EQ(summary["addresses"][a]["sent"].count(), 4U);
        EXPECT_EQ(summary["addresses"][a]["received"].count(), 4U);
        EXPECT_EQ(summary["addresses"][a]["flows"].items.size(), 2U);
    }
    EXPECT_EQ(summary["total"]["received"].count(), 8U);
    EXPECT_TRUE(first.server().read_until_out_contains("request 64 bytes"));
    EXPECT_TRUE(second.server().read_until_out_contains("request 64 bytes"));
}

} // namespace
} // namespace udp_echo_probe_test
