// The one request that the metrics endpoint answers, judged from the bytes
// a connection has sent so far: the request line decides, once the head
// (the request line and its header lines, up to an empty line) has ended
// within request_size_max bytes. Headers are not read: nothing in them
// changes the answer.
#ifndef UDP_ECHO_PROBE_HTTP_REQUEST_H
#define UDP_ECHO_PROBE_HTTP_REQUEST_H

#include <cstddef>

// A scrape's request is a few hundred bytes; a head longer than this is
// refused without being read further.
inline constexpr std::size_t request_size_max = 4096;

enum class RequestVerdict {
    incomplete,         // the head has not ended yet: wait for more
    metrics,            // GET /metrics (with or without a query)
    not_found,          // GET of another path
    method_not_allowed, // another method
    bad_request,        // a request line that is not HTTP/1.x's
    too_large,          // no end of the head within request_size_max bytes
};

// Only the first request_size_max bytes are looked at, so that the verdict
// on a request does not change with what follows it, and a prefix's is
// either incomplete or the whole's.
RequestVerdict judge_request(const char *bytes, std::size_t size);

#endif
