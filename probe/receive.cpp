// Where a datagram carries a whole stamp of this run, its flow and sequence
// say which datagram it answers, and its bytes are checked against that
// datagram's record. A shorter one, of a datagram smaller than a stamp or
// cut short, is taken as the answer to the oldest datagram still waiting
// whose bytes it carries, and failing that to the latest one it matches. A
// datagram that is none of the run's own (no stamp of the run, or a short
// one that matches none) is unsolicited: anyone can send to the flow's
// port, and what a stranger sends says nothing of the path.
//
// A round trip is taken from the flow's own record of the send, never from
// the time written in the echo, which the responder could change.
#include "receive.h"

#include "clock.h"
#include "payload_check.h"
#include "records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Family and port are compared first because the address is then read through that family's
// member. A mismatch does not reject the echo: judge_echo flags it, counts it as elsewhere and
// judges it all the same.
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

PayloadStamp stamp_of_record(const Flow &flow, std::uint64_t sequence)
{
    return PayloadStamp{flow.id, sequence, static_cast<std::uint64_t>(record_of(flow, sequence).sent_ns), flow.run};
}

bool carries(const Flow &flow, std::uint64_t sequence, const Echo &echo, std::size_t sent_size)
{
    return check_echo(echo.bytes, echo.size, sent_size, stamp_of_record(flow, sequence)) != EchoCheck::corrupted;
}

bool left(const Flow &flow, std::uint64_t sequence) { return fate_of(flow, sequence) != Fate::refused; }

constexpr std::uint64_t no_sequence = UINT64_MAX;
// The records that a short echo is compared with, each way: a flood of
// short strangers costs a bounded time each.
constexpr std::uint64_t short_search_max = 4096;

// The datagram that an echo too short for a whole stamp answers.
std::uint64_t match_short_echo(const Flow &flow, const Echo &echo, std::size_t sent_size)
{
    if (echo.size >= stamp_run_size && !carries_run(echo.bytes, echo.size, flow.run)) {
        return no_sequence;
    }
    const std::uint64_t waiting_end =
        flow.next_sequence - flow.oldest > short_search_max ? flow.oldest + short_search_max : flow.next_sequence;
    for (std::uint64_t sequence = flow.oldest; sequence < waiting_end; ++sequence) {
        if (record_of(flow, sequence).state == Record::waiting && carries(flow, sequence, echo, sent_size)) {
            return sequence;
        }
    }
    const std::uint64_t count = std::min({flow.next_sequence, flow.history_mask + 1, short_search_max});
    for (std::uint64_t back = 1; back <= count; ++back) {
        const std::uint64_t sequence = flow.next_sequence - back;
        if (has_record(flow, sequence) && left(flow, sequence) && carries(flow, sequence, echo, sent_size)) {
            return sequence;
        }
    }
    return no_sequence;
}

void answer(Flow *flow, std::uint64_t sequence, const Echo &echo, const Judging &judging, EchoReport *report)
{
    FlowStatistics &statistics = flow->statistics;
    DatagramRecord &record = record_of(flow, sequence);
    record.state = Record::done;
    set_fate(flow, sequence, Fate::answered);
    --flow->in_flight;
    bump(statistics.counts[received]);
    report->truncated = echo.size < judging.sent_size;
    if (report->truncated) {
        bump(statistics.counts[truncated]);
    }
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

// From the system's arrival time, unless a step of the real-time clock has
// put it before the send or after the probe's own reading.
std::int64_t round_trip_of(const Echo &echo, std::int64_t sent_ns)
{
    const bool believable = echo.arrived_ns >= sent_ns && echo.arrived_ns <= echo.read_ns;
    return (believable ? echo.arrived_ns : echo.read_ns) - sent_ns;
}

// The verdict on an echo, whole, of the flow's datagram `sequence`, which
// it sent. One that came after its datagram's wait is late, even where the
// wait's end was not yet seen to.
void judge_sequence(Flow *flow, std::uint64_t sequence, const Echo &echo, const Judging &judging, EchoReport *report)
{
    report->sequence_known = true;
    report->sequence = sequence;
    const bool recorded = has_record(*flow, sequence);
    if (recorded) {
        report->round_trip_known = true;
        report->round_trip_ns = round_trip_of(echo, record_of(*flow, sequence).sent_ns);
    }
    if (recorded && record_of(*flow, sequence).state == Record::waiting) {
        if (report->round_trip_ns <= judging.wait_ns) {
            report->verdict = Verdict::received;
            answer(flow, sequence, echo, judging, report);
            return;
        }
        lose_record(flow, sequence);
    }
    switch (fate_of(*flow, sequence)) {
    case Fate::answered:
        report->verdict = Verdict::duplicated;
        bump(flow->statistics.counts[duplicated]);
        return;
    case Fate::lost:
        // Late once: a second echo of it is a duplicate.
        report->verdict = Verdict::late;
        bump(flow->statistics.counts[late]);
        set_fate(flow, sequence, Fate::answered);
        return;
    case Fate::open:
    case Fate::refused:
        break;
    }
    // The run's stamp, of a datagram that never left: not an echo of it.
    report->verdict = Verdict::corrupted;
    report->foreign = true;
}

void judge_stamped(Flow *flow, const Echo &echo, const Judging &judging, EchoReport *report)
{
    const std::size_t sent_size = judging.sent_size;
    const PayloadStamp stamp = read_stamp(echo.bytes);
    if (stamp.run != flow->run) {
        report->verdict = Verdict::unsolicited;
        return;
    }
    if (stamp.flow != flow->id || stamp.sequence >= flow->next_sequence) {
        report->verdict = Verdict::corrupted;
        report->foreign = true;
        return;
    }
    // Without its record, an echo is checked against its own stamp.
    const PayloadStamp expected = has_record(*flow, stamp.sequence) ? stamp_of_record(*flow, stamp.sequence) : stamp;
    if (check_echo(echo.bytes, echo.size, sent_size, expected) == EchoCheck::corrupted) {
        report->verdict = Verdict::corrupted;
        report->sequence_known = true;
        report->sequence = stamp.sequence;
        report->changed_byte = first_changed_byte(echo.bytes, echo.size, expected);
        return;
    }
    judge_sequence(flow, stamp.sequence, echo, judging, report);
}

void judge_short(Flow *flow, const Echo &echo, const Judging &judging, EchoReport *report)
{
    const std::uint64_t sequence = match_short_echo(*flow, echo, judging.sent_size);
    if (sequence == no_sequence) {
        report->verdict = Verdict::unsolicited;
        return;
    }
    judge_sequence(flow, sequence, echo, judging, report);
}

} // namespace

EchoReport judge_echo(Flow *flow, const Echo &echo, const Judging &judging)
{
    const std::size_t sent_size = judging.sent_size;
    EchoReport report{};
    report.size = echo.size;
    report.from = echo.from;
    report.ttl = echo.ttl;
    if (echo.size > sent_size) {
        // Of what is longer, the bytes of a datagram sent are all there are.
        const bool ours = carries_run(echo.bytes, sent_size, flow->run);
        report.verdict = ours ? Verdict::corrupted : Verdict::unsolicited;
        report.longer = ours;
    } else if (echo.size >= stamp_size) {
        judge_stamped(flow, echo, judging, &report);
    } else {
        judge_short(flow, echo, judging, &report);
    }
    if (report.verdict == Verdict::unsolicited) {
        bump(flow->statistics.counts[unsolicited]);
        report.unsolicited_number = value_of(flow->statistics.counts[unsolicited]);
        return report;
    }
    report.elsewhere = !same_endpoint(*echo.from, flow->target);
    if (report.elsewhere) {
        bump(flow->statistics.counts[elsewhere]);
    }
    if (report.verdict == Verdict::corrupted) {
        bump(flow->statistics.counts[corrupted]);
    }
    return report;
}

namespace {

ReceiveOutcome receive_batch(Flow *flow, const Judging &judging, std::size_t batch, ReceiveBuffers *buffers,
                             int flags)
{
    const std::size_t sent_size = judging.sent_size;
    for (std::size_t i = 0; i < batch; ++i) {
        buffers->vectors[i] = iovec{buffers->pool + i * sent_size, sent_size};
        msghdr &header = buffers->messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &buffers->from[i];
        header.msg_namelen = sizeof buffers->from[i];
        header.msg_iov = &buffers->vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = buffers->control[i];
        header.msg_controllen = sizeof buffers->control[i];
    }
    // MSG_TRUNC: each length is the echo's own, even where it is longer than
    // its buffer, the size of the datagrams sent.
    const int count = recvmmsg(flow->fd, buffers->messages, static_cast<unsigned>(batch), flags | MSG_TRUNC, nullptr);
    if (count == -1) {
        const int error = errno;
        const bool failed = error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
        return ReceiveOutcome{0, failed ? error : 0};
    }
    const std::int64_t read_ns = monotonic_ns();
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const Arrival arrival = read_arrival(buffers->messages[i].msg_hdr, flow->clock_offset);
        const Echo echo{buffers->pool + at * sent_size, buffers->messages[i].msg_len, &buffers->from[i],
                        arrival.stamped ? arrival.arrived_ns : read_ns, read_ns, arrival.ttl};
        buffers->reports[at] = judge_echo(flow, echo, judging);
    }
    return ReceiveOutcome{static_cast<std::size_t>(count), 0};
}

} // namespace

ReceiveOutcome receive_echoes(Flow *flow, const Judging &judging, std::size_t batch, ReceiveBuffers *buffers)
{
    return receive_batch(flow, judging, batch, buffers, MSG_DONTWAIT);
}

ReceiveOutcome await_echoes(Flow *flow, const Judging &judging, std::size_t batch, ReceiveBuffers *buffers)
{
    // MSG_WAITFORONE: the first echo is waited for, the rest taken as they are.
    return receive_batch(flow, judging, batch, buffers, MSG_WAITFORONE);
}
