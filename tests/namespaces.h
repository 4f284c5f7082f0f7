// Network namespaces that the root-only tests make and link: a named one,
// which ip can put a link in, the server's own with such peers, and an echo
// asked from a socket in one of them.
#ifndef UDP_ECHO_TESTS_NAMESPACES_H
#define UDP_ECHO_TESTS_NAMESPACES_H

#include "behaviour_support.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace udp_echo_test {

// A network namespace with a name, so that ip can put links in it, removed
// when it goes. The test thread stays where it is; sockets are made inside.
class NamedNamespace {
  public:
    NamedNamespace();
    ~NamedNamespace();
    NamedNamespace(const NamedNamespace &) = delete;
    NamedNamespace &operator=(const NamedNamespace &) = delete;

    const std::string &name() const { return name_; }
    // Empty once it is made; otherwise why not.
    const std::string &failure() const { return failure_; }

    // Runs ip with `arguments` inside the namespace; whether it succeeded.
    bool ip(const std::vector<std::string> &arguments) const;

    // A socket of the namespace's: made by the calling thread while it is
    // inside for a moment.
    int socket_inside(int domain, int type, int protocol) const;

  private:
    static inline std::atomic<int> count_{0};
    std::string name_;
    std::string failure_;
};

// The test thread in a network namespace of its own, the server's, with lo
// up, and peers in named namespaces that a test links to it.
class ServerNetwork : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A new peer, removed when the test ends.
    const NamedNamespace &peer();

  private:
    std::optional<PrivateNamespaces> server_side_;
    std::vector<std::unique_ptr<NamedNamespace>> peers_;
};

// Sends `payload` from `fd` to `to` and returns its echo, and where it came
// from in `from`, or nothing within `deadline`; for either family. A link
// that was just made gets its IPv6 multicast route a moment after it is up:
// until then a send to a group is unreachable, and is tried again.
template <typename Address>
std::optional<Bytes> echo_to(int fd, const Address &to, const Bytes &payload, Address *from,
                             std::chrono::milliseconds deadline = read_deadline)
{
    bool sent = false;
    eventually([&] {
        sent = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(payload.size());
        return sent || errno != ENETUNREACH;
    });
    if (!sent) {
        return std::nullopt;
    }
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1) {
        return std::nullopt;
    }
    Bytes echo(2048);
    socklen_t length = sizeof *from;
    const ssize_t got = recvfrom(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr *>(from), &length);
    if (got < 0) {
        return std::nullopt;
    }
    echo.resize(static_cast<std::size_t>(got));
    return echo;
}

} // namespace udp_echo_test

#endif
