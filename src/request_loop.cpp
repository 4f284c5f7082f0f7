// The request loop: under load one receive and one send per datagram, each
// reported in the log. A failed receive or send is reported and the loop goes
// on; a failed wait ends it, and so does a stop asked by a signal.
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

// Room for the control messages each socket asks for: the datagram's
// destination, as IPv4 or IPv6 gives it. An IPv4 datagram on a dual-stack
// socket comes with both.
#ifdef HAVE_IP_PKTINFO
constexpr std::size_t ipv4_control_size = CMSG_SPACE(sizeof(in_pktinfo));
#else
constexpr std::size_t ipv4_control_size = 0; // no such control message comes
#endif
#ifdef HAVE_IPV6_PKTINFO
constexpr std::size_t ipv6_control_size = CMSG_SPACE(sizeof(in6_pktinfo));
#else
constexpr std::size_t ipv6_control_size = 0;
#endif

// One datagram as an IPv4 socket receives it: its bytes, its sender and what
// the system said of where it was sent.
struct Ipv4Request {
    unsigned char payload[request_buffer_size];
    sockaddr_in peer;
    alignas(cmsghdr) unsigned char control[std::max(ipv4_control_size, sizeof(cmsghdr))];
    msghdr message;
    iovec data;
};

// The same on an IPv6 socket, which may also take IPv4 senders.
struct Ipv6Request {
    unsigned char payload[request_buffer_size];
    SocketAddress peer;
    alignas(cmsghdr) unsigned char control[std::max(ipv4_control_size + ipv6_control_size, sizeof(cmsghdr))];
    msghdr message;
    iovec data;
    cmsghdr *destination; // found by sender_of, which every datagram meets first
};

// The parts of a request that a receive fills.
struct Receipt {
    msghdr *message;
    iovec *data;
    unsigned char *payload;
    void *peer;
    socklen_t peer_size;
    unsigned char *control;
    std::size_t control_size;
};

// Asks without waiting, so that a burst costs no wait per datagram: the
// loop waits only once nothing is queued.
ssize_t receive_into(int descriptor, const Receipt &receipt)
{
    *receipt.data = {.iov_base = receipt.payload, .iov_len = request_buffer_size};
    *receipt.message = {.msg_name = receipt.peer,
                        .msg_namelen = receipt.peer_size,
                        .msg_iov = receipt.data,
                        .msg_iovlen = 1,
                        .msg_control = receipt.control,
                        .msg_controllen = receipt.control_size,
                        .msg_flags = 0};
    return recvmsg(descriptor, receipt.message, MSG_DONTWAIT);
}

ssize_t receive_request(int descriptor, Ipv4Request *request)
{
    return receive_into(descriptor, {&request->message, &request->data, request->payload, &request->peer,
                                     sizeof request->peer, request->control, sizeof request->control});
}

ssize_t receive_request(int descriptor, Ipv6Request *request)
{
    return receive_into(descriptor, {&request->message, &request->data, request->payload, &request->peer,
                                     sizeof request->peer, request->control, sizeof request->control});
}

bool nothing_queued(ssize_t received) { return received == -1 && (errno == EAGAIN || errno == EWOULDBLOCK); }

// What the loop waits for: a datagram, the end of the service, or a reopen,
// which whichever worker is free takes.
constexpr nfds_t watched = 3;
// poll's time-out for a wait that lasts until a datagram or a notice comes.
constexpr int no_time_limit = -1;

struct Watch {
    pollfd descriptors[watched];
};

Watch make_watch(int descriptor, const RequestNotices &notices)
{
    // A negative descriptor is left out of the wait by poll itself.
    return Watch{{{.fd = descriptor, .events = POLLIN, .revents = 0},
                  {.fd = notices.end, .events = POLLIN, .revents = 0},
                  {.fd = notices.reopen, .events = POLLIN, .revents = 0}}};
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

// The control message that the reply takes back: IPv4's own report of the
// datagram's destination, which the system gives of every IPv4 datagram
// where it gives it at all, or else IPv6's; null where it said nothing. The
// messages are walked once, and the walk ends at IPv4's.
cmsghdr *destination_report(msghdr *message)
{
    cmsghdr *found = nullptr;
    for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr; control = CMSG_NXTHDR(message, control)) {
#ifdef HAVE_IP_PKTINFO
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            return control;
        }
#endif
#ifdef HAVE_IPV6_PKTINFO
        if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
            found = control;
        }
#endif
    }
    return found;
}

// The reply takes one of the request's own control messages back with it:
// the destination it reported becomes the reply's source. Its interface is
// left to the route, which may leave by another than the request came in
// on, so that asymmetric routes keep working, unless the reply must leave
// by the link the request came in on.
template <typename Info, typename Index> void leave_interface_to_route(cmsghdr *control, Index Info::*interface)
{
    Info destination;
    std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
    destination.*interface = 0;
    std::memcpy(CMSG_DATA(control), &destination, sizeof destination);
}

// The reply carries `control` alone: a dual-stack socket reports an IPv4
// datagram's destination twice, and the IPv6 form is the header's own
// destination, a broadcast address perhaps, which no reply may come from.
void reply_with(msghdr *message, cmsghdr *control, std::size_t info_size)
{
    message->msg_control = control;
    message->msg_controllen = CMSG_SPACE(info_size);
}

// An IPv6 datagram to a group is answered from the address that the system
// chooses on the interface it came in on, as nothing may come from a group.
// A reply from a link-local address leaves by the link the request came in
// on, whoever sent it: that address means nothing on another link. On an
// IPv6 socket that is not told IPv4's own destination, an IPv4 datagram's
// comes mapped, and the system takes it back in that form.
void keep_ipv6_reply_source(cmsghdr *control, bool on_arrival_link)
{
    in6_pktinfo destination;
    std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
    if (IN6_IS_ADDR_MULTICAST(&destination.ipi6_addr)) {
        destination.ipi6_addr = in6_addr{};
    } else if (!on_arrival_link && !IN6_IS_ADDR_LINKLOCAL(&destination.ipi6_addr)) {
        destination.ipi6_ifindex = 0;
    }
    std::memcpy(CMSG_DATA(control), &destination, sizeof destination);
}

// An IPv4 datagram, on either socket, is answered from the address that the
// system gives for it: the one it was sent to, or for one sent to a
// broadcast or group address, an address of the interface it came in on.
// The guard may ask for the link the request came in on, for either family.
void keep_reply_source(Ipv6Request *request, ReplyVerdict verdict)
{
    cmsghdr *destination = request->destination;
    if (destination == nullptr) {
        return;
    }
    const bool on_arrival_link = verdict == ReplyVerdict::answer_on_arrival_link;
#ifdef HAVE_IP_PKTINFO
    if (destination->cmsg_level == IPPROTO_IP) {
        if (!on_arrival_link) {
            leave_interface_to_route(destination, &in_pktinfo::ipi_ifindex);
        }
        reply_with(&request->message, destination, sizeof(in_pktinfo));
        return;
    }
#endif
#ifdef HAVE_IPV6_PKTINFO
    keep_ipv6_reply_source(destination, on_arrival_link);
    reply_with(&request->message, destination, sizeof(in6_pktinfo));
#else
    static_cast<void>(on_arrival_link);
#endif
}

// Whether the datagram came as IPv4: IPv4's own report comes of an IPv4
// datagram alone; an IPv6 socket that is not given it reports an IPv4
// datagram's destination as a mapped address.
bool arrived_over_ipv4(const cmsghdr *destination)
{
#ifdef HAVE_IPV6_PKTINFO
    if (destination != nullptr && destination->cmsg_level == IPPROTO_IPV6) {
        in6_pktinfo reported;
        std::memcpy(&reported, CMSG_DATA(destination), sizeof reported);
        return IN6_IS_ADDR_V4MAPPED(&reported.ipi6_addr);
    }
#else
    static_cast<void>(destination);
#endif
    return true; // as only the system maps an address, as far as it tells
}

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
// IPv6, whatever its source claims. Every datagram comes here first, so
// its control messages are read here, for the reply too.
SocketAddress sender_of(Ipv6Request *request)
{
    request->destination = destination_report(&request->message);
    const SocketAddress &peer = request->peer;
    if (peer.any.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&peer.ipv6.sin6_addr) ||
        !arrived_over_ipv4(request->destination)) {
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
template <typename Request> ssize_t send_reply(int descriptor, Request *request, std::size_t length, ReplyVerdict verdict)
{
    keep_reply_source(request, verdict);
    request->data.iov_len = length;
    ssize_t sent = 0;
    do {
        sent = sendmsg(descriptor, &request->message, MSG_DONTWAIT);
    } while (sent == -1 && errno == EINTR);
    return sent;
}

// On an IPv4 socket the only control message is IPv4's report of the
// datagram's destination, which becomes the reply's source; the reply
// leaves by the route unless the guard asks for the link it came in on.
void keep_reply_source(Ipv4Request *request, ReplyVerdict verdict)
{
#ifdef HAVE_IP_PKTINFO
    cmsghdr *destination = CMSG_FIRSTHDR(&request->message);
    if (destination == nullptr || destination->cmsg_level != IPPROTO_IP || destination->cmsg_type != IP_PKTINFO) {
        request->message.msg_controllen = 0; // nothing asked, or nothing said: the route chooses
        return;
    }
    if (verdict != ReplyVerdict::answer_on_arrival_link) {
        leave_interface_to_route(destination, &in_pktinfo::ipi_ifindex);
    }
#else
    static_cast<void>(request);
    static_cast<void>(verdict);
#endif
}

// What became of the reply, in the log. With workers, a datagram's lines
// form one unit, never parted by another worker's.
template <bool shared> void end_unit()
{
    if constexpr (shared) {
        log_unit_end();
    }
}

template <bool shared, typename Request>
void send_or_report(int descriptor, Request *request, std::size_t length, ReplyVerdict verdict)
{
    const ssize_t sent = send_reply(descriptor, request, length, verdict);
    if (sent == -1) {
        report_failure("Can't send response");
        return;
    }
    report_sent(static_cast<std::size_t>(sent));
    end_unit<shared>();
}

// The guard's verdict carried out: a reply sent, or the line that says why
// none was. `sender` is as the log shows it.
template <bool shared, typename Request, typename Sender>
void carry_out(int descriptor, Request *request, std::size_t length, ReplyVerdict verdict, const Sender &sender,
               std::uint16_t sender_port)
{
    switch (verdict) {
    case ReplyVerdict::withhold_for_address:
        report_withheld_address(sender);
        end_unit<shared>();
        return;
    case ReplyVerdict::withhold_for_port:
        report_withheld_port(sender_port);
        end_unit<shared>();
        return;
    case ReplyVerdict::answer:
    case ReplyVerdict::answer_on_arrival_link:
        break;
    }
    send_or_report<shared>(descriptor, request, length, verdict);
}

// An IPv4 sender on an IPv4 socket: logged and judged on its own address.
template <bool shared>
void answer_request(int descriptor, Ipv4Request *request, std::size_t length, std::uint16_t bound_port)
{
    const sockaddr_in &sender = request->peer;
    const std::uint16_t sender_port = ntohs(sender.sin_port);
    report_request(sender, request->payload, length);
    const ReplyVerdict verdict = judge_reply(ntohl(sender.sin_addr.s_addr), sender_port, bound_port);
    carry_out<shared>(descriptor, request, length, verdict, sender, sender_port);
}

// Any sender on an IPv6 socket: an IPv4 one as on an IPv4 socket, in the
// guard's mapped form.
template <bool shared>
void answer_request(int descriptor, Ipv6Request *request, std::size_t length, std::uint16_t bound_port)
{
    const SocketAddress sender = sender_of(request);
    const std::uint16_t sender_port = port_of(sender);
    report_request(sender, request->payload, length);
    const ReplyVerdict verdict =
        judge_reply(guarded_address(sender), sender_port, bound_port, sender.any.sa_family == AF_INET6);
    carry_out<shared>(descriptor, request, length, verdict, sender, sender_port);
}

// A request has come: false where it ends this worker's loop.
bool act_on_requests(std::uint32_t pending)
{
    if ((pending & service_over) != 0) {
        return false;
    }
    if (take_reopen_request()) {
        reopen_report_file();
    }
    return true;
}

// The loop of one worker, for its socket's family and for whether workers
// share the log, chosen once at its start.
template <typename Request, bool shared>
void serve(int descriptor, std::uint16_t bound_port, const RequestNotices &notices)
{
    Request request;
    Watch watch = make_watch(descriptor, notices);

    // A stop and a reopen of the log are looked at between datagrams: the
    // one in hand is answered and logged first.
    for (;;) {
        const std::uint32_t pending = pending_requests.load(std::memory_order_relaxed);
        if (pending != 0 && !act_on_requests(pending)) {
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
        answer_request<shared>(descriptor, &request, static_cast<std::size_t>(received), bound_port);
    }
    flush_log(); // this worker's own lines, before it ends
}

} // namespace

void serve_requests(int descriptor, const ServiceShape &shape, const RequestNotices &notices)
{
    if (shape.ipv6_socket && shape.shared) {
        serve<Ipv6Request, true>(descriptor, shape.bound_port, notices);
    } else if (shape.ipv6_socket) {
        serve<Ipv6Request, false>(descriptor, shape.bound_port, notices);
    } else if (shape.shared) {
        serve<Ipv4Request, true>(descriptor, shape.bound_port, notices);
    } else {
        serve<Ipv4Request, false>(descriptor, shape.bound_port, notices);
    }
}
