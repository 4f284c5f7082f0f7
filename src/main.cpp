// Entry: tests the port argument and the optional address, reports the port,
// then opens the listener and serves on it. Every way the program ends by
// itself returns status 1, but --help and --version, which return 0; a stop
// signal ends it as that signal does, once its log is written out.
#include "port_argument.h"
#include "report.h"
#include "address_argument.h"
#include "listener.h"
#include "request_loop.h"
#include "stop_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

constexpr int exit_status = 1;
constexpr int asked_status = 0; // --help and --version, which do what was asked
constexpr int port_index = 1;    // in the argument vector
constexpr int address_index = 2;
constexpr int standard_descriptors = 3;

// A parent may start the server with standard input, output or error
// closed. The socket would then take that number, and the log's or the
// failure reports' writes would go to the socket. With /dev/null on each
// that is closed, the socket never lands there. Should /dev/null be
// missing, there is nothing better to put in its place.
void open_standard_descriptors()
{
    for (int descriptor = 0; descriptor < standard_descriptors; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            static_cast<void>(open("/dev/null", O_RDWR));
        }
    }
}

// Past a file-size limit a write raises SIGXFSZ, whose default would end the
// server mid-line. Ignored, the write fails with EFBIG instead, which the log
// treats like a full disk: echoing goes on. SIGPIPE keeps the disposition
// the program inherits: with the default, a log pipe whose reader has gone
// ends the server like any other program; ignored, as systemd starts
// services, the write fails with EPIPE and is reported as a failed log write.
void ignore_file_size_limit()
{
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN)); // without it, only the log's ending is at stake
}

constexpr char help_option[] = "--help";
constexpr char version_option[] = "--version";

int finish(int status = exit_status)
{
    report_idle();
    const int signal = stop_signal();
    return signal == 0 ? status : end_by_signal(signal);
}

} // namespace

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    ignore_file_size_limit();
    catch_stop_signals();
    open_report();
    // With argc 0 there is no program name to show, only an empty one.
    const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    if (argc <= port_index) {
        report_usage(program);
        return finish();
    }

    const char *argument = argv[port_index];
    if (std::strcmp(argument, help_option) == 0) {
        report_usage(program);
        return finish(asked_status);
    }
    if (std::strcmp(argument, version_option) == 0) {
        report_version();
        return finish(asked_status);
    }
    std::uint16_t port = 0;
    if (!parse_port(argument, &port)) {
        report_invalid_port(argument);
        return finish();
    }
    // Refused before anything is made, as a bad port is.
    ListenAddress address;
    if (argc > address_index && !parse_listen_address(argv[address_index], &address)) {
        report_invalid_address(argv[address_index]);
        return finish();
    }
    report_configured_port(port);

    std::uint16_t bound_port = 0;
    const int descriptor = open_listener(port, address, &bound_port);
    if (descriptor == -1) {
        return finish();
    }
    serve_requests(descriptor, bound_port);
    return finish();
}
