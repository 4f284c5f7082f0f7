// Loopback helpers for talking to the server: a UDP client, a free port, the
// port a server bound, and for root a private network namespace, a raw socket
// that sends datagrams with a forged source port and one that watches every
// UDP datagram in the namespace.
#ifndef UDP_ECHO_TESTS_NET_H
#define UDP_ECHO_TESTS_NET_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace udp_echo_test {

using Bytes = std::vector<unsigned char>;

// The largest datagram the server takes whole.
inline constexpr std::size_t request_limit = 1024;

class UdpClient {
  public:
    UdpClient(); // bound to 127.0.0.1 at a port of the system's choice
    // Bound to another address of the loopback network, 127.0.0.0/8, given in
    // host order, at `port` or at one of the system's choice.
    explicit UdpClient(in_addr_t host, std::uint16_t port = 0);
    ~UdpClient();
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    std::uint16_t port() const { return port_; }
    void send(std::uint16_t to_port, const Bytes &payload) const;
    // The next datagram within `deadline`, and the port it came from.
    std::optional<Bytes> receive(std::chrono::milliseconds deadline, std::uint16_t *from_port = nullptr) const;

  private:
    std::uint16_t port_ = 0; // before fd_, whose initialiser sets it
    int fd_ = -1;
};

// A UDP socket bound on all interfaces at a port of the system's choice, held
// to make a bind conflict.
class HeldPort {
  public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0; // before fd_, whose initialiser sets it
    int fd_ = -1;
};

// A port that was free a moment ago. Only in a network namespace of the
// test's own is it sure to be free still when a server binds it: elsewhere
// another socket may take it in between.
std::uint16_t free_port();

// An IPv4 socket address; `host` in host order.
sockaddr_in address_of(in_addr_t host, std::uint16_t port);

// The port of the UDP socket that process `pid` has bound, once it has one,
// read from /proc: for a server whose log cannot be read.
std::optional<std::uint16_t> bound_udp_port(pid_t pid, std::chrono::milliseconds deadline);

bool is_root();
// Whether the tests run under continuous integration: CI is set, not empty
// and neither "false" nor "0". There a test that cannot run fails instead of
// skipping (UDP_ECHO_SKIP_OR_FAIL in serving.h).
bool in_ci();

// Moves the calling thread, and the processes and threads it starts from now
// on, into a network namespace of their own with the loopback interface up
// (root only). Nothing else on the host then sees or sends its traffic, and
// fixed ports are free.
void enter_private_network();

// Sends one UDP datagram from 127.0.0.1:from_port to 127.0.0.1:to_port through
// a raw socket (root only).
void send_forged(std::uint16_t from_port, std::uint16_t to_port, const Bytes &payload);

// The same from `from` (host order), any address of the system's own too.
void send_forged_from(in_addr_t from, std::uint16_t from_port, std::uint16_t to_port, const Bytes &payload);

// A whole IPv4 packet carrying one UDP datagram, for a raw socket with
// IPPROTO_RAW; addresses in host order.
Bytes forged_datagram(in_addr_t from, std::uint16_t from_port, in_addr_t to, std::uint16_t to_port,
                      const Bytes &payload);

// An IPv6 address from its text, which must be one.
in6_addr ipv6_address(const std::string &text);

// An IPv6 socket address, on the link `scope` where it is link-local; the
// address itself or its text.
sockaddr_in6 ipv6_endpoint(const in6_addr &host, std::uint16_t port, std::uint32_t scope = 0);
sockaddr_in6 ipv6_endpoint(const std::string &host, std::uint16_t port, std::uint32_t scope = 0);

// A whole IPv6 packet carrying one UDP datagram, with the checksum that IPv6
// requires, for a raw socket with IPPROTO_RAW or an Ethernet frame.
Bytes forged_ipv6_datagram(const in6_addr &from, std::uint16_t from_port, const in6_addr &to, std::uint16_t to_port,
                           const Bytes &payload);

// A UDP socket bound to an IPv6 address of the host's (on the link `scope`,
// where it is link-local) at a port of the system's choice.
class Udp6Client {
  public:
    explicit Udp6Client(const in6_addr &host, std::uint32_t scope = 0);
    ~Udp6Client();
    Udp6Client(const Udp6Client &) = delete;
    Udp6Client &operator=(const Udp6Client &) = delete;

    std::uint16_t port() const { return port_; }
    void send(const in6_addr &to, std::uint16_t to_port, const Bytes &payload) const;
    // The next datagram within `deadline`.
    std::optional<Bytes> receive(std::chrono::milliseconds deadline) const;

  private:
    std::uint16_t port_ = 0;
    std::uint32_t scope_ = 0;
    int fd_ = -1;
};

// Sends one UDP datagram from `from`, any IPv6 source, to `to` (on the link
// `scope`, where it is link-local) through a raw socket (root only).
void send_forged_ipv6(const in6_addr &from, std::uint16_t from_port, const in6_addr &to, std::uint16_t to_port,
                      const Bytes &payload, std::uint32_t scope = 0);

// A direction of UDP traffic on 127.0.0.1, by ports.
struct Flow {
    std::uint16_t from_port;
    std::uint16_t to_port;
};

// Sees every UDP datagram delivered in its network namespace (root only).
class UdpWatcher {
  public:
    UdpWatcher();
    ~UdpWatcher();
    UdpWatcher(const UdpWatcher &) = delete;
    UdpWatcher &operator=(const UdpWatcher &) = delete;
    // How many datagrams of each flow it sees within `period`, counted
    // from when it was made.
    std::vector<int> count(const std::vector<Flow> &flows, std::chrono::milliseconds period);

  private:
    int fd_ = -1;
};

// What the server writes for one datagram: the report line, listed the way
// printf's " %02hhx" lists each byte, for a sender on 127.0.0.1 or at
// `sender` (host order).
std::string report_line(std::uint16_t sender_port, const Bytes &received);
std::string report_line(in_addr_t sender, std::uint16_t sender_port, const Bytes &received);
// The same for a sender whose address the log writes as `sender`
// ("[2001:db8::1]", say).
std::string report_line(const std::string &sender, std::uint16_t sender_port, const Bytes &received);
std::string sent_line(std::size_t count);
std::string withheld_line(std::uint16_t sender_port);
// A failure report as perror writes it: "message: the system's text".
std::string failure_line(const std::string &message, int error);

// Whether `text` holds, from `at` to its end, exactly `count` listed bytes:
// a space and two lower-case hexadecimal digits each.
bool well_formed_listing(const std::string &text, std::size_t at, std::size_t count);

} // namespace udp_echo_test

#endif
