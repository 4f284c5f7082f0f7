// The request loop: one wait, one receive and one send per datagram, each
// reported in the log. A failed receive or send is reported and the loop goes
// on; a failed wait ends it.
#include "log_writer.h"
#include "reply_guard.h"
#include "report.h"
#include "server_phases.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Each line is formatted in place in the log's buffer.
static_assert(report_line_size <= log_buffer_size && result_line_size <= log_buffer_size);

constexpr int no_wait = 0;
constexpr int no_time_limit = -1;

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

// First asks without waiting whether a datagram is there. Only when none is
// does the loop block, and then the log is flushed before it, so the log is
// complete whenever the server is idle while a burst still costs one wait
// per datagram and leaves output in large blocks. poll, unlike select, works
// whatever the descriptor's number; any event counts as ready, and the
// receive then says what it was.
int wait_for_request(int descriptor)
{
    pollfd watch{descriptor, POLLIN, 0};
    const int ready = poll(&watch, 1, no_wait);
    if (ready != 0) {
        return ready;
    }
    flush_log();
    return poll(&watch, 1, no_time_limit);
}

ssize_t receive_request(int descriptor, Request *request)
{
    request->data = {request->payload, sizeof request->payload};
    std::memset(&request->message, 0, sizeof request->message);
    request->message.msg_name = &request->peer;
    request->message.msg_namelen = sizeof request->peer;
    request->message.msg_iov = &request->data;
    request->message.msg_iovlen = 1;
    request->message.msg_control = request->control;
    request->message.msg_controllen = sizeof request->control;
    return recvmsg(descriptor, &request->message, 0);
}

// The reply takes the request's own control message back with it: the
// destination it reported becomes the reply's source. The interface is left
// to the route, which may leave by another than the request came in on.
void keep_reply_source(msghdr *message)
{
#ifdef HAVE_IP_PKTINFO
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
#endif
}

// A reply that cannot be queued at once (say, one for a neighbour that never
// answers address resolution, while the send buffer is full of others) fails
// rather than stops the service for everyone.
ssize_t send_reply(int descriptor, Request *request, std::size_t length)
{
    keep_reply_source(&request->message);
    request->data.iov_len = length;
    return sendmsg(descriptor, &request->message, MSG_DONTWAIT);
}

} // namespace

void serve_requests(int descriptor, std::uint16_t bound_port)
{
    Request request;

    for (;;) {
        const int ready = wait_for_request(descriptor);
        if (ready == -1) {
            report_failure("Select error");
            return;
        }
        if (ready == 0) {
            continue;
        }

        const ssize_t received = receive_request(descriptor, &request);
        if (received == -1) {
            report_failure("Request read error");
            continue;
        }
        const auto length = static_cast<std::size_t>(received);
        const std::uint16_t peer_port = ntohs(request.peer.sin_port);
        log_commit(put_request_report(log_space(report_line_size), request.peer.sin_addr, peer_port,
                                      request.payload, length));

        if (could_start_reply_loop(peer_port, bound_port)) {
            log_commit(put_withheld_line(log_space(result_line_size), peer_port));
            continue;
        }
        const ssize_t sent = send_reply(descriptor, &request, length);
        if (sent == -1) {
            report_failure("Can't send response");
            continue;
        }
        log_commit(put_sent_line(log_space(result_line_size), static_cast<std::size_t>(sent)));
    }
}
