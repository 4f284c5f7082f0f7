#include "clock.h"

#include "program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::int64_t monotonic_ns()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        // Every round trip and time-out is measured on it: without it nothing
        // the probe would report could be trusted.
        static_cast<void>(std::fprintf(stderr, "%s: clock_gettime: %s\n", program_name, std::strerror(errno)));
        std::abort();
    }
    return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}
