#include "records.h"

namespace {

bool in_flight(Record state) { return state == Record::waiting || state == Record::held; }

Event loss_of(const Flow &flow, std::uint64_t sequence) { return Event{EventKind::lost, &flow, sequence, 0, {}}; }

// Ends the record at `index`, which waits or is held; true if that made a
// datagram lost.
bool retire(Flow *flow, std::size_t index)
{
    --flow->in_flight;
    if (flow->record_state[index] == Record::waiting) {
        flow->record_state[index] = Record::lost;
        bump(flow->statistics.counts[lost]);
        return true;
    }
    flow->record_state[index] = Record::unsent;
    return false;
}

} // namespace

OpenedRecord open_record(Flow *flow, Record state, std::int64_t sent_ns)
{
    const std::uint64_t sequence = flow->next_sequence++;
    const std::size_t index = record_index(sequence);
    OpenedRecord opened{sequence, false, {}};
    if (in_flight(flow->record_state[index])) {
        const std::uint64_t displaced = flow->record_sequence[index];
        if (retire(flow, index)) {
            opened.displaced = true;
            opened.lost = loss_of(*flow, displaced);
        }
    }
    flow->record_sequence[index] = sequence;
    flow->record_sent_ns[index] = sent_ns;
    flow->record_state[index] = state;
    if (in_flight(state)) {
        ++flow->in_flight;
    }
    bump(flow->statistics.counts[state == Record::waiting ? sent : unsent]);
    return opened;
}

bool expire_next(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns, Event *lost)
{
    for (; flow->oldest < flow->next_sequence; ++flow->oldest) {
        const std::uint64_t sequence = flow->oldest;
        const std::size_t index = record_index(sequence);
        if (flow->record_sequence[index] != sequence || !in_flight(flow->record_state[index])) {
            continue;
        }
        if (flow->record_sent_ns[index] + wait_ns > now_ns) {
            return false;
        }
        if (retire(flow, index)) {
            ++flow->oldest;
            *lost = loss_of(*flow, sequence);
            return true;
        }
    }
    return false;
}

std::int64_t next_expiry_ns(const Flow &flow, std::int64_t wait_ns)
{
    for (std::uint64_t sequence = flow.oldest; sequence < flow.next_sequence; ++sequence) {
        const std::size_t index = record_index(sequence);
        if (flow.record_sequence[index] == sequence && in_flight(flow.record_state[index])) {
            return flow.record_sent_ns[index] + wait_ns;
        }
    }
    return INT64_MAX;
}

bool abandon_next(Flow *flow, Event *lost)
{
    for (; flow->oldest < flow->next_sequence; ++flow->oldest) {
        const std::uint64_t sequence = flow->oldest;
        const std::size_t index = record_index(sequence);
        if (flow->record_sequence[index] == sequence && in_flight(flow->record_state[index]) &&
            retire(flow, index)) {
            ++flow->oldest;
            *lost = loss_of(*flow, sequence);
            return true;
        }
    }
    return false;
}
