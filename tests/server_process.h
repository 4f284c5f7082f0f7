// Runs the udp-echo binary as a child process with its standard output and
// error on pipes (or its output where Launch says), and reads them with
// deadlines.
#ifndef UDP_ECHO_TESTS_SERVER_PROCESS_H
#define UDP_ECHO_TESTS_SERVER_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace udp_echo_test {

using namespace std::chrono_literals;

// Long enough for a loaded machine; only a failing test waits this long.
inline constexpr std::chrono::milliseconds read_deadline = 5s;

// Where the server's standard output goes.
enum class Output {
    pipe,        // a pipe that the test reads
    closed,      // no descriptor 1 at all
    full_device, // /dev/full: every write fails with "No space left on device"
    broken_pipe, // a pipe whose reading end is closed before the server starts
    terminal,    // a pseudo-terminal (no output processing) that the test reads
    file,        // a regular file, which the test reads as it grows
    // A pipe of one page, left non-blocking as a careless parent may leave
    // it: a reader that comes late finds the server's writes refused with
    // EAGAIN meanwhile.
    small_nonblocking_pipe,
};

// One write() of the server to its standard output, as the preload library
// recorded it.
struct LogWrite {
    std::size_t size = 0;   // bytes asked for
    long result = 0;        // what write() returned
    bool ends_line = false; // the bytes asked for end with a line feed
};

struct Launch {
    std::vector<std::string> arguments;  // after the program name
    bool without_program_name = false;   // exec with an empty argument vector
    bool merge_streams = false;          // standard error into the standard output pipe
    std::optional<std::string> fault;    // preload the fault library with this UDP_ECHO_FAULT
    bool record_log_writes = false;      // preload it to record each write() to standard output
    Output output = Output::pipe;
    // When set, standard output is handed to it as it is read instead of
    // being kept for out(): for logs too large to hold.
    std::function<void(const std::string &chunk)> out_sink;

    // The start environments of the behaviour tests, applied in the child by
    // apply_start_environment (server_process.cpp) after the settings above.
    // When set, standard output is this descriptor of the test's (a file, a
    // pipe, a socket), and so is standard error with merge_streams.
    int log_descriptor = -1;
    // Standard descriptors (0, 1, 2) that the server starts without.
    std::vector<int> closed_descriptors;
    // This many more open descriptors, 3 upward, that the server inherits.
    int inherited_descriptors = 0;
    // A file-size limit (RLIMIT_FSIZE, in bytes) that the server starts under.
    std::optional<rlim_t> file_size_limit;
    // SIGPIPE ignored, as systemd starts its services; otherwise its default.
    bool sigpipe_ignored = false;
    // When set, standard error is this descriptor of the test's, and err()
    // stays empty.
    int error_descriptor = -1;
    // A program and its arguments that run the server, given the server's
    // own argument vector after them (unshare, say); pid() is then theirs.
    std::vector<std::string> run_under;
};

class ServerProcess {
  public:
    explicit ServerProcess(const Launch &launch);
    // Stops a server still running from outside, as an operator would, by
    // its process id, and reaps it: SIGCONT in case it is stopped, SIGTERM,
    // and SIGKILL if it has not ended by a deadline.
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Reads until `done` holds for what has been read, the pipes close or the
    // deadline passes; returns whether `done` held.
    bool read_until(const std::function<bool(const std::string &out, const std::string &err)> &done,
                    std::chrono::milliseconds deadline = read_deadline);
    bool read_until_out_contains(const std::string &text, std::chrono::milliseconds deadline = read_deadline);
    // Takes what is already in the pipes, without waiting, so that a busy
    // server never blocks on a full pipe.
    void collect() { pump(std::chrono::milliseconds(0)); }

    // Waits for the server to start serving and returns the port it reports.
    std::optional<std::uint16_t> wait_until_serving();

    // Reads to the end of both streams and reaps the child; the exit status,
    // or nothing if it did not end in time (it is left running).
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = read_deadline);
    bool running();
    // Waits until the server has stopped (by a signal that stops it), taking
    // its output meanwhile; returns whether it did.
    bool wait_until_stopped(std::chrono::milliseconds deadline = read_deadline);
    // The server's writes to standard output so far (with record_log_writes).
    std::vector<LogWrite> log_writes() const;
    // The same, once the record accounts for `bytes` written in all, or the
    // deadline has passed: the record of a write follows the write itself,
    // so what the log shows may not be in the record yet.
    std::vector<LogWrite> log_writes_through(std::size_t bytes, std::chrono::milliseconds deadline = read_deadline) const;
    // The signal that ended the server, once wait_for_exit has seen it end by
    // one; 0 otherwise.
    int ending_signal() const { return ending_signal_; }
    pid_t pid() const { return pid_; }

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // Both pipes' text in the order that a reader merging them line by line
    // as they come (a container runtime's log) can best keep: each time
    // standard error has something, what standard output holds by then
    // goes first. Only without an out_sink.
    const std::string &arrivals() const { return arrivals_; }

  private:
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int ending_signal_ = 0;
    std::function<void(const std::string &)> out_sink_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int out_file_fd_ = -1;      // Output::file: read as it grows
    std::string write_record_; // record_log_writes: the record's path
    std::string out_;
    std::string err_;
    std::string arrivals_;
};

// The three lines of a normal start, as the server writes them, on all IPv4
// interfaces or at `address` as the log writes it ("[::1]").
std::string startup_lines(std::uint16_t configured, std::uint16_t bound, const std::string &address = "0.0.0.0");

} // namespace udp_echo_test

#endif
