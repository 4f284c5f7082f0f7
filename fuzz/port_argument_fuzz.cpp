// Fuzz target for the port argument. Property: an argument is accepted exactly
// when it is optional white space, one optional sign and one or more decimal
// digits, and the port is then the low 16 bits of its value clamped to the
// signed 32-bit range. The reference below is written independently of
// strtol.
#include "command_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The white space that strtol skips in the C locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` has the accepted form, and if so the port it names.
bool reference_port(const std::string &text, std::uint16_t *port)
{
    constexpr std::int64_t beyond_int32 = std::int64_t{1} << 32;
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digits_start = i;
    std::int64_t magnitude = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), beyond_int32);
    }
    if (i == digits_start || i != text.size()) {
        return false;
    }
    const std::int64_t value = std::clamp<std::int64_t>(negative ? -magnitude : magnitude, INT32_MIN, INT32_MAX);
    *port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xffffU);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A command-line argument ends at its first NUL.
    const std::string argument(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    constexpr std::uint16_t untouched = 0xbeef;
    std::uint16_t expected = untouched;
    std::uint16_t port = untouched;
    const bool should_accept = reference_port(argument, &expected);
    const bool accepted = parse_port(argument.c_str(), &port);
    if (accepted != should_accept || (accepted && port != expected) || (!accepted && port != untouched)) {
        std::abort();
    }
    return 0;
}
