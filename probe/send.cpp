#include "send.h"

#include "clock.h"
#include "payload_check.h"
#include "records.h"

#include <cerrno>

namespace {

bool is_transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// Writes the next `count` datagrams of the flow into the buffers.
void prepare_batch(const Flow &flow, std::size_t count, std::int64_t now_ns, std::size_t size,
                   SendBuffers *buffers)
{
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char *const payload = buffers->pool + i * size;
        const PayloadStamp stamp{flow.id, flow.next_sequence + i, static_cast<std::uint64_t>(now_ns), flow.run};
        fill_payload(payload, size, stamp);
        buffers->vectors[i] = iovec{payload, size};
        msghdr &header = buffers->messages[i].msg_hdr;
        header = msghdr{};
        // sendmmsg does not change the address it is given.
        header.msg_name = const_cast<sockaddr *>(&flow.target.address.any);
        header.msg_namelen = flow.target.length;
        header.msg_iov = &buffers->vectors[i];
        header.msg_iovlen = 1;
    }
}

// A datagram that the system refused: in a flood it holds its place in the
// window until its wait is over, so that a path that refuses everything is
// not tried faster than one that answers.
void refuse(Flow *flow, int error, std::int64_t now_ns, bool flood, SendBuffers *buffers)
{
    if (error == EMSGSIZE) {
        flow->path_mtu = path_mtu_to(flow->target);
    }
    const std::uint64_t sequence = open_refused_record(flow, now_ns, error, flood);
    buffers->events[buffers->event_count++] = Event{EventKind::refused, flow, sequence, error, {}};
}

} // namespace

std::size_t batch_for(std::size_t size)
{
    const std::size_t fits = size == 0 ? batch_max : buffer_pool_size / size;
    return fits < batch_max ? fits : batch_max;
}

SendOutcome send_datagrams(Flow *flow, std::size_t count, const ProbeOptions &options, std::size_t batch,
                           SendBuffers *buffers)
{
    SendOutcome outcome{0, false};
    buffers->event_count = 0;
    const std::uint64_t room = history_room(*flow);
    if (count > room) {
        count = static_cast<std::size_t>(room);
    }
    while (outcome.taken < count) {
        const std::size_t this_batch = count - outcome.taken < batch ? count - outcome.taken : batch;
        const std::int64_t now_ns = monotonic_ns();
        prepare_batch(*flow, this_batch, now_ns, options.size, buffers);
        const int sent_count =
            sendmmsg(flow->fd, buffers->messages, static_cast<unsigned>(this_batch), MSG_DONTWAIT);
        if (sent_count == -1) {
            const int error = errno;
            if (is_transient(error)) {
                outcome.blocked = true;
                return outcome;
            }
            refuse(flow, error, now_ns, options.flood, buffers);
            ++outcome.taken;
            continue;
        }
        for (int i = 0; i < sent_count; ++i) {
            open_record(flow, now_ns);
        }
        // Where fewer went than were given, the next call tells why.
        outcome.taken += static_cast<std::size_t>(sent_count);
    }
    return outcome;
}
