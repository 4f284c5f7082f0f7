/*
 * Keeps a flow's latest datagrams in a fixed set of places, where a new datagram takes over the
 * place of an older one. A record is opened at the send and ended by an echo or by retire, and
 * in_flight counts those not yet ended. oldest only moves forward, and may point at a sequence
 * whose place was taken over, so the walks compare sequences first.
 */
#include "records.h"

#include "output.h"

namespace {

// A held datagram was not sent, yet it fills a place in a flood's window until its wait ends.
bool in_flight(Record state) { return state == Record::waiting || state == Record::held; }

// Ends the record at `index`, which waits or is held.
void retire(Flow *flow, std::size_t index)
{
    if (flow->record_state[index] == Record::waiting) {
        flow->record_state[index] = Record::lost;
        bump(flow->statistics.counts[lost]);
        print_lost(*flow, flow->record_sequence[index]);
    } else {
        // Not counted here: open_record counted it as unsent already.
        flow->record_state[index] = Record::unsent;
    }
    --flow->in_flight;
}

} // namespace

std::uint64_t open_record(Flow *flow, Record state, std::int64_t sent_ns)
{
    const std::uint64_t sequence = flow->next_sequence++;
    const std::size_t index = record_index(sequence);
    // Must come before the writes below, as retire reports the old sequence.
    if (in_flight(flow->record_state[index])) {
        retire(flow, index);
    }
    flow->record_sequence[index] = sequence;
    flow->record_sent_ns[index] = sent_ns;
    flow->record_state[index] = state;
    if (in_flight(state)) {
        ++flow->in_flight;
    }
    bump(flow->statistics.counts[state == Record::waiting ? sent : unsent]);
    return sequence;
}

void expire_records(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns)
{
    for (; flow->oldest < flow->next_sequence; ++flow->oldest) {
        const std::size_t index = record_index(flow->oldest);
        if (flow->record_sequence[index] != flow->oldest || !in_flight(flow->record_state[index])) {
            continue;
        }
        // Later records were sent no earlier, so the walk can stop here. Sent at 500 with a wait
        // of 1000, a record stays at 1499 and ends at 1500.
        if (flow->record_sent_ns[index] + wait_ns > now_ns) {
            return;
        }
        retire(flow, index);
    }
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

void abandon_records(Flow *flow)
{
    for (std::uint64_t sequence = flow->oldest; sequence < flow->next_sequence; ++sequence) {
        const std::size_t index = record_index(sequence);
        if (flow->record_sequence[index] == sequence && in_flight(flow->record_state[index])) {
            retire(flow, index);
        }
    }
    flow->oldest = flow->next_sequence;
}
