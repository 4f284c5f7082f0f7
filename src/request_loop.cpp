// The request loop: under load one receive and one send per datagram, each
// reported in the log. A failed receive or send is reported and the loop goes
// on; a failed wait ends it.
#include "common_constants.h"
#include "reply_guard.h"
#include "report.h"
#include "server_phases.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

#ifdef HAVE_IP_PKTINFO
// Room for the one control message the socket asks for: the datagram's
// destination.
constexpr std::size_t control_size = CMSG_SPACE(sizeof(in_pktinfo));
#else
constexpr std::size_t control_size = sizeof(cmsghdr); // no control message comes
#endif

// One datagram as received: its bytes, its sender and what the system said
// of where it was sent.
struct Request {
    unsigned char payload[request_buffer_size];
    sockaddr_in peer;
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

// Nothing is queued: the log is written out before the wait, so that it is
// complete whenever the server is idle. poll, unlike select, works whatever
// the descriptor's number; any event counts as ready, and the receive then
// says what it was.
bool wait_for_request(int descriptor)
{
    report_idle();
    pollfd watch{.fd = descriptor, .events = POLLIN, .revents = 0};
    return poll(&watch, 1, no_time_limit) != -1;
}

// 169.254.0.0/16, link-local addresses: never forwarded off their link, and
// on a host with several links, the same network on each of them.
constexpr std::uint32_t link_local_network = 0xa9fe0000;
constexpr std::uint32_t link_local_mask = 0xffff0000;

bool is_link_local(in_addr address) { return (ntohl(address.s_addr) & link_local_mask) == link_local_network; }

// The reply takes the request's own control message back with it: the
// destination it reported becomes the reply's source. Its interface is left
// to the route, which may leave by another than the request came in on, so
// that asymmetric routes keep working; but a link-local sender is reachable
// only on its own link, which the route (the first link that has the
// network) need not be, so its reply leaves by the interface the request
// came in on.
void keep_reply_source(msghdr *message, in_addr sender)
{
#ifdef HAVE_IP_PKTINFO
    if (is_link_local(sender)) {
        return;
    }
    for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr; control = CMSG_NXTHDR(message, control)) {
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            in_pktinfo destination;
            std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
            destination.ipi_ifindex = 0;
            std::memcpy(CMSG_DATA(control), &destination, sizeof destination);
        }
    }
#else
    static_cast<void>(message);
    static_cast<void>(sender);
#endif
}

// A reply that cannot be queued at once (say, one for a neighbour that never
// answers address resolution, while the send buffer is full of others) fails
// rather than stops the service for everyone.
ssize_t send_reply(int descriptor, Request *request, std::size_t length)
{
    keep_reply_source(&request->message, request->peer.sin_addr);
    request->data.iov_len = length;
    return sendmsg(descriptor, &request->message, MSG_DONTWAIT);
}

void answer_request(int descriptor, Request *request, std::size_t length, std::uint16_t bound_port)
{
    const in_addr peer_address = request->peer.sin_addr;
    const std::uint16_t peer_port = ntohs(request->peer.sin_port);
    report_request(peer_address, peer_port, request->payload, length);

    switch (judge_reply(ntohl(peer_address.s_addr), peer_port, bound_port)) {
    case ReplyVerdict::withhold_for_address:
        report_withheld_address(peer_address);
        return;
    case ReplyVerdict::withhold_for_port:
        report_withheld_port(peer_port);
        return;
    case ReplyVerdict::answer:
        break;
    }
    const ssize_t sent = send_reply(descriptor, request, length);
    if (sent == -1) {
        report_failure("Can't send response");
        return;
    }
    report_sent(static_cast<std::size_t>(sent));
}

} // namespace

void serve_requests(int descriptor, std::uint16_t bound_port)
{
    Request request;

    for (;;) {
        const ssize_t received = receive_request(descriptor, &request);
        if (nothing_queued(received)) {
            if (!wait_for_request(descriptor)) {
                report_failure("Select error");
                return;
            }
            continue;
        }
        if (received == -1) {
            report_failure("Request read error");
            continue;
        }
        answer_request(descriptor, &request, static_cast<std::size_t>(received), bound_port);
    }
}
