// The probe's command line: every refusal is a clear message on standard
// error and status 2, and nothing is sent; --help and --version.
#include "probe_support.h"

#include "net.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace udp_echo_probe_test {
namespace {

// A socket that the refused runs aim at, to see that nothing reaches it.
class Target {
  public:
    Target() : client_() {}
    std::string port() const { return std::to_string(client_.port()); }
    // Whether a datagram has come: the probe has ended, and on the loopback
    // what it sent has arrived by then, so a short look will do.
    bool received_any() const { return client_.receive(50ms).has_value(); }

  private:
    udp_echo_test::UdpClient client_;
};

// One row of the table below: a command line the probe must refuse, and how it must say so.
struct Refusal {
    const char *name;
    std::vector<std::string> arguments; // "PORT" stands for the target's port
    // Without the leading "udp-echo-probe: ", which the test puts in front. A row may stop short
    // of the full text, as where the rest is the resolver's own wording.
    const char *message;                // what standard error starts with
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal. Without it a failure would print the bytes of the struct instead of the row's name.
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

class RefusedCommandLine : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedCommandLine, IsReportedWithStatusTwoAndSendsNothing)
{
    // Made before the probe runs and kept until the last check, so the port stays bound to this
    // socket throughout.
    const Target target;
    std::vector<std::string> arguments;
    for (const std::string &argument : GetParam().arguments) {
        // Only an argument that is exactly "PORT" is replaced; every other one goes to the probe
        // as written.
        arguments.push_back(argument == "PORT" ? target.port() : argument);
    }
    const ProbeRun run = run_probe(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // rfind from position 0 can match only at the very start, so a result of 0 means that the
    // output begins with the message; a message further on gives npos.
    EXPECT_EQ(run.err.rfind(std::string("udp-echo-probe: ") + GetParam().message, 0), 0U) << run.err;
    // The message is one line, so one newline, or two where a line starting with "Usage: " follows
    // it. Any further output fails the test, even if the message itself is right.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.err.find("\nUsage: ") == std::string::npos ? 1 : 2)
        << run.err;
    // Comes after run_probe, so that anything the probe sent is already queued. Each passing row
    // waits out the full 50 ms here.
    EXPECT_FALSE(target.received_any());
}

const Refusal refusals[] = {
    {"CountZero", {"-c", "0", "127.0.0.1", "PORT"}, "invalid count '0' for -c (1 to 1000000000000000)"},
    {"CountNegative", {"-c", "-3", "127.0.0.1", "PORT"}, "invalid count '-3' for -c"},
    {"CountWithExponent", {"-c", "1e3", "127.0.0.1", "PORT"}, "invalid count '1e3' for -c"},
    {"CountTooLarge", {"-c", "1000000000000001", "127.0.0.1", "PORT"}, "invalid count '1000000000000001' for -c"},
    {"CountMissing", {"127.0.0.1", "PORT", "-c"}, "-c needs a value"},
    {"IntervalNegative", {"-i", "-1", "127.0.0.1", "PORT"}, "invalid interval '-1' for -i (0 to 3600 seconds, at most 9 decimals)"},
    {"IntervalNotANumber", {"-i", "0.5s", "127.0.0.1", "PORT"}, "invalid interval '0.5s' for -i"},
    {"IntervalTooLong", {"-i", "3600.5", "127.0.0.1", "PORT"}, "invalid interval '3600.5' for -i"},
    {"DeadlineZero", {"-w", "0", "127.0.0.1", "PORT"}, "invalid deadline '0' for -w (more than 0 to 31536000 seconds, at most 9 decimals)"},
    {"DeadlineNegative", {"-w", "-2", "127.0.0.1", "PORT"}, "invalid deadline '-2' for -w"},
    {"WaitZero", {"-W", "0", "127.0.0.1", "PORT"}, "invalid wait '0' for -W (more than 0 to 60 seconds, at most 9 decimals)"},
    {"WaitTooLong", {"-W", "61", "127.0.0.1", "PORT"}, "invalid wait '61' for -W"},
    // A tenth decimal would be rounded away, the value taken for another.
    {"IntervalTenthDecimal", {"-i", "0.0000000001", "-c", "3", "127.0.0.1", "PORT"},
     "invalid interval '0.0000000001' for -i (0 to 3600 seconds, at most 9 decimals)"},
    {"WaitTenthDecimal", {"-W", "0.5000000001", "127.0.0.1", "PORT"}, "invalid wait '0.5000000001' for -W"},
    {"DeadlineTenthDecimal", {"-w", "1.0000000000", "127.0.0.1", "PORT"}, "invalid deadline '1.0000000000' for -w"},
    {"MaxLossTenthDecimal", {"--max-loss", "0.0000000001", "127.0.0.1", "PORT"},
     "invalid loss '0.0000000001' for --max-loss"},
    // More in flight than the records the probe holds, by the wait over the
    // interval, and by the flows that share the pool.
    {"InFlightBeyondTheRecords", {"-i", "0.00001", "-W", "10", "127.0.0.1", "PORT"},
     "-W 10 over -i 0.00001 keeps up to 1000001 datagrams in flight on a flow; for 1 flow (--flows 1, 1 address) "
     "that is more than the 262144 records the probe holds in all"},
    {"InFlightBeyondTheRecordsOverFlows", {"-i", "0.00003", "-W", "10", "--flows", "2", "127.0.0.1", "PORT"},
     "-W 10 over -i 0.00003 keeps up to 166668 datagrams in flight on a flow; for 2 flows (--flows 2, 1 address) "
     "that is more than the 262144 records the probe holds in all"},
    {"SizeNegative", {"-s", "-1", "127.0.0.1", "PORT"}, "invalid size '-1' for -s (0 to 65527)"},
    {"SizeBeyondIPv6", {"-s", "65528", "127.0.0.1", "PORT"}, "invalid size '65528' for -s"},
    {"SizeBeyondIPv4", {"-s", "65508", "127.0.0.1", "PORT"},
     "invalid size '65508' for -s (0 to 65507 for 127.0.0.1, an IPv4 address)"},
    {"FragmentPolicy", {"-M", "never", "127.0.0.1", "PORT"},
     "invalid fragmentation policy 'never' for -M (do, want or dont)"},
    {"FlowsZero", {"--flows", "0", "127.0.0.1", "PORT"}, "invalid flow count '0' for --flows (1 to 64)"},
    {"FlowsTooMany", {"--flows", "65", "127.0.0.1", "PORT"}, "invalid flow count '65' for --flows"},
    {"ThreadsZero", {"-f", "--threads", "0", "127.0.0.1", "PORT"}, "invalid thread count '0' for --threads (1 to 32)"},
    {"ThreadsWithoutFlood", {"--threads", "2", "--flows", "2", "127.0.0.1", "PORT"},
     "--threads: more than one thread needs a flood"},
    {"ThreadsBeyondFlows", {"-f", "--threads", "3", "--flows", "2", "127.0.0.1", "PORT"},
     "3 threads for 2 flows: a thread needs a flow of its own at least"},
    {"WindowTooLarge", {"-f", "--window", "257", "127.0.0.1", "PORT"}, "invalid window '257' for --window (1 to 256)"},
    {"WindowWithoutFlood", {"--window", "8", "127.0.0.1", "PORT"}, "--window: a window needs a flood"},
    {"TrafficClass", {"--tos", "256", "127.0.0.1", "PORT"}, "invalid traffic class '256' for --tos (0 to 255)"},
    {"SourceNotAnAddress", {"--source", "here", "127.0.0.1", "PORT"}, "invalid source address 'here' for --source"},
    {"SourceOfTheOtherFamily", {"--source", "::1", "127.0.0.1", "PORT"}, "cannot resolve 127.0.0.1: "},
    {"SourcePortZero", {"--source-port", "0", "127.0.0.1", "PORT"}, "invalid port '0' for --source-port (1 to 65535)"},
    {"SourcePortsPastTheLast", {"--source-port", "65535", "--flows", "2", "127.0.0.1", "PORT"},
     "2 flows from port 65535 would go past port 65535"},
    {"MaxLossAboveAll", {"--max-loss", "100.5", "127.0.0.1", "PORT"}, "invalid loss '100.5' for --max-loss (0 to 100 percent, at most 9 decimals)"},
    {"MaxLossNegative", {"--max-loss", "-1", "127.0.0.1", "PORT"}, "invalid loss '-1' for --max-loss"},
    {"FloodWithAnInterval", {"-f", "-i", "1", "127.0.0.1", "PORT"}, "-f floods, so it takes no interval (-i)"},
    {"BothFamilies", {"-4", "-6", "127.0.0.1", "PORT"}, "-4 and -6 exclude each other"},
    {"UnknownLongOption", {"--count", "3", "127.0.0.1", "PORT"}, "unknown option '--count'"},
    {"UnknownShortOption", {"-x", "127.0.0.1", "PORT"}, "unknown option '-x'"},
    {"NoHost", {"-c", "1"}, "no HOST given"},
    {"PortZero", {"127.0.0.1", "0"}, "invalid port '0' for PORT (1 to 65535)"},
    {"PortTooLarge", {"127.0.0.1", "65536"}, "invalid port '65536' for PORT"},
    {"ArgumentAfterPort", {"127.0.0.1", "PORT", "more"}, "unexpected argument 'more'"},
    {"UnknownName", {"-c", "1", "no-such-host.invalid", "PORT"}, "cannot resolve no-such-host.invalid: "},
};

// The row's name ends the test's name, as in
// Each/RefusedCommandLine.IsReportedWithStatusTwoAndSendsNothing/CountZero, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Each, RefusedCommandLine, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal> &case_info) { return std::string(case_info.param.name); });

TEST(ProbeHelp, ListsEveryOptionOnStandardOutput)
{
    // No HOST is given, which the NoHost row above shows to be an error otherwise; help has to win
    // over that check.
    const ProbeRun run = run_probe({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Usage: udp-echo-probe [options] HOST [PORT]\n", 0), 0U) << run.out;
    // The space after -f, -a and -q marks the end of the option's name, so that a longer word with
    // the same beginning does not count.
    for (const char *option : {"-c COUNT", "-i SECONDS", "-f ", "-w SECONDS", "-W SECONDS", "-s SIZE", "-M do|want|dont",
                               "-a ", "-4, -6", "--flows N", "--window N", "--threads N", "--tos N",
                               "--source ADDRESS", "--source-port PORT", "-q ", "--json", "--max-loss PERCENT"}) {
        // The two spaces in front ask for the option as an indented entry of the list; a mention
        // in running text after a single space or a bracket does not match.
        EXPECT_NE(run.out.find(std::string("  ") + option), std::string::npos) << option;
    }
}

TEST(ProbeVersion, IsTheProjectsVersion)
{
    const ProbeRun run = run_probe({"--version"});
    EXPECT_EQ(run.status, 0);
    // Compared whole, so that one line and nothing else may be printed. The expected text is built
    // from UDP_ECHO_PROBE_VERSION, so a new version needs no change here.
    EXPECT_EQ(run.out, std::string("udp-echo-probe ") + UDP_ECHO_PROBE_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace udp_echo_probe_test
