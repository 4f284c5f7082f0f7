// Entry: reads the options, tests the port argument and the optional address,
// reports the port, then opens the listening sockets and serves on them, one
// worker on each. Every way the program ends by
// itself returns status 1, but --help and --version, which return 0; a stop
// signal ends it as that signal does, once its log is written out.
#include "command_line.h"
#include "listener.h"
#include "report.h"
#include "request_loop.h"
#include "signal_requests.h"

#include <pthread.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

constexpr int exit_status = 1;
constexpr int asked_status = 0; // --help and --version, which do what was asked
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

// The listening sockets, and a thread for each worker but the first, which
// the entry's own thread runs.
int descriptors[workers_max];
pthread_t threads[workers_max];
struct WorkerStart {
    int descriptor;
    ServiceShape shape;
    RequestNotices notices;
};
WorkerStart starts[workers_max];

extern "C" void *run_worker(void *start)
{
    const auto *worker = static_cast<const WorkerStart *>(start);
    serve_requests(worker->descriptor, worker->shape, worker->notices);
    return nullptr;
}

// Every worker but the first on a thread of its own; the first here. Comes
// back once every worker has ended. A thread that cannot be started ends the
// service, as a failed wait does.
void serve_with_workers(int workers, const ServiceShape &shape, const RequestNotices &notices)
{
    int started = 1;
    for (; started < workers; ++started) {
        starts[started] = WorkerStart{descriptors[started], shape, notices};
        const int error = pthread_create(&threads[started], nullptr, run_worker, &starts[started]);
        if (error != 0) {
            errno = error;
            report_failure("Can't start worker");
            end_service();
            break;
        }
    }
    if (started == workers) {
        serve_requests(descriptors[0], shape, notices);
    }
    for (int worker = 1; worker < started; ++worker) {
        // A thread of this process that was started is always joinable.
        static_cast<void>(pthread_join(threads[worker], nullptr));
    }
}

int finish(int status = exit_status)
{
    report_end();
    const int signal = stop_signal();
    return signal == 0 ? status : end_by_signal(signal);
}

} // namespace

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    ignore_file_size_limit();
    // A reload that comes before the options are read must not end the
    // server.
    ignore_reopen_signal();
    // The whole command line is read before the log file is opened: a
    // refusal, and what --help and --version print, go where the user
    // typed it, as without --log, and leave no file behind. From then on
    // the log goes to its file from the first line.
    CommandLine line;
    if (!read_options(argc, argv, &line)) {
        report_refusal(line.refusal, line.refused, line.program);
        return exit_status;
    }
    if (!read_arguments(argc, argv, &line)) {
        open_report(false);
        report_refusal(line.refusal, line.refused, line.program);
        return finish();
    }
    if (line.asked != Asked::serve) {
        open_report(false);
        if (line.asked == Asked::help) {
            report_refusal(Refusal::no_port, nullptr, line.program); // the usage line with every option
        } else {
            report_version();
        }
        return finish(asked_status);
    }
    if (line.log_file != nullptr && !report_to_file(line.log_file)) {
        return exit_status;
    }
    catch_request_signals(line.log_file != nullptr);
    open_report(line.workers > 1);
    report_configured_port(line.port);

    std::uint16_t bound_port = 0;
    if (!open_listeners(line.port, line.address, line.workers, descriptors, &bound_port)) {
        return finish();
    }
    const RequestNotices notices = open_request_notices();
    const bool ipv6_socket = line.address.family == ListenFamily::ipv6 || line.address.family == ListenFamily::dual_stack;
    const ServiceShape shape{bound_port, ipv6_socket, line.workers > 1};
    if (line.workers == 1) {
        serve_requests(descriptors[0], shape, notices);
        return finish();
    }
    serve_with_workers(line.workers, shape, notices);
    return finish();
}
