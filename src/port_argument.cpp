// The port argument is converted by strtol, whose range error is deliberately
// not looked at: any value that converts is accepted and cut to 16 bits.
#include "port_argument.h"

#include "common_constants.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr long port_value_min = INT32_MIN;
constexpr long port_value_max = INT32_MAX;

// strtol gives a 64-bit long on LP64 systems, so the saturation at the 32-bit
// limits is made here.
std::uint16_t port_from_value(long value)
{
    const long saturated = std::clamp(value, port_value_min, port_value_max);
    return static_cast<std::uint16_t>(saturated);
}

} // namespace

bool parse_port(const char *argument, std::uint16_t *port)
{
    char *end = nullptr;
    const long value = std::strtol(argument, &end, decimal_base);
    if (*argument == '\0' || *end != '\0') {
        return false;
    }
    *port = port_from_value(value);
    return true;
}
