// A preload library for the tests: makes one socket call of the server fail or
// stop, and records the server's writes to its standard output.
//
//   UDP_ECHO_FAULT=WHAT:N:ERRNO
//
// fails the Nth call (counted from 1) that does WHAT, with the error number
// ERRNO, without calling the real function: the socket is left as it was, so
// a datagram whose receive failed is still queued. A call is picked by what
// it does, not by its place among the others, so that a call added or moved
// elsewhere never shifts a fault onto a call that a test did not mean. WHAT
// is one of
//   socket, bind, getsockname, sendmsg   any call of that name
//   recvmsg            a receive that finds a datagram queued (one that
//                      would find none is no fault the server can meet)
//   setsockopt/SO_SNDBUF, setsockopt/IP_PKTINFO, setsockopt/SO_TIMESTAMPNS
//                      setting that option
//   poll/no-limit      a wait for input with no time limit
//   poll/zero          a look for input with a zero time-out
//   write/log          a write to standard output, the log
//   eventfd            making an eventfd
//   pthread_create     starting a thread (the error number is returned, as
//                      pthread_create returns it)
//   sigaction/SIGTERM  a look at or a change of SIGTERM's disposition, as
//                      the server makes while it starts
// With "*" in place of N, every such call fails; with "N-M", calls N to M.
// With "stop" in place of ERRNO, the server stops itself by SIGSTOP at the Nth
// such call instead, and makes the call once it is continued, so that a
// test can look at what it had written by then. With "half-then-hold:FIFO"
// (for write/log), the Nth write writes the first half of its bytes, and
// then its thread alone waits until the test opens FIFO for writing, before
// it returns that half's count: the server's other threads run on meanwhile.
// Every other call goes to the system.
//
//   UDP_ECHO_WRITE_RECORD=PATH
//
// appends one line to PATH for each write() to descriptor 1: the size asked
// for, the result, and 1 when the bytes asked for end with a line feed (else
// 0).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
    char what[32] = {};
    long nth = 0;
    int error = 0;
    bool stop = false;
    bool every = false;
    long last = 0; // with "N-M", M
    const char *hold = nullptr; // with "half-then-hold:FIFO", FIFO
};

Fault read_fault()
{
    Fault fault;
    const char *setting = std::getenv("UDP_ECHO_FAULT");
    if (setting == nullptr) {
        return fault;
    }
    const char *colon = std::strchr(setting, ':');
    if (colon == nullptr || static_cast<std::size_t>(colon - setting) >= sizeof fault.what) {
        return fault;
    }
    std::memcpy(fault.what, setting, static_cast<std::size_t>(colon - setting));
    const char *rest = colon + 1;
    if (*rest == '*') {
        fault.every = true;
        ++rest;
    } else {
        char *end = nullptr;
        fault.nth = std::strtol(rest, &end, 10);
        rest = end;
        fault.last = fault.nth;
        if (*rest == '-') {
            fault.last = std::strtol(rest + 1, &end, 10);
            rest = end;
        }
    }
    if (*rest == ':') {
        fault.stop = std::strcmp(rest + 1, "stop") == 0;
        constexpr char half_then_hold[] = "half-then-hold:";
        if (std::strncmp(rest + 1, half_then_hold, sizeof half_then_hold - 1) == 0) {
            fault.hold = rest + sizeof half_then_hold;
        }
        fault.error = static_cast<int>(std::strtol(rest + 1, nullptr, 10));
    }
    return fault;
}

const Fault &the_fault()
{
    static const Fault fault = read_fault();
    return fault;
}

// True when this call, which does `what`, is one that the fault picks.
bool picked_now(const char *what)
{
    const Fault &fault = the_fault();
    // Counted across the server's threads: workers make the same calls.
    static std::atomic<long> seen_so_far{0};
    if (std::strcmp(fault.what, what) != 0) {
        return false;
    }
    const long seen = seen_so_far.fetch_add(1) + 1;
    return fault.every || (seen >= fault.nth && seen <= fault.last);
}

// True when this call, which does `what`, is the one to fail; errno is then
// set. When the fault is a stop, stops the process here and yields false.
bool fails_now(const char *what)
{
    const Fault &fault = the_fault();
    if (!picked_now(what)) {
        return false;
    }
    if (fault.stop) {
        const int error = errno;
        raise(SIGSTOP);
        errno = error;
        return false;
    }
    errno = fault.error;
    return true;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Opened and closed for each record, so that the record holds no descriptor
// of the server's between writes.
void record_write(const void *buffer, size_t size, ssize_t result)
{
    static const char *path = std::getenv("UDP_ECHO_WRITE_RECORD");
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (path == nullptr) {
        return;
    }
    const int error = errno;
    const bool ends_line = size > 0 && static_cast<const char *>(buffer)[size - 1] == '\n';
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%zu %zd %d\n", size, result, ends_line ? 1 : 0);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        static_cast<void>(next(fd, line, static_cast<size_t>(length)));
        close(fd);
    }
    errno = error;
}

// Waits until the test opens the FIFO at `path` for writing: the open for
// reading blocks this thread alone until then.
void hold_this_thread(const char *path)
{
    const int error = errno;
    int fd = -1;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd >= 0) {
        close(fd);
    }
    errno = error;
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    static auto next = real<int (*)(int, int, int)>("socket");
    return fails_now("socket") ? -1 : next(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    static auto next = real<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    const char *what = level == SOL_SOCKET && name == SO_SNDBUF   ? "setsockopt/SO_SNDBUF"
                       : level == IPPROTO_IP && name == IP_PKTINFO ? "setsockopt/IP_PKTINFO"
                       : level == SOL_SOCKET && name == SO_TIMESTAMPNS ? "setsockopt/SO_TIMESTAMPNS"
                                                                   : "setsockopt/other";
    return fails_now(what) ? -1 : next(fd, level, name, value, length);
}

int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    static auto next = real<int (*)(int, const sockaddr *, socklen_t)>("bind");
    return fails_now("bind") ? -1 : next(fd, address, length);
}

int getsockname(int fd, sockaddr *address, socklen_t *length) noexcept
{
    static auto next = real<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
    return fails_now("getsockname") ? -1 : next(fd, address, length);
}

int poll(pollfd *fds, nfds_t count, int timeout)
{
    static auto next = real<int (*)(pollfd *, nfds_t, int)>("poll");
    const bool for_input = count > 0 && (fds[0].events & POLLIN) != 0;
    const char *what = !for_input ? "poll/other" : timeout < 0 ? "poll/no-limit" : timeout == 0 ? "poll/zero" : "poll/timed";
    return fails_now(what) ? -1 : next(fds, count, timeout);
}

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    static auto next = real<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    static auto next_poll = real<int (*)(pollfd *, nfds_t, int)>("poll");
    pollfd queued{.fd = fd, .events = POLLIN, .revents = 0};
    const int error = errno;
    const bool finds_one = next_poll(&queued, 1, 0) == 1 && (queued.revents & POLLIN) != 0;
    errno = error;
    return finds_one && fails_now("recvmsg") ? -1 : next(fd, message, flags);
}

ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    static auto next = real<ssize_t (*)(int, const msghdr *, int)>("sendmsg");
    return fails_now("sendmsg") ? -1 : next(fd, message, flags);
}

int eventfd(unsigned int initial, int flags) noexcept
{
    static auto next = real<int (*)(unsigned int, int)>("eventfd");
    return fails_now("eventfd") ? -1 : next(initial, flags);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *), void *argument) noexcept
{
    static auto next = real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    return fails_now("pthread_create") ? errno : next(thread, attributes, start, argument);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd != STDOUT_FILENO) {
        return next(fd, buffer, size);
    }
    if (the_fault().hold != nullptr) {
        const bool held = picked_now("write/log");
        const ssize_t result = next(fd, buffer, held ? size / 2 : size);
        record_write(buffer, size, result);
        if (held) {
            hold_this_thread(the_fault().hold);
        }
        return result;
    }
    const ssize_t result = fails_now("write/log") ? -1 : next(fd, buffer, size);
    record_write(buffer, size, result);
    return result;
}

int sigaction(int signal, const struct sigaction *action, struct sigaction *old) noexcept
{
    static auto next = real<int (*)(int, const struct sigaction *, struct sigaction *)>("sigaction");
    return signal == SIGTERM && fails_now("sigaction/SIGTERM") ? -1 : next(signal, action, old);
}

} // extern "C"
