// The request loop, the entry's third phase.
#ifndef UDP_ECHO_REQUEST_LOOP_H
#define UDP_ECHO_REQUEST_LOOP_H

#include "signal_requests.h"

#include <cstdint>

// Echoes every datagram that arrives on `descriptor`, bound at `bound_port`,
// waking also when one of `notices` (shared by every worker) says a request
// came. One worker alone `takes_reopens` of the log file. Comes back, with its lines written out, once
// its wait for datagrams has failed and that failure has been reported,
// once another worker's has, or once a stop signal has come and the
// datagram in hand has been answered.
void serve_requests(int descriptor, std::uint16_t bound_port, const RequestNotices &notices, bool takes_reopens);

#endif
