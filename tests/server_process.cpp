#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace udp_echo_test {
namespace {

using Clock = std::chrono::steady_clock;

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

constexpr std::chrono::milliseconds file_poll_interval = 5ms;

// Reads what is in the pipe, terminal or file. With a sink each chunk goes
// there as it comes, so that a flood of output is never held whole. A pipe
// ends at end of file, a terminal with EIO once its other side is closed; a
// file only ever reaches its current end.
void drain(int &fd, std::string &into, const std::function<void(const std::string &)> &sink = nullptr,
           bool ends = true)
{
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            if (sink) {
                sink(into);
                into.clear();
            }
            continue;
        }
        if (ends && (got == 0 || errno == EIO)) {
            close(fd);
            fd = -1;
        }
        return; // EAGAIN or end of stream
    }
}

// The start environments of Launch's last fields, in the child between fork
// and exec: only async-signal-safe calls. The standard descriptors and the
// limit are set before the descriptors from 3 up are closed, the inherited
// descriptors after.
enum class StartPhase { standard_descriptors, inherited_descriptors };

void apply_start_environment(const Launch &launch, StartPhase phase)
{
    if (phase == StartPhase::standard_descriptors) {
        if (launch.log_descriptor >= 0) {
            dup2(launch.log_descriptor, STDOUT_FILENO);
            if (launch.merge_streams) {
                dup2(launch.log_descriptor, STDERR_FILENO);
            }
        }
        if (launch.error_descriptor >= 0) {
            dup2(launch.error_descriptor, STDERR_FILENO);
        }
        for (const int fd : launch.closed_descriptors) {
            close(fd);
        }
        if (launch.file_size_limit) {
            const rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        return;
    }
    if (launch.inherited_descriptors <= 0) {
        return;
    }
    // Without O_CLOEXEC, as a careless parent leaves them; each a copy of
    // one open /dev/null.
    const int source = open("/dev/null", O_RDONLY);
    const int first = 3;
    const int last = first + launch.inherited_descriptors - 1;
    for (int fd = first; fd <= last; ++fd) {
        if (fd != source) {
            dup2(source, fd);
        }
    }
    if (source < first || source > last) {
        close(source);
    }
}

// An empty file under $TMPDIR (or /tmp); returns its path.
std::string temporary_file(const char *stem)
{
    const char *directory = std::getenv("TMPDIR");
    std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/" + stem +
                       ".XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("mkostemp " + path + ": " + std::strerror(errno));
    }
    close(fd);
    return path;
}

// A pseudo-terminal without output processing, so that what the server
// writes arrives unchanged: the master side for the test to read, the other
// side for the server.
void open_terminal(int *master, int *server_side)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0 || ptsname_r(*master, name, sizeof name) != 0) {
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    *server_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (*server_side < 0 || tcgetattr(*server_side, &settings) != 0) {
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(*server_side, TCSANOW, &settings);
}

// Reaps the child if it ends within `deadline`.
bool reaped_within(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        usleep(1000);
    }
}

} // namespace

ServerProcess::ServerProcess(const Launch &launch)
{
    std::vector<std::string> strings = launch.run_under;
    if (!launch.without_program_name) {
        strings.emplace_back(UDP_ECHO_BINARY);
    }
    strings.insert(strings.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char *> argv;
    for (auto &s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    std::string asan_options;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asan_options = *e + 13;
        } else if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UDP_ECHO_FAULT=", 15) != 0 &&
                   std::strncmp(*e, "UDP_ECHO_WRITE_RECORD=", 22) != 0) {
            environment.emplace_back(*e);
        }
    }
    if (launch.fault || launch.record_log_writes) {
        environment.emplace_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
        // Under AddressSanitizer the preload comes before its run-time, which
        // it would otherwise refuse.
        asan_options += asan_options.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan_options.empty()) {
        environment.emplace_back("ASAN_OPTIONS=" + asan_options);
    }
    if (launch.fault) {
        environment.emplace_back("UDP_ECHO_FAULT=" + *launch.fault);
    }
    if (launch.record_log_writes) {
        write_record_ = temporary_file("udp-echo-writes");
        environment.emplace_back("UDP_ECHO_WRITE_RECORD=" + write_record_);
    }
    std::vector<char *> envp;
    for (auto &s : environment) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    out_sink_ = launch.out_sink;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (launch.output == Output::pipe || launch.output == Output::broken_pipe ||
        launch.output == Output::small_nonblocking_pipe) {
        make_pipe(out_pipe);
    }
    if (launch.output == Output::small_nonblocking_pipe) {
        constexpr int one_page = 4096;
        if (fcntl(out_pipe[1], F_SETPIPE_SZ, one_page) < 0 || fcntl(out_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("a small non-blocking pipe: ") + std::strerror(errno));
        }
    }
    if (!launch.merge_streams) {
        make_pipe(err_pipe);
    }
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (launch.output == Output::broken_pipe) {
        close(out_pipe[0]); // the server's first write to it raises SIGPIPE
        out_pipe[0] = -1;
    }
    int out_target = launch.output == Output::full_device ? full_fd : out_pipe[1];
    if (launch.output == Output::terminal) {
        open_terminal(&out_pipe[0], &out_target);
    } else if (launch.output == Output::file) {
        // Opened twice, so that the server's writes and the test's reads
        // keep their own offsets; no name is left behind.
        const std::string path = temporary_file("udp-echo-log");
        out_target = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        out_file_fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unlink(path.c_str());
        if (out_target < 0 || out_file_fd_ < 0) {
            throw std::runtime_error(std::string("log file: ") + std::strerror(errno));
        }
    }

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec. The server gets
        // the signal dispositions an operator's shell would give it, or
        // systemd's where asked.
        signal(SIGPIPE, launch.sigpipe_ignored ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(null_fd, STDIN_FILENO);
        if (launch.output == Output::closed) {
            close(STDOUT_FILENO);
        } else {
            dup2(out_target, STDOUT_FILENO);
        }
        dup2(launch.merge_streams ? out_target : err_pipe[1], STDERR_FILENO);
        apply_start_environment(launch, StartPhase::standard_descriptors);
        // Nothing else is inherited, but what Launch asks for.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        apply_start_environment(launch, StartPhase::inherited_descriptors);
        execve(launch.run_under.empty() ? UDP_ECHO_BINARY : launch.run_under.front().c_str(), argv.data(),
               envp.data());
        _exit(127);
    }
    close(null_fd);
    close(full_fd);
    if (out_target >= 0 && out_target != full_fd) {
        close(out_target); // the pipe's, the terminal's or the file's writing end
    }
    out_fd_ = out_pipe[0];
    if (out_fd_ >= 0) {
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
    if (!launch.merge_streams) {
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0) {
        // A stopped server takes SIGTERM only once it is continued.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        if (!reaped_within(pid_, read_deadline)) {
            kill(pid_, SIGKILL);
            reaped_within(pid_, read_deadline);
        }
    }
    for (const int fd : {out_fd_, err_fd_, out_file_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!write_record_.empty()) {
        unlink(write_record_.c_str());
    }
}

bool ServerProcess::pump(std::chrono::milliseconds timeout)
{
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            fds[count++] = pollfd{fd, POLLIN, 0};
        }
    }
    if (count == 0 && out_file_fd_ < 0) {
        return false;
    }
    // A file is always readable, so it is looked at every few milliseconds.
    const auto wait = out_file_fd_ >= 0 ? std::min(timeout, file_poll_interval) : timeout;
    const int ready = poll(fds, count, static_cast<int>(wait.count()));
    if (ready > 0) {
        // Standard error is read first, so that what standard output held
        // by then is known to have been written before it.
        const std::size_t err_before = err_.size();
        if (err_fd_ >= 0) {
            drain(err_fd_, err_);
        }
        const std::size_t out_before = out_.size();
        if (out_fd_ >= 0) {
            drain(out_fd_, out_, out_sink_);
        }
        if (!out_sink_) {
            arrivals_.append(out_, out_before, std::string::npos);
        }
        arrivals_.append(err_, err_before, std::string::npos);
    }
    if (out_file_fd_ >= 0) {
        drain(out_file_fd_, out_, out_sink_, false);
    }
    return true;
}

bool ServerProcess::read_until(const std::function<bool(const std::string &, const std::string &)> &done,
                               std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    while (!done(out_, err_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !pump(left)) {
            return done(out_, err_);
        }
    }
    return true;
}

bool ServerProcess::read_until_out_contains(const std::string &text, std::chrono::milliseconds deadline)
{
    return read_until([&](const std::string &out, const std::string &) { return out.find(text) != std::string::npos; },
                      deadline);
}

std::optional<std::uint16_t> ServerProcess::wait_until_serving()
{
    static const std::regex local_line("Listener local address is (?:[0-9.]+|\\[[^\\]]+\\]):([0-9]+)\n");
    std::smatch match;
    const bool found = read_until(
        [&](const std::string &out, const std::string &) { return std::regex_search(out, match, local_line); });
    if (!found) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(match[1].str()));
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pump(left);
    }
    int status = 0;
    for (;;) {
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            pid_ = -1;
            if (out_file_fd_ >= 0) {
                drain(out_file_fd_, out_, out_sink_, false);
            }
            ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
        }
        if (Clock::now() >= end) {
            return std::nullopt;
        }
        usleep(1000);
    }
}

bool ServerProcess::wait_until_stopped(std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    while (pid_ > 0) {
        int status = 0;
        const pid_t changed = waitpid(pid_, &status, WUNTRACED | WNOHANG);
        if (changed == pid_) {
            if (WIFSTOPPED(status)) {
                collect();
                return true;
            }
            pid_ = -1; // it ended instead
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (!pump(std::min(left, file_poll_interval))) {
            usleep(1000);
        }
    }
    return false;
}

std::vector<LogWrite> ServerProcess::log_writes() const
{
    std::vector<LogWrite> writes;
    std::ifstream record(write_record_);
    LogWrite write;
    int ends_line = 0;
    while (record >> write.size >> write.result >> ends_line) {
        write.ends_line = ends_line != 0;
        writes.push_back(write);
    }
    return writes;
}

std::vector<LogWrite> ServerProcess::log_writes_through(std::size_t bytes, std::chrono::milliseconds deadline) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::vector<LogWrite> writes = log_writes();
        long written = 0;
        for (const LogWrite &w : writes) {
            written += w.result > 0 ? w.result : 0;
        }
        if (written >= static_cast<long>(bytes) || std::chrono::steady_clock::now() >= end) {
            return writes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool ServerProcess::running()
{
    if (pid_ <= 0) {
        return false;
    }
    const pid_t reaped = waitpid(pid_, nullptr, WNOHANG);
    if (reaped == pid_) {
        pid_ = -1;
    }
    return reaped == 0;
}

std::string startup_lines(std::uint16_t configured, std::uint16_t bound, const std::string &address)
{
    return "Configured to " + std::to_string(configured) + " port\nCreated listen socket 3\n" +
           "Listener local address is " + address + ":" + std::to_string(bound) + "\n";
}

} // namespace udp_echo_test
