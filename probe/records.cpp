// A record is never taken back for a new datagram while its own is in
// flight: the sending waits for room (history_room), so that no datagram
// is counted lost before its wait has passed, however many are in flight.
#include "records.h"

#include "probe_limits.h"

#include <algorithm>
#include <bit>

namespace {

// A held datagram was not sent, yet it fills a place in a flood's window until its wait ends.
bool in_flight(Record state) { return state == Record::waiting || state == Record::held; }

Event loss_of(const Flow &flow, std::uint64_t sequence) { return Event{EventKind::lost, &flow, sequence, 0, {}}; }

// Ends the record, which waits or is held; true if that made a datagram
// lost (a held one was counted lost when it was refused).
bool retire(Flow *flow, DatagramRecord *record)
{
    --flow->in_flight;
    const bool was_waiting = record->state == Record::waiting;
    record->state = Record::done;
    if (was_waiting) {
        set_fate(flow, record->sequence, Fate::lost);
        bump(flow->statistics.counts[lost]);
    }
    return was_waiting;
}

std::uint64_t open_next(Flow *flow, std::int64_t sent_ns, Record state, Fate fate)
{
    const std::uint64_t sequence = flow->next_sequence++;
    DatagramRecord &record = record_of(flow, sequence);
    record = DatagramRecord{sequence, sent_ns, state};
    if (in_flight(state)) {
        ++flow->in_flight;
    }
    set_fate(flow, sequence, fate);
    bump(flow->statistics.counts[sent]);
    return sequence;
}

std::uint64_t fate_word_bit(const Flow &flow, std::uint64_t sequence, std::size_t *word)
{
    const std::uint64_t place = sequence & flow.fates_mask;
    *word = static_cast<std::size_t>(place / fates_per_word);
    return (place % fates_per_word) * fate_bits;
}

constexpr std::uint64_t fate_value_mask = (std::uint64_t{1} << fate_bits) - 1;

} // namespace

std::uint64_t in_flight_per_flow(const ProbeOptions &options)
{
    if (options.flood) {
        return options.window;
    }
    // Each flow of an address sends every `flows` intervals.
    const std::int64_t flow_interval_ns = options.interval_ns * options.flows;
    const auto waits = static_cast<std::uint64_t>(options.wait_ns / flow_interval_ns);
    return waits + (options.wait_ns % flow_interval_ns != 0 ? 1 : 0) + 1;
}

std::size_t history_slice(const ProbeOptions &options, std::size_t flow_count)
{
    if (flow_count == 0) {
        return 0;
    }
    if (options.flood) {
        // As many records as the pool shares out: a datagram that stays in
        // flight for its whole wait then holds the flood back only after the
        // slice's datagrams, not after the window's.
        return std::bit_floor(record_pool_size / flow_count);
    }
    const std::uint64_t needed = in_flight_per_flow(options) + history_margin;
    if (needed > record_pool_size) {
        return 0;
    }
    const std::size_t slice = std::bit_ceil(std::max<std::size_t>(static_cast<std::size_t>(needed), history_min));
    return slice * flow_count <= record_pool_size ? slice : 0;
}

std::size_t fates_span_for(std::size_t slice) { return slice > fates_span_min ? slice : fates_span_min; }

void attach_history(Flow *flow, DatagramRecord *records, std::size_t slice, std::uint64_t *fates,
                    std::size_t fates_span)
{
    flow->records = records;
    flow->history_mask = slice - 1;
    flow->fates = fates;
    flow->fates_mask = fates_span - 1;
}

bool remembers(const Flow &flow, std::uint64_t sequence)
{
    return flow.next_sequence - sequence <= flow.fates_mask + 1;
}

Fate fate_of(const Flow &flow, std::uint64_t sequence)
{
    if (!remembers(flow, sequence)) {
        return Fate::answered;
    }
    std::size_t word = 0;
    const std::uint64_t bit = fate_word_bit(flow, sequence, &word);
    return static_cast<Fate>((flow.fates[word] >> bit) & fate_value_mask);
}

void set_fate(Flow *flow, std::uint64_t sequence, Fate fate)
{
    std::size_t word = 0;
    const std::uint64_t bit = fate_word_bit(*flow, sequence, &word);
    flow->fates[word] = (flow->fates[word] & ~(fate_value_mask << bit)) | (static_cast<std::uint64_t>(fate) << bit);
}

std::uint64_t history_room(const Flow &flow)
{
    // No record from `oldest` on is taken back; those before it are done.
    return flow.oldest + flow.history_mask + 1 - flow.next_sequence;
}

std::uint64_t open_record(Flow *flow, std::int64_t sent_ns)
{
    return open_next(flow, sent_ns, Record::waiting, Fate::open);
}

std::uint64_t open_refused_record(Flow *flow, std::int64_t now_ns, int error, bool hold)
{
    const std::uint64_t sequence = open_next(flow, now_ns, hold ? Record::held : Record::done, Fate::refused);
    bump(flow->statistics.counts[lost]);
    bump(flow->statistics.counts[unsent]);
    flow->last_refusal = error;
    flow->last_refusal_ns = now_ns;
    if (!hold && flow->oldest == sequence) {
        ++flow->oldest;
    }
    return sequence;
}

bool expire_next(Flow *flow, std::int64_t now_ns, std::int64_t wait_ns, Event *lost)
{
    for (; flow->oldest < flow->next_sequence; ++flow->oldest) {
        const std::uint64_t sequence = flow->oldest;
        DatagramRecord &record = record_of(flow, sequence);
        if (!in_flight(record.state)) {
            continue;
        }
        if (record.sent_ns + wait_ns > now_ns) {
            return false;
        }
        if (retire(flow, &record)) {
            ++flow->oldest;
            *lost = loss_of(*flow, sequence);
            return true;
        }
    }
    return false;
}

bool lose_record(Flow *flow, std::uint64_t sequence)
{
    if (sequence >= flow->next_sequence || !has_record(*flow, sequence)) {
        return false;
    }
    DatagramRecord &record = record_of(flow, sequence);
    return record.state == Record::waiting && retire(flow, &record);
}

std::int64_t next_expiry_ns(const Flow &flow, std::int64_t wait_ns)
{
    for (std::uint64_t sequence = flow.oldest; sequence < flow.next_sequence; ++sequence) {
        const DatagramRecord &record = record_of(flow, sequence);
        if (in_flight(record.state)) {
            return record.sent_ns + wait_ns;
        }
    }
    return INT64_MAX;
}

bool abandon_next(Flow *flow, Event *lost)
{
    for (; flow->oldest < flow->next_sequence; ++flow->oldest) {
        const std::uint64_t sequence = flow->oldest;
        DatagramRecord &record = record_of(flow, sequence);
        if (in_flight(record.state) && retire(flow, &record)) {
            ++flow->oldest;
            *lost = loss_of(*flow, sequence);
            return true;
        }
    }
    return false;
}
