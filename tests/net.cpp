/*
 * Gives the tests their side of the network: clients that send and receive over UDP, datagrams
 * forged byte by byte for raw sockets, a watcher that counts what crosses loopback, and the log
 * lines to compare the server's output with. System calls that fail in the clients, the forging
 * and the watcher become exceptions through one helper that reads errno, while a wait that runs
 * out is an ordinary empty result. Ports and IPv4 addresses are passed in host order and converted
 * where a socket address or a header is filled in. The raw sockets need root, and a private
 * network has to be entered before the sockets meant for it are made.
 */
#include "net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so nothing that may change it can come between the failed call and this one. Where
// a descriptor must be closed first, enter_private_network and Udp6Client's constructor save errno
// and put it back.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) { return address_of(INADDR_LOOPBACK, port); }

// A UDP socket bound to `host` at `*port`, or at a port of the system's
// choice when it is 0, which is stored in `*port`.
int bound_udp_socket(in_addr_t host, std::uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        fail("bind");
    }
    socklen_t length = sizeof address;
    // With port 0 the system chooses the port only at bind, so it has to be asked for afterwards.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        fail("getsockname");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Takes a point in time, not a duration, so that a caller that loops, as UdpWatcher::count does,
// keeps to one deadline over all its waits. A poll that fails gives false, as one that times out
// does.
bool wait_readable(int fd, Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Less than a whole millisecond left counts as none. A negative timeout must not reach poll,
    // which would take it as a wait without end.
    if (left <= 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left)) > 0;
}

} // namespace

UdpClient::UdpClient() : fd_(bound_udp_socket(INADDR_LOOPBACK, &port_)) {}

// port_ has to be set before fd_, since bound_udp_socket reads the wanted port through the pointer
// and writes the bound one back.
UdpClient::UdpClient(in_addr_t host, std::uint16_t port) : port_(port), fd_(bound_udp_socket(host, &port_)) {}

UdpClient::~UdpClient() { close(fd_); }

void UdpClient::send(std::uint16_t to_port, const Bytes &payload) const
{
    const sockaddr_in to = loopback(to_port);
    if (sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) !=
        static_cast<ssize_t>(payload.size())) {
        fail("sendto");
    }
}

// Nothing means that no datagram came in time; an empty datagram gives an empty Bytes, so the two
// can be told apart.
std::optional<Bytes> UdpClient::receive(std::chrono::milliseconds deadline, std::uint16_t *from_port) const
{
    if (!wait_readable(fd_, Clock::now() + deadline)) {
        return std::nullopt;
    }
    // Larger than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (got < 0) {
        fail("recvfrom");
    }
    buffer.resize(static_cast<std::size_t>(got));
    if (from_port != nullptr) {
        *from_port = ntohs(from.sin_port);
    }
    return buffer;
}

// Bound on all interfaces, so that while it lives an ordinary bind of the same port fails for any
// local IPv4 address.
HeldPort::HeldPort() : fd_(bound_udp_socket(INADDR_ANY, &port_)) {}

HeldPort::~HeldPort() { close(fd_); }

// The port is let go on return, so it was free a moment ago but is not reserved. A test that needs
// it kept from others has to hold a HeldPort instead.
std::uint16_t free_port()
{
    const HeldPort held;
    return held.port();
}

namespace {

// The inodes of the sockets among process `pid`'s descriptors.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(directory.c_str());
    // The process may be gone or closed to us. No inodes match no line of the table, so the caller
    // sees a socket that is not there yet.
    if (fds == nullptr) {
        return inodes;
    }
    while (const dirent *entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = directory + "/" + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so its length decides. Where it fails, as on the entries .
        // and .., the text is empty and the prefix test below stops before back(), which an empty
        // string does not allow.
        const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0U);
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
            // Drops the 8 characters before the number and the bracket after it: "socket:[12345]"
            // has 14, and 14 - 9 leaves the 5 of "12345".
            inodes.insert(text.substr(8, text.size() - 9));
        }
    }
    closedir(fds);
    return inodes;
}

// The local port of the UDP socket with one of `inodes` in the table of the
// process's network namespace.
std::optional<std::uint16_t> udp_port_in_table(pid_t pid, const std::set<std::string> &inodes)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
            inodes.count(inode) != 0 && local.rfind("00000000:", 0) == 0 && remote == "00000000:0000") {
            // The port is in hexadecimal after the colon: "00000000:1F90" gives 8080.
            return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

} // namespace

sockaddr_in address_of(in_addr_t host, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

// Looks at least once, even with a deadline of zero. The descriptors are read anew in each round,
// as the process may open its socket only after the first look.
std::optional<std::uint16_t> bound_udp_port(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        // Only a bound socket is in the table; the server's is bound on all
        // interfaces and connected to nothing, unlike a log socket it was
        // handed.
        const auto port = udp_port_in_table(pid, socket_inodes(pid));
        if (port || Clock::now() >= end) {
            return port;
        }
        usleep(2000);
    }
}

bool is_root() { return geteuid() == 0; }

// CI counts as set unless it is empty, "false" or "0"; the comparison is exact, so "False" means
// yes.
bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// Moves only the calling thread, and nothing here brings it back. A new network namespace starts
// with lo down, and until it is up nothing can be sent to 127.0.0.1.
void enter_private_network()
{
    if (unshare(CLONE_NEWNET) != 0) {
        fail("unshare(CLONE_NEWNET)");
    }
    // Made after unshare, so that it belongs to the new namespace and the ioctls below reach that
    // namespace's lo, not the one left behind.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // The flags are set as a whole, so those just read are kept and IFF_UP is added to them.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // close may change errno, which fail reads.
    const int error = errno;
    close(fd);
    if (!up) {
        errno = error;
        fail("bringing lo up");
    }
}

// Builds the whole IPv4 packet, headers included. The length fields have 16 bits, so the payload
// can be 65507 bytes at most: with headers of 20 and 8 bytes that makes 65535. The IP header's
// checksum stays zero because Linux fills it in when the packet is sent from a raw socket.
Bytes forged_datagram(in_addr_t from, std::uint16_t from_port, in_addr_t to, std::uint16_t to_port,
                      const Bytes &payload)
{
    Bytes packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    // Counted in words of 32 bits: 20 / 4 = 5.
    ip.ihl = sizeof(iphdr) / 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip.saddr = htonl(from);
    ip.daddr = htonl(to);
    udphdr udp{};
    udp.source = htons(from_port);
    udp.dest = htons(to_port);
    // Covers the UDP header and payload but not the IP header: for 3 bytes of payload it is 11,
    // where tot_len is 31.
    udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    udp.check = 0; // no checksum, which IPv4 allows
    // The headers are filled in as locals and copied, since a position in a byte buffer need not
    // be aligned for them.
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    return packet;
}

void send_forged(std::uint16_t from_port, std::uint16_t to_port, const Bytes &payload)
{
    send_forged_from(INADDR_LOOPBACK, from_port, to_port, payload);
}

void send_forged_from(in_addr_t from, std::uint16_t from_port, std::uint16_t to_port, const Bytes &payload)
{
    // IPPROTO_RAW means that the caller supplies the IP header, which is what lets the source
    // address be chosen.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        fail("raw socket");
    }
    const Bytes packet = forged_datagram(from, from_port, INADDR_LOOPBACK, to_port, payload);
    const sockaddr_in to = loopback(to_port);
    const ssize_t sent =
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    close(fd);
    if (sent != static_cast<ssize_t>(packet.size())) {
        fail("raw sendto");
    }
}

in6_addr ipv6_address(const std::string &text)
{
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        // inet_pton does not set errno for text it cannot read, so fail would give a misleading
        // reason here.
        throw std::runtime_error("not an IPv6 address: " + text);
    }
    return address;
}

// The address is in network order already and is copied as it is. The scope is an interface index
// in host order, which a link-local address needs to say which link it is on.
sockaddr_in6 ipv6_endpoint(const in6_addr &host, std::uint16_t port, std::uint32_t scope)
{
    sockaddr_in6 endpoint{};
    endpoint.sin6_family = AF_INET6;
    endpoint.sin6_addr = host;
    endpoint.sin6_port = htons(port);
    endpoint.sin6_scope_id = scope;
    return endpoint;
}

sockaddr_in6 ipv6_endpoint(const std::string &host, std::uint16_t port, std::uint32_t scope)
{
    return ipv6_endpoint(ipv6_address(host), port, scope);
}

Udp6Client::Udp6Client(const in6_addr &host, std::uint32_t scope)
    : scope_(scope), fd_(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in6 own = ipv6_endpoint(host, 0, scope);
    socklen_t length = sizeof own;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&own), &length) != 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here,
        // with errno kept for fail.
        const int error = errno;
        if (fd_ >= 0) {
            close(fd_);
        }
        errno = error;
        fail("an IPv6 client");
    }
    port_ = ntohs(own.sin6_port);
}

Udp6Client::~Udp6Client() { close(fd_); }

void Udp6Client::send(const in6_addr &to, std::uint16_t to_port, const Bytes &payload) const
{
    // The scope given at construction is used again, so a link-local destination is looked for on
    // the client's own link.
    const sockaddr_in6 endpoint = ipv6_endpoint(to, to_port, scope_);
    if (sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&endpoint),
               sizeof endpoint) != static_cast<ssize_t>(payload.size())) {
        fail("sendto");
    }
}

std::optional<Bytes> Udp6Client::receive(std::chrono::milliseconds deadline) const
{
    if (!wait_readable(fd_, Clock::now() + deadline)) {
        return std::nullopt;
    }
    Bytes buffer(65536);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
        fail("recv");
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

// Writes both headers byte by byte in network order, then computes the checksum over the finished
// packet, which must therefore come last.
Bytes forged_ipv6_datagram(const in6_addr &from, std::uint16_t from_port, const in6_addr &to, std::uint16_t to_port,
                           const Bytes &payload)
{
    constexpr std::size_t ipv6_header = 40;
    constexpr std::size_t udp_header = 8;
    const std::size_t udp_length = udp_header + payload.size();
    Bytes packet(ipv6_header + udp_length);
    unsigned char *ip = packet.data();
    ip[0] = 0x60; // version 6
    // The length leaves out the IPv6 header itself: 3 bytes of payload give 11, stored as 0x00
    // 0x0b.
    ip[4] = static_cast<unsigned char>(udp_length >> 8);
    ip[5] = static_cast<unsigned char>(udp_length);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64; // hop limit
    std::memcpy(ip + 8, &from, sizeof from);
    std::memcpy(ip + 24, &to, sizeof to);
    unsigned char *udp = ip + ipv6_header;
    udp[0] = static_cast<unsigned char>(from_port >> 8);
    udp[1] = static_cast<unsigned char>(from_port);
    udp[2] = static_cast<unsigned char>(to_port >> 8);
    udp[3] = static_cast<unsigned char>(to_port);
    udp[4] = static_cast<unsigned char>(udp_length >> 8);
    udp[5] = static_cast<unsigned char>(udp_length);
    std::memcpy(udp + udp_header, payload.data(), payload.size());
    // IPv6 requires the checksum, over a pseudo-header of both addresses,
    // the length and the next header.
    std::uint32_t sum = static_cast<std::uint32_t>(udp_length) + IPPROTO_UDP;
    // Bytes 8 to 39 of the header are the two addresses, so the pseudo-header can be summed where
    // they stand, without being built.
    for (std::size_t i = 8; i < ipv6_header; i += 2) {
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    }
    for (std::size_t i = 0; i < udp_length; i += 2) {
        // The checksum's own bytes are still zero and add nothing. After an odd last byte a zero
        // is assumed, so a final 0x41 counts as 0x4100.
        sum += static_cast<std::uint32_t>(udp[i] << 8 | (i + 1 < udp_length ? udp[i + 1] : 0));
    }
    // Adding the carry can make another, hence a loop: 0x2fffe becomes 0x10000, and that becomes
    // 1.
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum == 0 ? 0xffff : ~sum);
    udp[6] = static_cast<unsigned char>(checksum >> 8);
    udp[7] = static_cast<unsigned char>(checksum);
    return packet;
}

void send_forged_ipv6(const in6_addr &from, std::uint16_t from_port, const in6_addr &to, std::uint16_t to_port,
                      const Bytes &payload, std::uint32_t scope)
{
    const Bytes packet = forged_ipv6_datagram(from, from_port, to, to_port, payload);
    const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        fail("raw IPv6 socket");
    }
    // Linux takes the port in a raw IPv6 address as a protocol number and refuses one that is not
    // the socket's, so it is 0 here and the real port is only in the forged header.
    const sockaddr_in6 endpoint = ipv6_endpoint(to, 0, scope);
    const ssize_t sent =
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&endpoint), sizeof endpoint);
    close(fd);
    if (sent != static_cast<ssize_t>(packet.size())) {
        fail("raw IPv6 sendto");
    }
}

// The socket gets a copy of the IPv4 UDP datagrams that arrive from now on, and they queue until
// count reads them. So the watcher has to be made before the datagrams are sent, while count can
// be called after.
UdpWatcher::UdpWatcher()
{
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        fail("raw watch socket");
    }
}

UdpWatcher::~UdpWatcher() { close(fd_); }

// Listens for the whole period even when each flow has been seen, since a surplus datagram may
// come late. The result has one number per flow, in the order given.
std::vector<int> UdpWatcher::count(const std::vector<Flow> &flows, std::chrono::milliseconds period)
{
    const auto end = Clock::now() + period;
    unsigned char packet[65536];
    std::vector<int> seen(flows.size(), 0);
    while (wait_readable(fd_, end)) {
        const ssize_t got = recv(fd_, packet, sizeof packet, 0);
        if (got < static_cast<ssize_t>(sizeof(iphdr))) {
            continue;
        }
        iphdr ip;
        std::memcpy(&ip, packet, sizeof ip);
        // The header is longer than 20 bytes when it has options, so the UDP header is found by
        // the length it states: ihl 5 gives 20, 6 gives 24.
        const std::size_t header = ip.ihl * 4U;
        if (static_cast<std::size_t>(got) < header + sizeof(udphdr) || ip.saddr != htonl(INADDR_LOOPBACK) ||
            ip.daddr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        udphdr udp;
        std::memcpy(&udp, packet + header, sizeof udp);
        for (std::size_t i = 0; i < flows.size(); ++i) {
            seen[i] += ntohs(udp.source) == flows[i].from_port && ntohs(udp.dest) == flows[i].to_port ? 1 : 0;
        }
    }
    return seen;
}

std::string report_line(std::uint16_t sender_port, const Bytes &received)
{
    return report_line(INADDR_LOOPBACK, sender_port, received);
}

std::string report_line(in_addr_t sender, std::uint16_t sender_port, const Bytes &received)
{
    in_addr address{};
    address.s_addr = htonl(sender);
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied at
    // once.
    return report_line(std::string(inet_ntoa(address)), sender_port, received);
}

// The other two overloads end here. The sender is used as it is, so an IPv6 one has to come with
// its brackets and scope. Bytes 'f', 0x00, 0xff are listed as " 66 00 ff"; an empty request leaves
// nothing between "Content:" and the line break.
std::string report_line(const std::string &sender, std::uint16_t sender_port, const Bytes &received)
{
    std::string line = "Received from " + sender + ":" + std::to_string(sender_port) + " request " +
                       std::to_string(received.size()) + " bytes. Content:";
    for (const unsigned char byte : received) {
        // Room for a space, two digits and the terminator.
        char field[4];
        std::snprintf(field, sizeof field, " %02hhx", byte);
        line += field;
    }
    return line + "\n";
}

std::string sent_line(std::size_t count) { return "Response sent with " + std::to_string(count) + " bytes\n"; }

std::string withheld_line(std::uint16_t sender_port)
{
    return "Response withheld: sender port " + std::to_string(sender_port) + " could start a reply loop\n";
}

std::string failure_line(const std::string &message, int error)
{
    return message + ": " + std::strerror(error) + "\n";
}

// Whether the text from `at` to its end is exactly `count` bytes listed as report_line lists them,
// in lower case and with no line break after. For a count of 2, " 0a ff" passes with its 6
// characters; for 0, nothing may be left.
bool well_formed_listing(const std::string &text, std::size_t at, std::size_t count)
{
    constexpr std::size_t entry = 3;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // `at` is compared first because the unsigned subtraction would wrap round if it were past the
    // end. The length being a multiple of 3 then keeps at + 1 and at + 2 inside the text in the
    // loop.
    if (at > text.size() || text.size() - at != count * entry) {
        return false;
    }
    for (; at < text.size(); at += entry) {
        if (text[at] != ' ' || !hex(text[at + 1]) || !hex(text[at + 2])) {
            return false;
        }
    }
    return true;
}

} // namespace udp_echo_test
