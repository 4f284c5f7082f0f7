#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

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

// Reads what is in the pipe. With a sink each chunk goes there as it comes,
// so that a flood of output is never held whole.
void drain(int &fd, std::string &into, const std::function<void(const std::string &)> &sink = nullptr)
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
        if (got == 0) {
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

} // namespace

ServerProcess::ServerProcess(const Launch &launch)
{
    std::vector<std::string> strings;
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
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UDP_ECHO_FAULT=", 15) != 0) {
            environment.emplace_back(*e);
        }
    }
    if (launch.fault) {
        environment.emplace_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
        environment.emplace_back("UDP_ECHO_FAULT=" + *launch.fault);
    }
    std::vector<char *> envp;
    for (auto &s : environment) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    out_sink_ = launch.out_sink;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (launch.output == Output::pipe || launch.output == Output::broken_pipe) {
        make_pipe(out_pipe);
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
    const int out_target = launch.output == Output::full_device ? full_fd : out_pipe[1];

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec. The server gets
        // the signal dispositions an operator's shell would give it.
        signal(SIGPIPE, SIG_DFL);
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
        // The server's socket is then the first free descriptor: 3, or 1
        // when standard output is closed.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        apply_start_environment(launch, StartPhase::inherited_descriptors);
        execve(UDP_ECHO_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    close(null_fd);
    close(full_fd);
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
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
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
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
    if (count == 0) {
        return false;
    }
    const int ready = poll(fds, count, static_cast<int>(timeout.count()));
    if (ready > 0) {
        if (out_fd_ >= 0) {
            drain(out_fd_, out_, out_sink_);
        }
        if (err_fd_ >= 0) {
            drain(err_fd_, err_);
        }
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
    static const std::regex local_line("Listener local address is 0\\.0\\.0\\.0:([0-9]+)\n");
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
            ending_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
        }
        if (Clock::now() >= end) {
            return std::nullopt;
        }
        usleep(1000);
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

std::string startup_lines(std::uint16_t configured, std::uint16_t bound)
{
    return "Configured to " + std::to_string(configured) + " port\nCreated listen socket 3\n" +
           "Listener local address is 0.0.0.0:" + std::to_string(bound) + "\n";
}

} // namespace udp_echo_test
