// Entry: tests the port argument and the optional address, reports the port,
// then opens the listener and serves on it. Every way the program ends by
// itself returns status 1, but --help and --version, which return 0; a stop
// signal ends it as that signal does, once its log is written out.
#include "port_argument.h"
#include "report.h"
#include "address_argument.h"
#include "listener.h"
#include "request_loop.h"
#include "signal_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

constexpr int exit_status = 1;
constexpr int asked_status = 0; // --help and --version, which do what was asked
constexpr int first_argument = 1; // in the argument vector, after the program's name
constexpr int port_offset = 0;    // from the first argument after the options
constexpr int address_offset = 1;
constexpr int log_option_length = 2; // --log and its file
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
constexpr char log_option[] = "--log";

bool is_log_option(int argc, char *argv[], int index)
{
    return index < argc && std::strcmp(argv[index], log_option) == 0;
}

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
    // --log FILE comes first, once: the log goes there from the first line.
    int first = first_argument;
    const bool log_file = is_log_option(argc, argv, first);
    if (log_file) {
        if (first + 1 >= argc) {
            report_missing_log_file();
            return exit_status;
        }
        if (is_log_option(argc, argv, first + log_option_length)) {
            report_log_option_twice();
            return exit_status;
        }
        if (!report_to_file(argv[first + 1])) {
            return exit_status;
        }
        first += log_option_length;
    }
    catch_request_signals(log_file);
    open_report();
    // With argc 0 there is no program name to show, only an empty one.
    const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    if (argc <= first + port_offset) {
        report_usage(program);
        return finish();
    }

    const char *argument = argv[first + port_offset];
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
    const int address_index = first + address_offset;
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
