// The metrics endpoint: a listening TCP socket and a fixed number of
// connections, each bounded in what it may send and in how long it may
// stay, served by one thread's poll loop, non-blocking throughout, so that
// a client however slow or silent holds its one connection and no more.
#ifndef UDP_ECHO_PROBE_METRICS_SERVER_H
#define UDP_ECHO_PROBE_METRICS_SERVER_H

#include "targets.h"

#include <cstddef>
#include <cstdint>

// Enough for the scrapers of a monitor and a few people with curl.
inline constexpr std::size_t connections_max = 8;
// From the connection to the last byte of the answer: a scrape is over in
// milliseconds, and Prometheus gives up on its own after 10 s by default.
inline constexpr std::int64_t connection_time_max_ns = std::int64_t{10} * 1'000'000'000;
// The room for one answer's body: the exposition of the largest run fits.
inline constexpr std::size_t body_size_max = std::size_t{6} * 1024 * 1024;

// Writes the metrics into `out`; the size written, or 0 where they did not
// fit in `capacity` bytes.
using MetricsRenderer = std::size_t (*)(char *out, std::size_t capacity, void *context);

// Listens on `address` (port 0: one of the system's choice); the port
// bound. False, having reported why, if it cannot.
bool open_metrics_server(const Endpoint &address, std::uint16_t *bound_port);
void close_metrics_server();

// Serves connections until `until_ns` (monotonic) or until `wake_fd` is
// readable, whichever comes first; it does not drain `wake_fd`.
void serve_metrics_until(std::int64_t until_ns, int wake_fd, MetricsRenderer render, void *context);

#endif
