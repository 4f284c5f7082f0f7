// The listening endpoint: one UDP socket, IPv4 on all interfaces unless an
// address was given. It is never closed: process exit releases it.
#include "listener.h"

#include "udp_echo_config.h"
#include "report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <unistd.h>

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

bool set_option(int descriptor, int level, int option, int value)
{
    return setsockopt(descriptor, level, option, &value, sizeof value) == 0;
}

// Each datagram's own destination is learnt on receipt, so that its reply
// leaves from the address that the sender asked: on a host with several
// addresses, the route's choice would be another, and a connected client
// would drop the reply. A dual-stack socket learns it for its IPv4 senders
// as an IPv4 socket does, which for a datagram to a broadcast or group
// address gives an address of the interface it came in on.
// Whether it also takes IPv4 is set either way, whatever the system's
// default (net.ipv6.bindv6only).
bool set_listener_options(int descriptor, const ListenAddress &address)
{
    if (is_ipv6(address)) {
#ifdef HAVE_IPV6_PKTINFO
        if (!set_option(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
            return false;
        }
#endif
        if (!set_option(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, address.family == ListenFamily::ipv6 ? 1 : 0)) {
            return false;
        }
    }
#ifdef HAVE_IP_PKTINFO
    if (address.family != ListenFamily::ipv6 && !set_option(descriptor, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
#endif
    return set_option(descriptor, SOL_SOCKET, SO_SNDBUF, send_buffer_size);
}

int bind_listener(int descriptor, const ListenAddress &address, std::uint16_t port)
{
    if (is_ipv6(address)) {
        const sockaddr_in6 record = ipv6_record(address, port);
        return bind(descriptor, reinterpret_cast<const sockaddr *>(&record), sizeof record);
    }
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    const sockaddr_in record = ipv4_record(address.family == ListenFamily::ipv4 ? address.ipv4 : any, port);
    return bind(descriptor, reinterpret_cast<const sockaddr *>(&record), sizeof record);
}

// One socket, made, set up and bound; -1 once a failure has been reported.
// `shared`: others take the same port.
int open_one_listener(std::uint16_t port, const ListenAddress &address, bool shared)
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
        static_cast<void>(close(descriptor)); // the start ends; the failure above is the one to tell
        return -1;
    }
    if (bind_listener(descriptor, address, port) != 0) {
        report_failure("Listener bound error");
        static_cast<void>(close(descriptor));
        return -1;
    }
    return descriptor;
}

void close_all(const int *descriptors, int count)
{
    for (int i = 0; i < count; ++i) {
        static_cast<void>(close(descriptors[i])); // the start ends; its failure is reported already
    }
}

} // namespace

bool open_listeners(std::uint16_t port, const ListenAddress &address, int count, int *descriptors,
                    std::uint16_t *bound_port)
{
    const bool shared = count > 1;
    descriptors[0] = open_one_listener(port, address, shared);
    if (descriptors[0] == -1) {
        return false;
    }
    SocketAddress local;
    std::memset(&local, 0, sizeof local);
    socklen_t local_length = sizeof local;
    if (getsockname(descriptors[0], &local.any, &local_length) != 0) {
        report_failure("Reading local address failed");
        close_all(descriptors, 1);
        return false;
    }
    *bound_port = port_of(local);
    // The others take the port the first was given, the system's choice
    // included.
    for (int made = 1; made < count; ++made) {
        descriptors[made] = open_one_listener(*bound_port, address, shared);
        if (descriptors[made] == -1) {
            close_all(descriptors, made);
            return false;
        }
    }
    report_local_address(local);
    return true;
}
