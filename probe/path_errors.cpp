// An error that answers a datagram ends its wait: nothing more will come of
// it, so it is lost now rather than when its wait would have passed. Its
// payload must be the datagram's as the flow sent it, stamp and all, so
// that an error made up from a datagram the probe never sent ends none.
#include "path_errors.h"

#include "payload_check.h"
#include "records.h"

#include <cstring>

namespace {

constexpr std::uint64_t no_sequence = UINT64_MAX;

PayloadStamp stamp_of_record(const Flow &flow, std::uint64_t sequence)
{
    return PayloadStamp{flow.id, sequence, static_cast<std::uint64_t>(record_of(flow, sequence).sent_ns), flow.run};
}

// Whether what came back is the first bytes of the datagram `sequence`.
bool carries(const Flow &flow, std::uint64_t sequence, const PathError &error, std::size_t sent_size)
{
    const std::size_t size = error.payload_size < sent_size ? error.payload_size : sent_size;
    return check_echo(error.payload, size, sent_size, stamp_of_record(flow, sequence)) != EchoCheck::corrupted;
}

bool left(const Flow &flow, std::uint64_t sequence) { return fate_of(flow, sequence) != Fate::refused; }

std::uint64_t match_stamped(const Flow &flow, const PathError &error, std::size_t sent_size)
{
    PayloadStamp stamp{};
    if (!stamp_of_error(error, &stamp) || stamp.run != flow.run || stamp.flow != flow.id ||
        stamp.sequence >= flow.next_sequence || !has_record(flow, stamp.sequence) || !left(flow, stamp.sequence) ||
        !carries(flow, stamp.sequence, error, sent_size)) {
        return no_sequence;
    }
    return stamp.sequence;
}

// Too little came back for a whole stamp (a datagram smaller than one, or
// a router that quotes no more than the UDP header): the oldest datagram
// still waiting whose bytes it carries, as the error came to its flow's
// own socket. A bounded search, as for short echoes.
std::uint64_t match_short(const Flow &flow, const PathError &error, std::size_t sent_size)
{
    constexpr std::uint64_t search_max = 4096;
    const std::uint64_t end =
        flow.next_sequence - flow.oldest > search_max ? flow.oldest + search_max : flow.next_sequence;
    for (std::uint64_t sequence = flow.oldest; sequence < end; ++sequence) {
        if (record_of(flow, sequence).state == Record::waiting && carries(flow, sequence, error, sent_size)) {
            return sequence;
        }
    }
    return no_sequence;
}

} // namespace

bool judge_path_error(Flow *flow, const PathError &error, std::size_t sent_size, PathErrorReport *report)
{
    if (!error.from_path) {
        return false;
    }
    const std::uint64_t sequence = error.payload_size >= stamp_size ? match_stamped(*flow, error, sent_size)
                                                                    : match_short(*flow, error, sent_size);
    if (sequence == no_sequence) {
        return false;
    }
    report->error = error;
    report->sequence = sequence;
    bump(flow->statistics.path_errors[error.kind]);
    report->ended_wait = lose_record(flow, sequence);
    return true;
}
