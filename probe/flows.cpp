// Each flow's socket is left unconnected, so that an echo from another
// address or port than the one asked still reaches it and is counted,
// where a connected socket would have the system drop it unseen. It
// blocks, for the flood's wait in the receive; every other call on it says
// MSG_DONTWAIT.
#include "flows.h"

#include "address_text.h"
#include "program.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What the system counts against a socket's receive buffer for one
// datagram beyond its payload, at most, on the paths it takes here.
constexpr std::size_t datagram_overhead = 2048;

bool is_ipv6(const Endpoint &endpoint) { return endpoint.address.any.sa_family == AF_INET6; }

void report_socket_failure(const char *call, const Endpoint &target)
{
    const int error = errno;
    char text[endpoint_text_max + 1];
    *put_endpoint(text, target.address) = '\0';
    static_cast<void>(std::fprintf(stderr, "%s: %s for %s: %s\n", program_name, call, text, std::strerror(error)));
}

bool set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int fragment_value(FragmentPolicy policy, bool ipv6)
{
    // Each family's values for -M do, want and dont, in that order.
    constexpr int ipv4_values[] = {IP_PMTUDISC_DO, IP_PMTUDISC_WANT, IP_PMTUDISC_DONT};
    constexpr int ipv6_values[] = {IPV6_PMTUDISC_DO, IPV6_PMTUDISC_WANT, IPV6_PMTUDISC_DONT};
    std::size_t choice = 2;
    if (policy == FragmentPolicy::forbid) {
        choice = 0;
    } else if (policy == FragmentPolicy::discover) {
        choice = 1;
    }
    return (ipv6 ? ipv6_values : ipv4_values)[choice];
}

bool set_path_options(const Flow &flow, const ProbeOptions &options)
{
    const bool ipv6 = is_ipv6(flow.target);
    if (options.fragments != FragmentPolicy::system_default &&
        !set_int_option(flow.fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
                        fragment_value(options.fragments, ipv6))) {
        report_socket_failure("setting the fragmentation policy (-M)", flow.target);
        return false;
    }
    if (options.traffic_class >= 0 && !set_int_option(flow.fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP,
                                                      ipv6 ? IPV6_TCLASS : IP_TOS, options.traffic_class)) {
        report_socket_failure("setting the traffic class (--tos)", flow.target);
        return false;
    }
    return true;
}

// A flood's whole window of echoes must fit the socket's queue, or the
// probe would lose its own echoes; and its receive waits no longer than
// receive_timeout_ns.
bool prepare_for_flood(const Flow &flow, const ProbeOptions &options)
{
    if (!options.flood) {
        return true;
    }
    const timeval timeout{0, static_cast<suseconds_t>(receive_timeout_ns / nanoseconds_per_microsecond)};
    if (setsockopt(flow.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        report_socket_failure("setting the receive time-out", flow.target);
        return false;
    }
    const std::size_t wanted = options.window * (options.size + datagram_overhead);
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(flow.fd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0) {
        report_socket_failure("reading the receive buffer's size", flow.target);
        return false;
    }
    if (static_cast<std::size_t>(current) >= wanted) {
        return true;
    }
    // The system keeps it within its own maximum, which is all it can have.
    if (!set_int_option(flow.fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(wanted))) {
        report_socket_failure("setting the receive buffer's size", flow.target);
        return false;
    }
    return true;
}

bool bind_source(Flow *flow, const ProbeOptions &options, const Targets &targets)
{
    Endpoint own{};
    if (targets.has_source) {
        own = targets.source;
    } else {
        own.address.any.sa_family = flow->target.address.any.sa_family;
        own.length = flow->target.length;
    }
    const std::uint16_t port = options.source_port == 0 ? 0 : static_cast<std::uint16_t>(options.source_port + flow->id);
    if (is_ipv6(own)) {
        own.address.ipv6.sin6_port = htons(port);
    } else {
        own.address.ipv4.sin_port = htons(port);
    }
    if (bind(flow->fd, &own.address.any, own.length) != 0) {
        const int error = errno;
        char text[endpoint_text_max + 1];
        *put_endpoint(text, own.address) = '\0';
        static_cast<void>(std::fprintf(stderr, "%s: cannot send from %s: %s\n", program_name, text, std::strerror(error)));
        return false;
    }
    socklen_t length = sizeof own.address;
    if (getsockname(flow->fd, &own.address.any, &length) != 0) {
        report_socket_failure("getsockname", flow->target);
        return false;
    }
    flow->source_port = port_of(own.address);
    return true;
}

} // namespace

bool open_flow(Flow *flow, const Endpoint &target, std::uint32_t id, unsigned number, const ProbeOptions &options,
               const Targets &targets)
{
    flow->target = target;
    flow->id = id;
    flow->number = number;
    flow->fd = socket(target.address.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (flow->fd == -1) {
        report_socket_failure("socket", target);
        return false;
    }
    return set_path_options(*flow, options) && prepare_for_flood(*flow, options) &&
           bind_source(flow, options, targets);
}

void close_flow(Flow *flow)
{
    if (flow->fd != -1 && close(flow->fd) != 0) {
        report_socket_failure("close", flow->target);
    }
    flow->fd = -1;
}

int path_mtu_to(const Endpoint &target)
{
    // The system tells a path's MTU only to a connected socket.
    const bool ipv6 = is_ipv6(target);
    const int fd = socket(target.address.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) {
        return 0;
    }
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (connect(fd, &target.address.any, target.length) != 0 ||
        getsockopt(fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MTU : IP_MTU, &mtu, &length) != 0) {
        mtu = 0;
    }
    if (close(fd) != 0) {
        report_socket_failure("close", target);
    }
    return mtu;
}
