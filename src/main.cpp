// Entry: tests the port argument, reports the port, then opens the listener and
// serves on it. Every way the program ends by itself returns status 1.
#include "echo_server.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

constexpr int exit_status = 1;
constexpr int port_argument = 1;
constexpr int decimal_base = 10;
constexpr long port_value_min = INT32_MIN;
constexpr long port_value_max = INT32_MAX;

// Under a flood the log is most of the work: every 1024-byte datagram adds
// 3,161 characters to it. A buffer this size writes it out in few large
// writes; the request loop still flushes it whenever it goes idle.
constexpr std::size_t log_buffer_size = 64 * 1024;
char log_buffer[log_buffer_size];

// A terminal keeps the standard library's line buffering, so an operator
// watching still sees every line as it is written.
void buffer_log_output()
{
    if (isatty(STDOUT_FILENO) == 0) {
        std::setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer);
    }
}

// The port is the low 16 bits of a signed 32-bit value that saturates. strtol
// gives a 64-bit long on LP64 systems, so the saturation is made here.
std::uint16_t port_from_value(long value)
{
    const long saturated = std::clamp(value, port_value_min, port_value_max);
    return static_cast<std::uint16_t>(saturated);
}

// Accepts optional white space, one optional sign and decimal digits, and
// nothing after them; the range error of strtol is deliberately not looked at.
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

} // namespace

int main(int argc, char *argv[])
{
    buffer_log_output();
    // With argc 0 there is no program name to show, only an empty one.
    const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    if (argc <= port_argument) {
        std::printf("Usage: %s <port>\n", program);
        return exit_status;
    }

    const char *argument = argv[port_argument];
    std::uint16_t port = 0;
    if (!parse_port(argument, &port)) {
        std::printf("Invalid target port: %s\n", argument);
        return exit_status;
    }
    std::printf("Configured to %hu port\n", port);

    std::uint16_t bound_port = 0;
    const int descriptor = open_listener(port, &bound_port);
    if (descriptor == -1) {
        return exit_status;
    }
    serve_requests(descriptor, bound_port);
    return exit_status;
}
