// The probe's one clock: the system's monotonic clock, in nanoseconds.
#ifndef UDP_ECHO_PROBE_CLOCK_H
#define UDP_ECHO_PROBE_CLOCK_H

#include <cstdint>

std::int64_t monotonic_ns();

#endif
