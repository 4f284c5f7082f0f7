// The listening endpoint: one UDP socket, IPv4 on all interfaces unless an
// address was given; with workers, one socket for each, sharing the port,
// after a claim on the port that keeps another start off it while they
// bind. Once the server serves, none of them is closed: process exit
// releases them all.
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

// Whether a datagram's own destination can change its reply, and so is
// learnt on receipt: so that the reply leaves from the address that the
// sender asked (on a host with several addresses, the route's choice would
// be another, and a connected client would drop the reply), and a
// link-local sender's by the link it came in on.
//  - On a loopback address alone, the reply's source is the bound address
//    and its link the loopback, whatever the datagram said.
//  - On one IPv6 address other than a group's, the source is that address,
//    and a link-local sender's own address names the link it came in on,
//    which its reply takes: nothing is left to learn.
//  - On one IPv4 address, the source is fixed but the link is not: IPv4's
//    link-local senders are all in 169.254.0.0/16, whose route leads by one
//    link alone wherever they came in, and an IPv4 address may be a link's
//    broadcast address, which no reply can come from.
// A dual-stack socket learns it for its IPv4 senders as an IPv4 socket
// does, which for a datagram to a broadcast or group address gives an
// address of the interface it came in on.
bool destination_matters(const ListenAddress &address)
{
    constexpr std::uint32_t loopback_net = 0x7f000000;
    constexpr std::uint32_t loopback_mask = 0xff000000;
    switch (address.family) {
    case ListenFamily::ipv4:
        return (ntohl(address.ipv4.s_addr) & loopback_mask) != loopback_net;
    case ListenFamily::ipv6:
        return IN6_IS_ADDR_MULTICAST(&address.ipv6);
    case ListenFamily::ipv4_any:
    case ListenFamily::dual_stack:
        break;
    }
    return true;
}

bool set_listener_options(int descriptor, const ListenAddress &address)
{
    const bool asked = destination_matters(address);
    if (is_ipv6(address) && asked) {
#ifdef HAVE_IPV6_PKTINFO
        if (!set_option(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
            return false;
        }
#endif
    }
#ifdef HAVE_IP_PKTINFO
    if (address.family != ListenFamily::ipv6 && asked && !set_option(descriptor, IPPROTO_IP, IP_PKTINFO, 1)) {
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

// A start with workers claims its port before its probe binds it (given
// port 0, while its probe holds the port it was given) by a
// Unix socket of its own in the network namespace's abstract names: one
// name for each family that its bind takes ("::" takes both), whatever the
// address, so that two starts on overlapping addresses meet at one name,
// and with the user's number in it. Such a name has no permissions, and any
// local user can take it; so a name is a claim only where its holder is
// this user's, and answers on it. Linux lets only the sockets of one user
// share a port, so a holder of another user could never share this
// server's port, whatever it claims: the start goes on without the name,
// and the port's own bind refuses what must be refused. A holder that does
// not answer is either not a server, or a start in the moment between
// taking the name and answering on it, before it touches the port: this
// start goes on as well, and the two meet at the port's own bind unless
// one binds its probe in the moment that the other's group is not yet
// bound.
enum class ClaimFamily { ipv4, ipv6 };

constexpr char claim_prefix[] = "udp-echo udp";
constexpr char claim_user[] = " user ";
constexpr char claim_port_text[] = " port ";
constexpr std::size_t claim_name_max =
    sizeof claim_prefix + sizeof "6" + sizeof claim_user + decimal_digits_max + sizeof claim_port_text + sizeof "65535";
static_assert(claim_name_max < sizeof sockaddr_un{}.sun_path, "a claim's name fits a Unix socket's address");

// Another start's connection waits in the backlog, never accepted, until it
// has read the holder's credentials; a long backlog keeps a flood of
// connections by others from making this start look silent to it.
constexpr int claim_backlog = SOMAXCONN;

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

// "udp-echo udp4 user 0 port 7777", in the abstract namespace (a first byte
// of zero, no terminating one).
bool claim_record(ClaimFamily family, std::uint16_t port, sockaddr_un *record, socklen_t *length)
{
    char name[claim_name_max] = "";
    std::size_t size = 0;
    const bool built = append_text(name, sizeof name, &size, claim_prefix) &&
                       append_text(name, sizeof name, &size, family == ClaimFamily::ipv4 ? "4" : "6") &&
                       append_text(name, sizeof name, &size, claim_user) &&
                       append_decimal(name, sizeof name, &size, geteuid()) &&
                       append_text(name, sizeof name, &size, claim_port_text) &&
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

// What a claim's name gave the start.
enum class Claim {
    held,    // the name is this start's
    unheld,  // held by no start of this user's that answers: go on without
    refused, // reported: another start of this user's holds it, or a failure
};

// The name is another's: whether its holder is this user's and answers.
// The connection, never accepted, ends once the credentials are read.
Claim judge_holder(const sockaddr_un &record, socklen_t length, std::uint16_t port)
{
    const int asker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (asker == -1) {
        report_failure("Can't create listen socket");
        return Claim::refused;
    }
    ucred holder{};
    socklen_t size = sizeof holder;
    const bool answered = connect(asker, reinterpret_cast<const sockaddr *>(&record), length) == 0 &&
                          getsockopt(asker, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0;
    close_all(&asker, 1);
    if (!answered || holder.uid != geteuid()) {
        return Claim::unheld;
    }
    report_claimed_port(port, holder.pid);
    return Claim::refused;
}

// Takes the family's name for `port`, and answers on it, into `*claim`.
Claim take_claim(ClaimFamily family, std::uint16_t port, int *claim)
{
    sockaddr_un record;
    socklen_t length = 0;
    if (!claim_record(family, port, &record, &length)) {
        errno = ENAMETOOLONG;
        report_failure("Can't create listen socket");
        return Claim::refused;
    }
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor == -1) {
        report_failure("Can't create listen socket");
        return Claim::refused;
    }
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&record), length) == 0) {
        if (listen(descriptor, claim_backlog) != 0) {
            report_failure("Can't create listen socket");
            close_all(&descriptor, 1);
            return Claim::refused;
        }
        *claim = descriptor;
        return Claim::held;
    }
    const int error = errno;
    close_all(&descriptor, 1);
    if (error != EADDRINUSE) {
        errno = error;
        report_failure("Listener bound error");
        return Claim::refused;
    }
    return judge_holder(record, length, port);
}

// The names that a start holds, one for each family its bind takes; -1
// where it holds none.
constexpr int claim_families = 2;
struct Claims {
    int descriptors[claim_families] = {-1, -1};
};

void let_go(Claims *claims)
{
    for (int &descriptor : claims->descriptors) {
        if (descriptor != -1) {
            close_all(&descriptor, 1);
            descriptor = -1;
        }
    }
}

bool take_claims(const ListenAddress &address, std::uint16_t port, Claims *claims)
{
    const bool takes[claim_families] = {address.family != ListenFamily::ipv6, is_ipv6(address)};
    const ClaimFamily families[claim_families] = {ClaimFamily::ipv4, ClaimFamily::ipv6};
    for (int i = 0; i < claim_families; ++i) {
        if (takes[i] && take_claim(families[i], port, &claims->descriptors[i]) == Claim::refused) {
            let_go(claims);
            return false;
        }
    }
    return true;
}

// Claims the port for this server's start, and gives the port claimed: the
// system's choice when `port` is 0. Sockets that share a port with
// SO_REUSEPORT admit any other socket of the same user that asks the same,
// and nothing closes such a group: a second server with workers would take
// a share of this one's senders. So, before the group exists:
//  - the start takes the claim's names, which it keeps until its group is
//    bound: another start on the port that finds them held fails there,
//    before it touches the port, so that its own probe never stands in the
//    way of this start's group.
//  - a probe, a socket that shares nothing, binds the address and port. It
//    fails where any socket holds them, on an overlapping address too
//    (0.0.0.0 and 127.0.0.1, "::" and 0.0.0.0); given port 0, it is given
//    a port that no socket holds, where a sharing socket could be given one
//    that another group holds, and the names are taken for that port while
//    the probe holds it.
// Once the group is bound, the port's own bind refuses any later start, as
// the probe did this one's, and the names go. The probe is closed before
// the group binds.
bool claim_port(const ListenAddress &address, std::uint16_t port, std::uint16_t *claimed, Claims *claims)
{
    if (port != 0 && !take_claims(address, port, claims)) {
        return false;
    }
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
        held = port != 0 || take_claims(address, *claimed, claims);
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
    Claims claims;
    bool opened = claim_port(address, port, &claimed, &claims);
    for (int bound = 0; opened && bound < count; ++bound) {
        opened = bind_or_report(descriptors[bound], address, claimed);
    }
    let_go(&claims);
    if (!opened || !report_bound(descriptors[0], bound_port)) {
        close_all(descriptors, count);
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
