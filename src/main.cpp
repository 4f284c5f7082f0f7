// Entry: tests the port argument, reports the port, then opens the listener and
// serves on it. Every way the program ends by itself returns status 1.
#include "echo_server.h"
#include "port_argument.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace {

constexpr int exit_status = 1;
constexpr int port_argument = 1;

// Under a flood the log is most of the work: every 1024-byte datagram adds
// 3,161 characters to it. A buffer this size writes it out in few large
// writes; the request loop still flushes it whenever it goes idle.
constexpr std::size_t kibibyte = 1024;
constexpr std::size_t log_buffer_size = 64 * kibibyte;
char log_buffer[log_buffer_size];

// A terminal keeps the standard library's line buffering, so an operator
// watching still sees every line as it is written. Should setvbuf refuse, the
// default buffering stays, which costs only speed.
void buffer_log_output()
{
    if (isatty(STDOUT_FILENO) == 0) {
        static_cast<void>(std::setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer));
    }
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
