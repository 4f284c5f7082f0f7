// The listening endpoint: one UDP socket, IPv4 on all interfaces unless an
// address was given; with workers, one socket for each, sharing the port,
// and a claim on the port that keeps other servers off it. Once the server
// serves, none of them is closed: process exit releases them all.
#include "listener.h"

#include "decimal_format.h"
#include "udp_echo_config.h"
#include "report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// A reply to a neighbour whose address is not yet resolved waits in the send
// buffer for seconds; a large one keeps many such replies from filling it.
// The system caps it at net.core.wmem_max.
constexpr int send_buffer_size = 4 * 1024 * 1024;

sockaddr_in ipv4_record(in_addr address, std::uint16_t port)
{
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
#ifdef HAVE_SOCKADDR_IN_SIN_LEN
    record.sin_len = sizeof record;
#endif
    record.sin_family = AF_INET;
    record.sin_addr = address;
    record.sin_port = htons(port);
    return record;
}

sockaddr_in6 ipv6_record(const ListenAddress &address, std::uint16_t port)
{
    sockaddr_in6 record;
    std::memset(&record, 0, sizeof record);
    record.sin6_family = AF_INET6;
    record.sin6_addr = address.ipv6;
    record.sin6_scope_id = address.scope;
    record.sin6_port = htons(port);
    return record;
}

bool is_ipv6(const ListenAddress &address)
{
    return address.family == ListenFamily::ipv6 || address.family == ListenFamily::dual_stack;
}

// The IPv4 address the bind takes: the one given, or all interfaces.
in_addr ipv4_of(const ListenAddress &address)
{
    if (address.family == ListenFamily::ipv4) {
        return address.ipv4;
    }
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return any;
}

bool set_option(int descriptor, int level, int option, int value)
{
    return setsockopt(descriptor, level, option, &value, sizeof value) == 0;
}

// Whether an IPv6 socket also takes IPv4 is set either way, whatever the
// system's default (net.ipv6.bindv6only): it decides what arrives, and which
// IPv4 ports the bind holds.
bool set_family_option(int descriptor, const ListenAddress &address)
{
    return !is_ipv6(address) ||
           set_option(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, address.family == ListenFamily::ipv6 ? 1 : 0);
}

// On a loopback address alone, the reply's source is the bound address and
// its link the loopback, whatever the datagram said: nothing is asked.
bool on_loopback_alone(const ListenAddress &address)
{
    constexpr std::uint32_t loopback_net = 0x7f000000;
    constexpr std::uint32_t loopback_mask = 0xff000000;
    return (address.family == ListenFamily::ipv4 && (ntohl(address.ipv4.s_addr) & loopback_mask) == loopback_net) ||
           (address.family == ListenFamily::ipv6 && IN6_IS_ADDR_LOOPBACK(&address.ipv6));
}

// Each datagram's own destination is learnt on receipt, where it can change
// the answer, so that its reply leaves from the address that the sender
// asked: on a host with several addresses, the route's choice would be
// another, and a connected client would drop the reply. A dual-stack socket
// learns it for its IPv4 senders as an IPv4 socket does, which for a
// datagram to a broadcast or group address gives an address of the
// interface it came in on.
bool set_listener_options(int descriptor, const ListenAddress &address)
{
    const bool destination_matters = !on_loopback_alone(address);
    if (is_ipv6(address) && destination_matters) {
#ifdef HAVE_IPV6_PKTINFO
        if (!set_option(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
            return false;
        }
#endif
    }
#ifdef HAVE_IP_PKTINFO
    if (address.family != ListenFamily::ipv6 && destination_matters &&
        !set_option(descriptor, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
#endif
    return set_family_option(descriptor, address) && set_option(descriptor, SOL_SOCKET, SO_SNDBUF, send_buffer_size);
}

int bind_listener(int descriptor, const ListenAddress &address, std::uint16_t port)
{
    if (is_ipv6(address)) {
        const sockaddr_in6 record = ipv6_record(address, port);
        return bind(descriptor, reinterpret_cast<const sockaddr *>(&record), sizeof record);
    }
    const sockaddr_in record = ipv4_record(ipv4_of(address), port);
    return bind(descriptor, reinterpret_cast<const sockaddr *>(&record), sizeof record);
}

bool bind_or_report(int descriptor, const ListenAddress &address, std::uint16_t port)
{
    if (bind_listener(descriptor, address, port) != 0) {
        report_failure("Listener bound error");
        return false;
    }
    return true;
}

void close_all(const int *descriptors, int count)
{
    for (int i = 0; i < count; ++i) {
        static_cast<void>(close(descriptors[i])); // the start ends; its failure is reported already
    }
}

// A socket made, reported and set up, not yet bound; -1 once a failure has
// been reported. `shared`: others take the same port.
int make_listener(const ListenAddress &address, bool shared)
{
    const int descriptor = socket(is_ipv6(address) ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1) {
        report_failure("Can't create listen socket");
        return -1;
    }
    report_created_socket(descriptor);
    if (!set_listener_options(descriptor, address) ||
        (shared && !set_option(descriptor, SOL_SOCKET, SO_REUSEPORT, 1))) {
        report_failure("Can't create listen socket");
        close_all(&descriptor, 1);
        return -1;
    }
    return descriptor;
}

// Reads back where the socket is bound, reports it, and gives its port.
bool report_bound(int descriptor, std::uint16_t *bound_port)
{
    SocketAddress local;
    std::memset(&local, 0, sizeof local);
    socklen_t local_length = sizeof local;
    if (getsockname(descriptor, &local.any, &local_length) != 0) {
        report_failure("Reading local address failed");
        return false;
    }
    *bound_port = port_of(local);
    report_local_address(local);
    return true;
}

// One socket takes the port alone, so that its bind fails where any other
// socket holds the port.
bool open_single_listener(std::uint16_t port, const ListenAddress &address, int *descriptor,
                          std::uint16_t *bound_port)
{
    *descriptor = make_listener(address, false);
    if (*descriptor == -1) {
        return false;
    }
    if (!bind_or_report(*descriptor, address, port) || !report_bound(*descriptor, bound_port)) {
        close_all(descriptor, 1);
        return false;
    }
    return true;
}

// The claim's name, in the abstract namespace (a first byte of zero, no
// terminating one): the address as the bind takes it, with its interface's
// number where it has one, and the port.
constexpr char claim_prefix[] = "udp-echo udp ";
constexpr std::size_t claim_name_max = sizeof claim_prefix + INET6_ADDRSTRLEN + sizeof "[%4294967295]:65535";
static_assert(claim_name_max < sizeof sockaddr_un{}.sun_path, "a claim's name fits a Unix socket's address");

// Appends `text` to the name being built in `name`; false once it would
// not fit.
bool append_text(char *name, std::size_t room, std::size_t *length, const char *text)
{
    const std::size_t size = std::strlen(text);
    if (*length + size >= room) {
        return false;
    }
    std::memcpy(name + *length, text, size + 1);
    *length += size;
    return true;
}

bool append_decimal(char *name, std::size_t room, std::size_t *length, std::uint32_t value)
{
    char digits[decimal_digits_max + 1];
    *put_decimal(digits, value) = '\0';
    return append_text(name, room, length, digits);
}

bool claim_record(const ListenAddress &address, std::uint16_t port, sockaddr_un *record, socklen_t *length)
{
    char text[INET6_ADDRSTRLEN];
    const in_addr ipv4 = ipv4_of(address);
    if ((is_ipv6(address) ? inet_ntop(AF_INET6, &address.ipv6, text, sizeof text)
                          : inet_ntop(AF_INET, &ipv4, text, sizeof text)) == nullptr) {
        return false;
    }
    char name[claim_name_max] = "";
    std::size_t size = 0;
    const bool scoped = is_ipv6(address) && address.scope != 0;
    const bool built = append_text(name, sizeof name, &size, claim_prefix) &&
                       append_text(name, sizeof name, &size, is_ipv6(address) ? "[" : "") &&
                       append_text(name, sizeof name, &size, text) &&
                       (!scoped || (append_text(name, sizeof name, &size, "%") &&
                                    append_decimal(name, sizeof name, &size, address.scope))) &&
                       append_text(name, sizeof name, &size, is_ipv6(address) ? "]:" : ":") &&
                       append_decimal(name, sizeof name, &size, port);
    if (!built) {
        return false;
    }
    std::memset(record, 0, sizeof *record);
    record->sun_family = AF_UNIX;
    std::memcpy(record->sun_path + 1, name, size);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return true;
}

// A Unix socket bound to the claim's name: a stream socket that never
// listens, so that nothing can be sent to it. -1 once a failure has been
// reported; a name that another holds is "Address already in use", as the
// port's own bind would say.
int hold_claim(const ListenAddress &address, std::uint16_t port)
{
    sockaddr_un record;
    socklen_t length = 0;
    if (!claim_record(address, port, &record, &length)) {
        errno = ENAMETOOLONG;
        report_failure("Can't create listen socket");
        return -1;
    }
    const int claim = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (claim == -1) {
        report_failure("Can't create listen socket");
        return -1;
    }
    if (bind(claim, reinterpret_cast<const sockaddr *>(&record), length) != 0) {
        report_failure("Listener bound error");
        close_all(&claim, 1);
        return -1;
    }
    return claim;
}

// Claims the address and port for this server, and gives the port claimed:
// the system's choice when `port` is 0. Sockets that share a port with
// SO_REUSEPORT admit any other socket of the same user that asks the same,
// and nothing closes such a group: a second server with workers would take
// a share of this one's senders. So, before the group exists:
//  - a probe, a socket that shares nothing, binds the address and port. It
//    fails where any socket holds them, on an overlapping address too
//    (0.0.0.0 and 127.0.0.1, "::" and 0.0.0.0); given port 0, it is given
//    a port that no socket holds, where a sharing socket could be given one
//    that another group holds.
//  - While the probe holds them, the claim takes its name, which lives in
//    the network namespace, as the port does, and which the system frees
//    however the process ends: a server with workers that finds the port
//    free between the probe and the group, as one started at the same
//    moment may, fails there.
// The probe is closed before the group binds; the claim stays open until
// the process ends, its descriptor in `claim`.
bool claim_port(const ListenAddress &address, std::uint16_t port, std::uint16_t *claimed, int *claim)
{
    const int probe = socket(is_ipv6(address) ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (probe == -1) {
        report_failure("Can't create listen socket");
        return false;
    }
    if (!set_family_option(probe, address)) {
        report_failure("Can't create listen socket");
        close_all(&probe, 1);
        return false;
    }
    SocketAddress local;
    std::memset(&local, 0, sizeof local);
    socklen_t local_length = sizeof local;
    bool held = bind_or_report(probe, address, port);
    if (held && getsockname(probe, &local.any, &local_length) != 0) {
        report_failure("Reading local address failed");
        held = false;
    }
    if (held) {
        *claimed = port_of(local);
        *claim = hold_claim(address, *claimed);
        held = *claim != -1;
    }
    close_all(&probe, 1);
    return held;
}

// Every socket made and reported first, then the claim, then the binds: so
// the sockets are numbered from the first free descriptor on, as a server's
// one socket is.
bool open_listener_group(std::uint16_t port, const ListenAddress &address, int count, int *descriptors,
                         std::uint16_t *bound_port)
{
    for (int made = 0; made < count; ++made) {
        descriptors[made] = make_listener(address, true);
        if (descriptors[made] == -1) {
            close_all(descriptors, made);
            return false;
        }
    }
    std::uint16_t claimed = 0;
    int claim = -1;
    bool opened = claim_port(address, port, &claimed, &claim);
    for (int bound = 0; opened && bound < count; ++bound) {
        opened = bind_or_report(descriptors[bound], address, claimed);
    }
    if (!opened || !report_bound(descriptors[0], bound_port)) {
        close_all(descriptors, count);
        if (claim != -1) {
            close_all(&claim, 1);
        }
        return false;
    }
    return true;
}

} // namespace

bool open_listeners(std::uint16_t port, const ListenAddress &address, int count, int *descriptors,
                    std::uint16_t *bound_port)
{
    if (count == 1) {
        return open_single_listener(port, address, descriptors, bound_port);
    }
    return open_listener_group(port, address, count, descriptors, bound_port);
}
