// The probe's one clock: the system's monotonic clock, in nanoseconds, and
// the units its times are given in.
#ifndef UDP_ECHO_PROBE_CLOCK_H
#define UDP_ECHO_PROBE_CLOCK_H

#include <cstdint>

inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
inline constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;
inline constexpr std::int64_t nanoseconds_per_microsecond = 1'000;

inline double milliseconds_of(double nanoseconds)
{
    return nanoseconds / static_cast<double>(nanoseconds_per_millisecond);
}

inline double seconds_of(double nanoseconds) { return nanoseconds / static_cast<double>(nanoseconds_per_second); }

std::int64_t monotonic_ns();

#endif
