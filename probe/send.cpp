#include "send.h"

#include "clock.h"
#include "output.h"
#include "payload_check.h"
#include "records.h"

#include <cerrno>

namespace {

bool is_transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// Writes the next `count` datagrams of the flow into the buffers.
void prepare_batch(const Flow &flow, std::size_t count, std::int64_t now_ns, const FlowSettings &settings,
                   SendBuffers *buffers)
{
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char *const payload = buffers->pool + i * settings.size;
        const PayloadStamp stamp{flow.id, flow.next_sequence + i, static_cast<std::uint64_t>(now_ns)};
        fill_payload(payload, settings.size, stamp);
        buffers->vectors[i] = iovec{payload, settings.size};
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
void refuse(Flow *flow, int error, std::int64_t now_ns, const FlowSettings &settings)
{
    if (error == EMSGSIZE) {
        flow->path_mtu = path_mtu_to(flow->target);
    }
    const std::uint64_t sequence = open_record(flow, settings.flood ? Record::held : Record::unsent, now_ns);
    print_unsent(*flow, sequence, error);
}

} // namespace

std::size_t batch_for(std::size_t size)
{
    const std::size_t fits = size == 0 ? batch_max : buffer_pool_size / size;
    return fits < batch_max ? fits : batch_max;
}

SendOutcome send_datagrams(Flow *flow, std::size_t count, const FlowSettings &settings, SendBuffers *buffers)
{
    SendOutcome outcome{0, false};
    while (outcome.taken < count) {
        const std::size_t batch = count - outcome.taken < settings.batch ? count - outcome.taken : settings.batch;
        const std::int64_t now_ns = monotonic_ns();
        prepare_batch(*flow, batch, now_ns, settings, buffers);
        const int sent_count = sendmmsg(flow->fd, buffers->messages, static_cast<unsigned>(batch), MSG_DONTWAIT);
        if (sent_count == -1) {
            const int error = errno;
            if (is_transient(error)) {
                outcome.blocked = true;
                return outcome;
            }
            refuse(flow, error, now_ns, settings);
            ++outcome.taken;
            continue;
        }
        for (int i = 0; i < sent_count; ++i) {
            open_record(flow, Record::waiting, now_ns);
        }
        // Where fewer went than were given, the next call tells why.
        outcome.taken += static_cast<std::size_t>(sent_count);
    }
    return outcome;
}
