// An error that answers a datagram ends its wait: nothing more will come of
// it, so it is lost now rather than when its wait would have passed. Its
// payload must be the datagram's as the flow sent it, stamp and all, so
// that an error made up from a datagram the probe never sent ends none.
#include "path_errors.h"

#include "payload_check.h"

#include <cstring>

namespace {

constexpr std::size_t no_record = SIZE_MAX;

bool is_sent(Record state) { return state == Record::waiting || state == Record::answered || state == Record::lost; }

PayloadStamp stamp_of_record(const Flow &flow, std::size_t index)
{
    return PayloadStamp{flow.id, flow.record_sequence[index], static_cast<std::uint64_t>(flow.record_sent_ns[index])};
}

// Whether what came back is the first bytes of the record's datagram.
bool carries(const Flow &flow, std::size_t index, const PathError &error, std::size_t sent_size)
{
    const std::size_t size = error.payload_size < sent_size ? error.payload_size : sent_size;
    return check_echo(error.payload, size, sent_size, stamp_of_record(flow, index)) != EchoCheck::corrupted;
}

std::size_t match_stamped(const Flow &flow, const PathError &error, std::size_t sent_size)
{
    PayloadStamp stamp{};
    if (!stamp_of_error(error, &stamp) || stamp.flow != flow.id || stamp.sequence >= flow.next_sequence) {
        return no_record;
    }
    const std::size_t index = record_index(stamp.sequence);
    if (flow.record_sequence[index] != stamp.sequence || !is_sent(flow.record_state[index]) ||
        !carries(flow, index, error, sent_size)) {
        return no_record;
    }
    return index;
}

// Too little came back for a whole stamp (a datagram smaller than one, or
// a router that quotes no more than the UDP header): the oldest datagram
// still waiting whose bytes it carries, as the error came to its flow's
// own socket.
std::size_t match_short(const Flow &flow, const PathError &error, std::size_t sent_size)
{
    for (std::uint64_t sequence = flow.oldest; sequence < flow.next_sequence; ++sequence) {
        const std::size_t index = record_index(sequence);
        if (flow.record_sequence[index] == sequence && flow.record_state[index] == Record::waiting &&
            carries(flow, index, error, sent_size)) {
            return index;
        }
    }
    return no_record;
}

} // namespace

bool judge_path_error(Flow *flow, const PathError &error, std::size_t sent_size, PathErrorReport *report)
{
    if (!error.from_path) {
        return false;
    }
    const std::size_t index = error.payload_size >= stamp_size ? match_stamped(*flow, error, sent_size)
                                                               : match_short(*flow, error, sent_size);
    if (index == no_record) {
        return false;
    }
    report->error = error;
    report->sequence = flow->record_sequence[index];
    report->ended_wait = flow->record_state[index] == Record::waiting;
    bump(flow->statistics.path_errors[error.kind]);
    if (report->ended_wait) {
        flow->record_state[index] = Record::lost;
        --flow->in_flight;
        bump(flow->statistics.counts[lost]);
    }
    return true;
}
