// The probe against echo servers that no one here wrote, each from Debian's
// packages and started in a network namespace of its own, across a veth
// link from the probe's: socat's UDP echo, openbsd-inetd's built-in echo
// service and a Python socketserver echo. Every echo comes back whole, and
// the counts are exact.
#include "probe_support.h"

#include "net.h"
#include "serving.h"

#include <fstream>
#include <unistd.h>

namespace udp_echo_probe_test {
namespace {

constexpr char python_echo[] = R"(
import socketserver

class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(data, self.client_address)

socketserver.UDPServer(("0.0.0.0", 0), Echo).serve_forever()
)";

struct EchoPeer {
    const char *name;
    const char *program; // what must be installed
    std::vector<std::string> command;
    // inetd's built-in service is on the echo port, 7, in its own namespace,
    // which the probe then takes by default; the others on a port of the
    // system's choice.
    bool on_echo_port;
};

void PrintTo(const EchoPeer &peer, std::ostream *out) { *out << peer.name; }

// inetd's configuration, the built-in UDP echo service alone, in a file
// that goes with it.
class InetdConfiguration {
  public:
    InetdConfiguration()
    {
        char name[] = "/tmp/udp-echo-probe-inetd-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path_ = name;
            std::ofstream(path_) << "echo dgram udp wait root internal\n";
        }
    }
    ~InetdConfiguration()
    {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    InetdConfiguration(const InetdConfiguration &) = delete;
    InetdConfiguration &operator=(const InetdConfiguration &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Where a peer's command names its configuration file.
constexpr char configuration_placeholder[] = "CONFIGURATION";

class ProbeOfAnotherServer : public testing::TestWithParam<EchoPeer> {
  protected:
    void SetUp() override
    {
        if (!udp_echo_test::is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("namespaces of the peers' own need root");
        }
        if (!have_program(GetParam().program)) {
            UDP_ECHO_SKIP_OR_FAIL(std::string(GetParam().program) + " is not installed (Debian's package has it)");
        }
        link_.emplace();
        if (!link_->failure().empty()) {
            UDP_ECHO_SKIP_OR_FAIL(link_->failure());
        }
    }

    std::optional<LinkedPair> link_;
};

TEST_P(ProbeOfAnotherServer, HasEveryEchoBackWholeOverSeveralFlows)
{
    const EchoPeer &peer = GetParam();
    const InetdConfiguration configuration;
    std::vector<std::string> command = link_->responder_side().exec();
    for (const std::string &word : peer.command) {
        command.push_back(word == configuration_placeholder ? configuration.path() : word);
    }
    const Peer server(command);
    const std::optional<std::uint16_t> port = server.port();
    ASSERT_TRUE(port) << peer.name << " did not bind: " << server.output();
    std::vector<std::string> arguments = {"-c", "60", "-i", "0.005", "--flows", "3", "-s", "200", "--json",
                                          link_->responder_ipv4()};
    if (peer.on_echo_port) {
        ASSERT_EQ(*port, 7);
    } else {
        arguments.push_back(std::to_string(*port));
    }
    const ProbeRun run = run_probe(arguments, link_->probe_side().exec());
    ASSERT_EQ(run.status, 0) << run.out << run.err << server.output();
    const std::optional<Json> summary = parse_json(run.out);
    ASSERT_TRUE(summary) << run.out;
    EXPECT_EQ((*summary)["port"].count(), *port);
    const std::map<std::string, std::uint64_t> expected{
        {"sent", 60},      {"received", 60}, {"lost", 0},           {"late", 0},     {"duplicated", 0},
        {"reordered", 0},  {"corrupted", 0}, {"truncated", 0},      {"from_elsewhere", 0}, {"not_sent", 0},
        {"unsolicited", 0}};
    EXPECT_EQ(counts_of((*summary)["total"]), expected) << run.out;
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ((*summary)["addresses"][0]["flows"][f]["received"].count(), 20U) << f;
    }
}

const EchoPeer peers[] = {
    // Each datagram in a child of its own, sent back through a pipe.
    {"Socat", "socat", {"socat", "UDP4-RECVFROM:0,fork", "PIPE"}, false},
    {"OpenbsdInetd", "inetd", {"inetd", "-i", configuration_placeholder}, true},
    {"PythonSocketserver", "python3", {"python3", "-c", python_echo}, false},
};

INSTANTIATE_TEST_SUITE_P(Each, ProbeOfAnotherServer, testing::ValuesIn(peers),
                         [](const testing::TestParamInfo<EchoPeer> &case_info) { return std::string(case_info.param.name); });

} // namespace
} // namespace udp_echo_probe_test
