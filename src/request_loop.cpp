// The request loop: under load one receive and one send per datagram, each
// reported in the log. A failed receive or send is reported and the loop goes
// on; a failed wait ends it, and so does a stop asked by a signal.
#include "common_constants.h"
#include "reply_guard.h"
#include "log_writer.h"
#include "report.h"
#include "request_loop.h"

#include "udp_echo_config.h"
#include "signal_requests.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Room for the one control message the socket asks for: the datagram's
// destination, as IPv4 or IPv6 gives it.
#ifdef HAVE_IP_PKTINFO
constexpr std::size_t ipv4_control_size = CMSG_SPACE(sizeof(in_pktinfo));
#else
constexpr std::size_t ipv4_control_size = sizeof(cmsghdr); // no control message comes
#endif
#ifdef HAVE_IPV6_PKTINFO
constexpr std::size_t ipv6_control_size = CMSG_SPACE(sizeof(in6_pktinfo));
#else
constexpr std::size_t ipv6_control_size = sizeof(cmsghdr);
#endif
constexpr std::size_t control_size = std::max(ipv4_control_size, ipv6_control_size);

// One datagram as received: its bytes, its sender and what the system said
// of where it was sent.
struct Request {
    unsigned char payload[request_buffer_size];
    SocketAddress peer;
    alignas(cmsghdr) unsigned char control[control_size];
    msghdr message;
    iovec data;
};

// Asks without waiting, so that a burst costs no wait per datagram: the
// loop waits only once nothing is queued.
ssize_t receive_request(int descriptor, Request *request)
{
    request->data = {.iov_base = request->payload, .iov_len = sizeof request->payload};
    request->message = {.msg_name = &request->peer,
                        .msg_namelen = sizeof request->peer,
                        .msg_iov = &request->data,
                        .msg_iovlen = 1,
                        .msg_control = request->control,
                        .msg_controllen = sizeof request->control,
                        .msg_flags = 0};
    return recvmsg(descriptor, &request->message, MSG_DONTWAIT);
}

bool nothing_queued(ssize_t received) { return received == -1 && (errno == EAGAIN || errno == EWOULDBLOCK); }

// What the loop waits for: a datagram, the end of the service, and, for the
// worker that takes them, a reopen.
constexpr nfds_t watched = 3;

struct Watch {
    pollfd descriptors[watched];
};

Watch make_watch(int descriptor, const RequestNotices &notices, bool takes_reopens)
{
    // A negative descriptor is left out of the wait by poll itself.
    return Watch{{{.fd = descriptor, .events = POLLIN, .revents = 0},
                  {.fd = notices.end, .events = POLLIN, .revents = 0},
                  {.fd = takes_reopens ? notices.reopen : -1, .events = POLLIN, .revents = 0}}};
}

// Nothing is queued: the log is written out before the wait, so that it is
// complete whenever the server is idle. poll, unlike select, works whatever
// the descriptor's number; any event counts as ready, and the receive then
// says what it was. A wait cut short by a signal is no failure: the loop
// looks again.
bool wait_for_request(Watch *watch)
{
    flush_log();
    return poll(watch->descriptors, watched, no_time_limit) != -1 || errno == EINTR;
}

// The reply takes the request's own control message back with it: the
// destination it reported becomes the reply's source. Its interface is left
// to the route, which may leave by another than the request came in on, so
// that asymmetric routes keep working, unless the guard asks for the link
// the request came in on. An IPv6 socket reports an IPv4 sender's
// destination in its mapped form, which the system takes back for the reply.
template <typename Info, typename Index> void leave_interface_to_route(cmsghdr *control, Index Info::*interface)
{
    Info destination;
    std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
    destination.*interface = 0;
    std::memcpy(CMSG_DATA(control), &destination, sizeof destination);
}

void keep_reply_source(msghdr *message, ReplyVerdict verdict)
{
    if (verdict == ReplyVerdict::answer_on_arrival_link) {
        return;
    }
    for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr; control = CMSG_NXTHDR(message, control)) {
#ifdef HAVE_IP_PKTINFO
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            leave_interface_to_route(control, &in_pktinfo::ipi_ifindex);
        }
#endif
#ifdef HAVE_IPV6_PKTINFO
        if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
            leave_interface_to_route(control, &in6_pktinfo::ipi6_ifindex);
        }
#endif
    }
}

// Whether the datagram came as IPv4: on an IPv6 socket, its destination is
// then a mapped address.
bool arrived_over_ipv4(msghdr *message)
{
#ifdef HAVE_IPV6_PKTINFO
    for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr; control = CMSG_NXTHDR(message, control)) {
        if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo destination;
            std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
            return IN6_IS_ADDR_V4MAPPED(&destination.ipi6_addr);
        }
    }
#else
    static_cast<void>(message);
#endif
    return true; // as only the system maps an address, as far as it tells
}

// The sender as the log and the guard take it: an IPv4 sender on a
// dual-stack socket as IPv4, as on an IPv4 socket; an IPv6 datagram as
// IPv6, whatever its source claims.
// The sender as the guard takes it: IPv6, or IPv4 in its mapped form.
SenderAddress guarded_address(const SocketAddress &peer)
{
    if (peer.any.sa_family == AF_INET6) {
        SenderAddress address;
        std::memcpy(address.data(), peer.ipv6.sin6_addr.s6_addr, address.size());
        return address;
    }
    return ipv4_mapped(ntohl(peer.ipv4.sin_addr.s_addr));
}

// The sender as the log and the guard take it: an IPv4 sender on a
// dual-stack socket as IPv4, as on an IPv4 socket; an IPv6 datagram as
// IPv6, whatever its source claims.
SocketAddress sender_of(Request *request)
{
    const SocketAddress &peer = request->peer;
    if (peer.any.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&peer.ipv6.sin6_addr) ||
        !arrived_over_ipv4(&request->message)) {
        return peer;
    }
    SocketAddress sender;
    std::memset(&sender, 0, sizeof sender);
    sender.ipv4.sin_family = AF_INET;
    sender.ipv4.sin_port = peer.ipv6.sin6_port;
    sender.ipv4.sin_addr.s_addr = htonl(mapped_ipv4(guarded_address(peer)));
    return sender;
}

// A reply that cannot be queued at once (say, one for a neighbour that never
// answers address resolution, while the send buffer is full of others) fails
// rather than stops the service for everyone.
ssize_t send_reply(int descriptor, Request *request, std::size_t length, ReplyVerdict verdict)
{
    keep_reply_source(&request->message, verdict);
    request->data.iov_len = length;
    ssize_t sent = 0;
    do {
        sent = sendmsg(descriptor, &request->message, MSG_DONTWAIT);
    } while (sent == -1 && errno == EINTR);
    return sent;
}

void answer_request(int descriptor, Request *request, std::size_t length, std::uint16_t bound_port)
{
    const SocketAddress sender = sender_of(request);
    const std::uint16_t peer_port = port_of(sender);
    report_request(sender, request->payload, length);

    const ReplyVerdict verdict =
        judge_reply(guarded_address(sender), peer_port, bound_port, sender.any.sa_family == AF_INET6);
    switch (verdict) {
    case ReplyVerdict::withhold_for_address:
        report_withheld_address(sender);
        return;
    case ReplyVerdict::withhold_for_port:
        report_withheld_port(peer_port);
        return;
    case ReplyVerdict::answer:
    case ReplyVerdict::answer_on_arrival_link:
        break;
    }
    const ssize_t sent = send_reply(descriptor, request, length, verdict);
    if (sent == -1) {
        report_failure("Can't send response");
        return;
    }
    report_sent(static_cast<std::size_t>(sent));
}

// A request has come: false where it ends this worker's loop.
bool act_on_requests(std::uint32_t pending, bool takes_reopens)
{
    if ((pending & service_over) != 0) {
        return false;
    }
    if (takes_reopens && take_reopen_request()) {
        reopen_report_file();
    }
    return true;
}

} // namespace

void serve_requests(int descriptor, std::uint16_t bound_port, const RequestNotices &notices, bool takes_reopens)
{
    Request request;
    Watch watch = make_watch(descriptor, notices, takes_reopens);

    // A stop and a reopen of the log are looked at between datagrams: the
    // one in hand is answered and logged first.
    for (;;) {
        const std::uint32_t pending = pending_requests.load();
        if (pending != 0 && !act_on_requests(pending, takes_reopens)) {
            break;
        }
        const ssize_t received = receive_request(descriptor, &request);
        if (nothing_queued(received)) {
            if (!wait_for_request(&watch)) {
                report_failure("Select error");
                end_service();
                break;
            }
            continue;
        }
        if (received == -1) {
            if (errno != EINTR) {
                report_failure("Request read error");
            }
            continue;
        }
        answer_request(descriptor, &request, static_cast<std::size_t>(received), bound_port);
    }
    flush_log(); // this worker's own lines, before it ends
}
