/*
 * Turns the text of a worker count into a number, either parsed as a plain decimal or counted from
 * the CPU affinity mask.
 */
#include "worker_argument.h"

#include "common_constants.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char automatic[] = "auto";

bool processors_to_run_on(int most, int *count)
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (sched_getaffinity(0, sizeof processors, &processors) != 0) {
        return false;
    }
    const int available = CPU_COUNT(&processors);
    *count = available < most ? available : most;
    return *count > 0;
}

} // namespace

bool parse_worker_count(const char *argument, int most, int *count)
{
    if (std::strcmp(argument, automatic) == 0) {
        return processors_to_run_on(most, count);
    }
    // strtol would skip leading spaces and take a sign; asking for a digit from 1 to 9 first
    // refuses " 2", "+2", "0" and "02".
    if (*argument < '1' || *argument > '9') {
        return false;
    }
    char *end = nullptr;
    const long value = std::strtol(argument, &end, decimal_base);
    if (*end != '\0' || value < 1 || value > most) {
        return false;
    }
    *count = static_cast<int>(value);
    return true;
}
