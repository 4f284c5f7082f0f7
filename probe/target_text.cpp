/*
 * Splits one argument into a host, copied into the caller's struct, and an optional port. The
 * result is cleared first; then the brackets or a lone colon decide which part goes to keep_host
 * and which to read_port. The host's form is not checked, only that it is not empty. After false
 * the result may be partly filled and is not to be used.
 */
#include "target_text.h"

#include <cstring>

namespace {

constexpr std::uint32_t port_max = 65535;
constexpr std::size_t port_digits_max = 5;

bool read_port(const char *text, bool zero_allowed, std::uint16_t *port)
{
    const std::size_t length = std::strlen(text);
    // Five digits at most keep the value far from overflow; leading zeros count, so "00080" is
    // taken and "000080" is not.
    if (length == 0 || length > port_digits_max) {
        return false;
    }
    std::uint32_t value = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(*at - '0');
    }
    if (value > port_max || (value == 0 && !zero_allowed)) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool keep_host(const char *host, std::size_t length, HostAndPort *out)
{
    if (length == 0) {
        return false;
    }
    // Fits with its terminator, as the caller has held the whole text to target_text_max.
    std::memcpy(out->host, host, length);
    out->host[length] = '\0';
    return true;
}

} // namespace

bool split_host_and_port(const char *text, bool port_zero_allowed, HostAndPort *out)
{
    *out = HostAndPort{};
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > target_text_max) {
        return false;
    }
    if (text[0] == '[') {
        const char *close = std::strchr(text, ']');
        if (close == nullptr || !keep_host(text + 1, static_cast<std::size_t>(close - text - 1), out)) {
            return false;
        }
        if (close[1] == '\0') {
            return true;
        }
        out->has_port = true;
        return close[1] == ':' && read_port(close + 2, port_zero_allowed, &out->port);
    }
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr || std::strchr(colon + 1, ':') != nullptr) {
        return keep_host(text, length, out);
    }
    out->has_port = true;
    return keep_host(text, static_cast<std::size_t>(colon - text), out) &&
           read_port(colon + 1, port_zero_allowed, &out->port);
}
