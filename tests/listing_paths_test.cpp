// The listing on a processor without byte shuffles (SSSE3): the server runs
// under qemu's user-mode emulation of the baseline x86-64 processor, so that
// its run-time look at the processor must choose the loop for it. A wrong
// choice ends the server by SIGILL at the first datagram of sixteen bytes or
// more; a fault in that loop lists bytes that this machine's own processor
// never lists with it.
#include "serving.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

namespace udp_echo_test {
namespace {

constexpr char emulator[] = "/usr/bin/qemu-x86_64-static";

bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

struct ListingCase {
    const char *name;
    std::size_t size;
};

void PrintTo(const ListingCase &c, std::ostream *os) { *os << c.name; }

class ListingWithoutByteShuffles : public testing::TestWithParam<ListingCase> {};

// Every size around the sixteen-byte blocks, and the largest.
TEST_P(ListingWithoutByteShuffles, IsExactAtEverySize)
{
    utsname machine{};
    ASSERT_EQ(uname(&machine), 0);
    if (std::strcmp(machine.machine, "x86_64") != 0) {
        GTEST_SKIP() << "only an x86-64 processor has the other loop";
    }
    if (sanitized_build()) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory cannot be mapped under qemu's user mode";
    }
    if (access(emulator, X_OK) != 0) {
        UDP_ECHO_SKIP_OR_FAIL(std::string(emulator) + " is missing (Debian's qemu-user-static has it)");
    }
    ServerProcess server({.arguments = {"0"}, .run_under = {emulator, "-cpu", "qemu64"}});
    const auto port = server.wait_until_serving();
    ASSERT_TRUE(port) << server.out() << server.err();
    const std::size_t log_start = server.out().size();

    const UdpClient client;
    Bytes payload(GetParam().size);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<unsigned char>(i * 37 + 11); // every value within 256 bytes
    }
    client.send(*port, payload);
    EXPECT_EQ(client.receive(read_deadline), payload);
    const std::string expected = echo_log(client.port(), payload);
    server.read_until([&](const std::string &out, const std::string &) { return out.size() >= log_start + expected.size(); });
    EXPECT_EQ(server.out().substr(log_start), expected);
    EXPECT_TRUE(server.running()) << "the server ended, by signal " << server.ending_signal();
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListingWithoutByteShuffles,
                         testing::Values(ListingCase{"Empty", 0}, ListingCase{"One", 1}, ListingCase{"Fifteen", 15},
                                         ListingCase{"Sixteen", 16}, ListingCase{"Seventeen", 17},
                                         ListingCase{"ThirtyTwo", 32}, ListingCase{"TwoHundredFiftySix", 256},
                                         ListingCase{"TheLargest", request_limit}),
                         [](const testing::TestParamInfo<ListingCase> &param) { return param.param.name; });

} // namespace
} // namespace udp_echo_test
