// The path's errors judged against a flow's history: which datagram each
// answers, and what that does to it. It counts and writes nothing else.
#ifndef UDP_ECHO_PROBE_PATH_ERRORS_H
#define UDP_ECHO_PROBE_PATH_ERRORS_H

#include "flows.h"
#include "path_reports.h"

#include <cstddef>
#include <cstdint>

struct PathErrorReport {
    PathError error;
    std::uint64_t sequence; // of the datagram it answers
    bool ended_wait;        // that datagram still waited, and is now lost
};

// Finds the flow's datagram of `sent_size` bytes that `error` answers, by
// the stamp in what came back of it. Where there is one, the error is
// counted by its kind, a datagram still waiting is counted lost at once,
// and the report says so; false where it answers none of the flow's (an
// error the system raised itself, at a send already counted refused, or
// one about another's datagram).
bool judge_path_error(Flow *flow, const PathError &error, std::size_t sent_size, PathErrorReport *report);

#endif
