// The two phases that the entry runs after it has accepted the port, and the
// failure report that both of them use.
#ifndef UDP_ECHO_ECHO_SERVER_H
#define UDP_ECHO_ECHO_SERVER_H

#include <cerrno>
#include <cstdint>
#include <cstdio>

// Creates an IPv4 UDP socket bound to all interfaces at `port`, reports it and
// stores the port that the system actually bound in `bound_port` (the chosen
// one when `port` is 0). Yields the descriptor, or -1 once a failure has been
// reported.
int open_listener(std::uint16_t port, std::uint16_t *bound_port);

// Echoes every datagram that arrives on `descriptor`. Comes back only after the
// wait for datagrams has failed and that failure has been reported.
void serve_requests(int descriptor, std::uint16_t bound_port);

// perror with the system's text for the current error. Standard output is
// flushed first so that a log of both streams reads in the order things
// happened; the error number is kept across the flush, which may change it.
inline void report_failure(const char *message)
{
    const int error = errno;
    static_cast<void>(std::fflush(stdout)); // a log that fails is no reason to hold the report back
    errno = error;
    std::perror(message);
}

#endif
