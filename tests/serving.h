// A server started on a port of the system's choice, ready for datagrams.
#ifndef UDP_ECHO_TESTS_SERVING_H
#define UDP_ECHO_TESTS_SERVING_H

#include "net.h"
#include "server_process.h"

#include <gtest/gtest.h>

// Where a test needs root or a facility it cannot have, it leaves the test
// (or fixture set-up) it is in: skipped with `reason` normally, failed under
// continuous integration (in_ci()), where a skip would let the run pass
// without it.
#define UDP_ECHO_SKIP_OR_FAIL(reason)                                                                                 \
    do {                                                                                                               \
        if (::udp_echo_test::in_ci()) {                                                                                \
            GTEST_FAIL() << "CI is set, so this test may not be skipped: " << (reason);                               \
        }                                                                                                              \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (false)

namespace udp_echo_test {

class Serving : public testing::Test {
  protected:
    void SetUp() override { start({}); }

    // On all IPv4 interfaces at a port of the system's choice, unless the
    // launch says otherwise.
    void start(Launch launch)
    {
        if (launch.arguments.empty()) {
            launch.arguments = {"0"};
        }
        server_.emplace(launch);
        const auto port = server_->wait_until_serving();
        ASSERT_TRUE(port) << "server did not start: " << server_->out() << server_->err();
        port_ = *port;
        const std::string &out = server_->out();
        log_start_ = out.find('\n', out.find("Listener local address is")) + 1;
    }

    ServerProcess &server() { return *server_; }
    std::uint16_t port() const { return port_; }

    // What the server wrote after its start-up lines, once `text` has come.
    std::string log_through(const std::string &text)
    {
        server_->read_until_out_contains(text);
        return server_->out().substr(log_start_);
    }
    std::string log() const { return server_->out().substr(log_start_); }

  private:
    std::optional<ServerProcess> server_;
    std::uint16_t port_ = 0;
    std::size_t log_start_ = 0;
};

// A test in a network namespace of its own with lo up, entered before
// Base's own set-up: there it may forge senders, add addresses and take
// fixed ports, and nothing else sees its traffic. That needs root: without
// it the test is skipped, or failed under continuous integration.
template <typename Base>
class InAPrivateNetwork : public Base {
  protected:
    void SetUp() override
    {
        if (!is_root()) {
            UDP_ECHO_SKIP_OR_FAIL("a network namespace of the test's own needs root");
        }
        enter_private_network();
        Base::SetUp();
    }
};

// The two lines the server writes for a datagram from 127.0.0.1:`sender`
// that it echoes: its report and its sent line.
inline std::string echo_log(std::uint16_t sender, const Bytes &received)
{
    return report_line(sender, received) + sent_line(received.size());
}

} // namespace udp_echo_test

#endif
