// Where an echo carries a whole stamp, its flow and sequence say which
// datagram it answers, and its bytes are checked against that datagram's
// record. A shorter echo, of a datagram smaller than a stamp or cut short,
// is taken as the answer to the oldest datagram still waiting whose bytes it
// carries, and failing that to the latest one it matches.
#include "receive.h"

#include "clock.h"
#include "payload_check.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t no_record = SIZE_MAX;

bool same_endpoint(const SocketAddress &from, const Endpoint &target)
{
    if (from.any.sa_family != target.address.any.sa_family || port_of(from) != port_of(target.address)) {
        return false;
    }
    if (from.any.sa_family == AF_INET6) {
        return std::memcmp(&from.ipv6.sin6_addr, &target.address.ipv6.sin6_addr, sizeof from.ipv6.sin6_addr) == 0;
    }
    return from.ipv4.sin_addr.s_addr == target.address.ipv4.sin_addr.s_addr;
}

PayloadStamp stamp_of_record(const Flow &flow, std::size_t index)
{
    return PayloadStamp{flow.id, flow.record_sequence[index], static_cast<std::uint64_t>(flow.record_sent_ns[index])};
}

bool carries(const Flow &flow, std::size_t index, const Echo &echo, std::size_t sent_size)
{
    return check_echo(echo.bytes, echo.size, sent_size, stamp_of_record(flow, index)) != EchoCheck::corrupted;
}

bool is_sent(Record state) { return state == Record::waiting || state == Record::answered || state == Record::lost; }

// The record that an echo too short for a whole stamp answers.
std::size_t match_short_echo(const Flow &flow, const Echo &echo, std::size_t sent_size)
{
    for (std::uint64_t sequence = flow.oldest; sequence < flow.next_sequence; ++sequence) {
        const std::size_t index = record_index(sequence);
        if (flow.record_sequence[index] == sequence && flow.record_state[index] == Record::waiting &&
            carries(flow, index, echo, sent_size)) {
            return index;
        }
    }
    const std::uint64_t kept = flow.next_sequence < history_size ? flow.next_sequence : history_size;
    for (std::uint64_t back = 1; back <= kept; ++back) {
        const std::size_t index = record_index(flow.next_sequence - back);
        if (is_sent(flow.record_state[index]) && carries(flow, index, echo, sent_size)) {
            return index;
        }
    }
    return no_record;
}

void answer(Flow *flow, std::size_t index, const Echo &echo, std::size_t sent_size, EchoReport *report)
{
    FlowStatistics &statistics = flow->statistics;
    flow->record_state[index] = Record::answered;
    --flow->in_flight;
    bump(statistics.counts[received]);
    report->truncated = echo.size < sent_size;
    if (report->truncated) {
        bump(statistics.counts[truncated]);
    }
    const std::uint64_t sequence = flow->record_sequence[index];
    report->reordered = flow->any_received && sequence < flow->highest_received;
    if (report->reordered) {
        bump(statistics.counts[reordered]);
    } else {
        flow->highest_received = sequence;
    }
    flow->any_received = true;
    count_round_trip(&statistics, static_cast<std::uint64_t>(report->round_trip_ns));
    statistics.exported.last_echo_ns.store(static_cast<std::uint64_t>(echo.arrived_ns), std::memory_order_relaxed);
}

// The verdict on an echo that matches the record at `index`.
void judge_by_record(Flow *flow, std::size_t index, const Echo &echo, std::size_t sent_size,
                     EchoReport *report)
{
    report->sequence_known = true;
    report->sequence = flow->record_sequence[index];
    report->round_trip_ns = echo.arrived_ns - flow->record_sent_ns[index];
    switch (flow->record_state[index]) {
    case Record::waiting:
        report->verdict = Verdict::received;
        answer(flow, index, echo, sent_size, report);
        return;
    case Record::answered:
        report->verdict = Verdict::duplicated;
        bump(flow->statistics.counts[duplicated]);
        return;
    case Record::lost:
        report->verdict = Verdict::late;
        bump(flow->statistics.counts[late]);
        return;
    case Record::none:
    case Record::held:
    case Record::unsent:
        break;
    }
    // Nothing was sent with this sequence: the bytes came from somewhere else.
    report->verdict = Verdict::corrupted;
    report->foreign = true;
}

// An echo with a whole stamp, of a datagram older than the history: it is
// late if its bytes are those its own stamp gives.
void judge_beyond_history(Flow *flow, const Echo &echo, const PayloadStamp &stamp, std::size_t sent_size,
                          EchoReport *report)
{
    report->sequence_known = true;
    report->sequence = stamp.sequence;
    report->round_trip_ns = echo.arrived_ns - static_cast<std::int64_t>(stamp.sent_ns);
    if (check_echo(echo.bytes, echo.size, sent_size, stamp) == EchoCheck::corrupted) {
        report->verdict = Verdict::corrupted;
        report->foreign = true;
        return;
    }
    report->verdict = Verdict::late;
    bump(flow->statistics.counts[late]);
}

void judge_stamped(Flow *flow, const Echo &echo, std::size_t sent_size, EchoReport *report)
{
    const PayloadStamp stamp = read_stamp(echo.bytes);
    if (stamp.flow != flow->id || stamp.sequence >= flow->next_sequence) {
        report->verdict = Verdict::corrupted;
        report->foreign = true;
        return;
    }
    const std::size_t index = record_index(stamp.sequence);
    if (flow->record_sequence[index] != stamp.sequence || flow->record_state[index] == Record::none) {
        judge_beyond_history(flow, echo, stamp, sent_size, report);
        return;
    }
    const PayloadStamp expected = stamp_of_record(*flow, index);
    if (check_echo(echo.bytes, echo.size, sent_size, expected) == EchoCheck::corrupted) {
        report->verdict = Verdict::corrupted;
        report->sequence_known = true;
        report->sequence = stamp.sequence;
        report->changed_byte = first_changed_byte(echo.bytes, echo.size, expected);
        return;
    }
    judge_by_record(flow, index, echo, sent_size, report);
}

void judge_short(Flow *flow, const Echo &echo, std::size_t sent_size, EchoReport *report)
{
    const std::size_t index = match_short_echo(*flow, echo, sent_size);
    if (index == no_record) {
        report->verdict = Verdict::corrupted;
        report->foreign = true;
        return;
    }
    judge_by_record(flow, index, echo, sent_size, report);
}

} // namespace

EchoReport judge_echo(Flow *flow, const Echo &echo, std::size_t sent_size)
{
    EchoReport report{};
    report.size = echo.size;
    report.from = echo.from;
    report.elsewhere = !same_endpoint(*echo.from, flow->target);
    if (report.elsewhere) {
        bump(flow->statistics.counts[elsewhere]);
    }
    if (echo.size > sent_size) {
        report.verdict = Verdict::corrupted;
        report.longer = true;
    } else if (echo.size >= stamp_size) {
        judge_stamped(flow, echo, sent_size, &report);
    } else {
        judge_short(flow, echo, sent_size, &report);
    }
    if (report.verdict == Verdict::corrupted) {
        bump(flow->statistics.counts[corrupted]);
    }
    return report;
}

namespace {

ReceiveOutcome receive_batch(Flow *flow, std::size_t sent_size, std::size_t batch, ReceiveBuffers *buffers,
                             int flags)
{
    for (std::size_t i = 0; i < batch; ++i) {
        buffers->vectors[i] = iovec{buffers->pool + i * sent_size, sent_size};
        msghdr &header = buffers->messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &buffers->from[i];
        header.msg_namelen = sizeof buffers->from[i];
        header.msg_iov = &buffers->vectors[i];
        header.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the echo's own, even where it is longer than
    // its buffer, the size of the datagrams sent.
    const int count = recvmmsg(flow->fd, buffers->messages, static_cast<unsigned>(batch), flags | MSG_TRUNC, nullptr);
    if (count == -1) {
        const int error = errno;
        const bool failed = error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
        return ReceiveOutcome{0, failed ? error : 0};
    }
    const std::int64_t arrived_ns = monotonic_ns();
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const Echo echo{buffers->pool + at * sent_size, buffers->messages[i].msg_len, &buffers->from[i], arrived_ns};
        buffers->reports[at] = judge_echo(flow, echo, sent_size);
    }
    return ReceiveOutcome{static_cast<std::size_t>(count), 0};
}

} // namespace

ReceiveOutcome receive_echoes(Flow *flow, std::size_t sent_size, std::size_t batch, ReceiveBuffers *buffers)
{
    return receive_batch(flow, sent_size, batch, buffers, MSG_DONTWAIT);
}

ReceiveOutcome await_echoes(Flow *flow, std::size_t sent_size, std::size_t batch, ReceiveBuffers *buffers)
{
    // MSG_WAITFORONE: the first echo is waited for, the rest taken as they are.
    return receive_batch(flow, sent_size, batch, buffers, MSG_WAITFORONE);
}
