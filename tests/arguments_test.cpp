// The port argument: what is refused with which line, and which port an
// accepted argument becomes.
#include "net.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace udp_echo_test {
namespace {

struct Refused {
    const char *name;
    std::vector<std::string> arguments;
    // Starts the server with an empty argument vector, so that not even argv[0] is passed.
    bool without_program_name;
    // The whole of standard output, compared exactly, so that an extra line fails the case too.
    std::string out;
};

// GoogleTest finds this by the type of its argument and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class RefusedArgument : public testing::TestWithParam<Refused> {};

// These lines belong on standard output, and standard error has to stay empty; a refused listen
// address is reported the other way round.
TEST_P(RefusedArgument, WritesItsLineToStandardOutputAndExitsWithStatusOne)
{
    const Refused &c = GetParam();
    ServerProcess server({.arguments = c.arguments, .without_program_name = c.without_program_name});
    EXPECT_EQ(server.wait_for_exit(), 1);
    EXPECT_EQ(server.out(), c.out);
    EXPECT_EQ(server.err(), "");
}

// The argument comes back unchanged, so "%s%n%x" has to appear as typed and not be taken as a
// format.
std::string invalid(const std::string &argument) { return "Invalid target port: " + argument + "\n"; }

// 70001 characters. The final letter is what gets it refused: the digits alone would saturate and
// be accepted as port 65535.
const std::string long_argument = std::string(70000, '7') + "x";

// A kernel that refuses an empty argument vector supplies an empty program
// name itself; either way the usage line names the program with "".
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArgument,
    testing::Values(Refused{"Missing", {}, false, std::string("Usage: ") + UDP_ECHO_BINARY + " <port>\n"},
                    Refused{"NoProgramName", {}, true, "Usage:  <port>\n"},
                    // Options, but no port: the usage line with every option.
                    Refused{"OptionsWithoutAPort", {"--workers", "2"}, false,
                            std::string("Usage: ") + UDP_ECHO_BINARY + " [--log FILE] [--workers N] <port> [address]\n"},
                    Refused{"Empty", {""}, false, invalid("")},
                    Refused{"TrailingLetter", {"12x"}, false, invalid("12x")},
                    Refused{"HexPrefix", {"0x10"}, false, invalid("0x10")},
                    Refused{"NoDigits", {"abc"}, false, invalid("abc")},
                    Refused{"LoneMinus", {"-"}, false, invalid("-")},
                    Refused{"LonePlus", {"+"}, false, invalid("+")},
                    Refused{"SpacesOnly", {"   "}, false, invalid("   ")},
                    Refused{"TrailingSpace", {"7 "}, false, invalid("7 ")},
                    Refused{"TwoSigns", {"+-7"}, false, invalid("+-7")},
                    Refused{"FormatDirectives", {"%s%n%x"}, false, invalid("%s%n%x")},
                    Refused{"BadPortGoodSecond", {"abc", "7"}, false, invalid("abc")},
                    // A line longer than the log's buffer, written in pieces.
                    Refused{"LongerThanTheLogBuffer", {long_argument}, false, invalid(long_argument)}),
    [](const testing::TestParamInfo<Refused> &param) { return param.param.name; });

struct Accepted {
    const char *name;
    std::vector<std::string> arguments;
    // The port after conversion, not the number as typed: 70000 becomes 70000 - 65536 = 4464.
    unsigned port;
};

void PrintTo(const Accepted &c, std::ostream *os) { *os << c.name; }

class AcceptedArgument : public testing::TestWithParam<Accepted> {};

// The bind is made to fail so that no fixed port is ever opened: the
// configured-port line is what shows the conversion.
TEST_P(AcceptedArgument, IsConfiguredAsTheLow16BitsOfTheSaturatedValue)
{
    const Accepted &c = GetParam();
    // With the bind failing, the server ends by itself with status 1, after it has logged the port
    // and the socket.
    ServerProcess server({.arguments = c.arguments, .fault = "bind:1:" + std::to_string(EACCES)});
    EXPECT_EQ(server.wait_for_exit(), 1);
    // Descriptors 0 to 2 are the standard streams, so the first socket gets 3; a descriptor left
    // open before it would change this line.
    EXPECT_EQ(server.out(), "Configured to " + std::to_string(c.port) + " port\nCreated listen socket 3\n");
    EXPECT_EQ(server.err(), failure_line("Listener bound error", EACCES));
}

// The value is first held to the range of a signed 32-bit integer, then cut to its low 16 bits.
// 99999999999 becomes 2147483647 (0x7fffffff), whose low half is 65535; without the saturation it
// would give 59391. -99999999999 becomes -2147483648 (0x80000000), whose low half is 0, and -1 is
// all ones, so 65535.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedArgument,
                         testing::Values(Accepted{"Seven", {"7"}, 7},
                                         Accepted{"LeadingSpaces", {"  7"}, 7},
                                         Accepted{"LeadingTab", {"\t7"}, 7},
                                         Accepted{"PlusSign", {"+7"}, 7},
                                         Accepted{"LeadingZeros", {"0007"}, 7},
                                         Accepted{"Zero", {"0"}, 0},
                                         Accepted{"Highest", {"65535"}, 65535},
                                         Accepted{"WrapsToZero", {"65536"}, 0},
                                         Accepted{"Wraps", {"70000"}, 4464},
                                         Accepted{"MinusOne", {"-1"}, 65535},
                                         Accepted{"Int32Max", {"2147483647"}, 65535},
                                         Accepted{"Int32Min", {"-2147483648"}, 0},
                                         Accepted{"SaturatesHigh", {"99999999999"}, 65535},
                                         Accepted{"SaturatesLow", {"-99999999999"}, 0},
                                         Accepted{"BeyondLong", {"99999999999999999999999"}, 65535},
                                         Accepted{"BelowLong", {"-99999999999999999999999"}, 0},
                                         Accepted{"FurtherArgumentsIgnored", {"7", "0.0.0.0", "8"}, 7}),
                         [](const testing::TestParamInfo<Accepted> &param) { return param.param.name; });

// Further arguments, after the address, do not stop a real start either.
TEST(Arguments, FurtherArgumentsDoNotChangeANormalStart)
{
    // Port 0 lets the system choose a free port, so this real start cannot collide with another
    // server; the number chosen is read back from the log.
    ServerProcess server({.arguments = {"0", "0.0.0.0", "junk"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port);
    // The startup lines carry both the 0 that was asked for and the port that was bound, and
    // nothing about the extra argument.
    EXPECT_EQ(server.out(), startup_lines(0, *port));
    // A server that wrote its startup lines and then gave up over the extra argument would pass
    // the checks above, but not this one.
    EXPECT_TRUE(server.running());
}

} // namespace
} // namespace udp_echo_test
