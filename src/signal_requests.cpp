// The signals' handlers, the notices that wake the request loop, and the
// process's end by a stop signal.
#include "signal_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int reopen_signal = SIGUSR1;
// A shell's status for a process ended by a signal: this plus its number.
constexpr int signalled_status_base = 128;

// Set once, before any handler or worker can read them.
int end_notice = -1;
int reopen_notice = -1;

void ring(int notice)
{
    if (notice < 0) {
        return;
    }
    const std::uint64_t one = 1;
    if (write(notice, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // Only a full counter refuses it, and a full counter is ready already.
    }
}

// The first stop signal is the one the server ends by; a later one changes
// nothing.
void note_stop(int signal)
{
    std::uint32_t seen = pending_requests.load();
    while ((seen & stop_signal_mask) == 0 &&
           !pending_requests.compare_exchange_weak(seen, seen | static_cast<std::uint32_t>(signal))) {
    }
}

extern "C" void note_request(int signal)
{
    const int saved_errno = errno;
    if (signal == reopen_signal) {
        pending_requests.fetch_or(reopen_requested);
        ring(reopen_notice);
    } else {
        note_stop(signal);
        ring(end_notice);
    }
    errno = saved_errno;
}

void set_disposition(int signal, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (handler == note_request) {
        // Every signal of these waits while the handler runs; a write that
        // blocks goes on where it was rather than failing, and the wait,
        // which never restarts, says it was interrupted.
        for (const int other : stop_signals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaddset(&action.sa_mask, reopen_signal);
        action.sa_flags = SA_RESTART;
    }
    static_cast<void>(sigaction(signal, &action, nullptr)); // the disposition before stays if it fails
}

bool started_ignored(int signal)
{
    struct sigaction current{};
    return sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN;
}

void restore_default(int signal)
{
    struct sigaction current{};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == note_request) {
        set_disposition(signal, SIG_DFL);
    }
}

} // namespace

void catch_request_signals(bool log_file_to_reopen)
{
    for (const int signal : stop_signals) {
        if (!started_ignored(signal)) {
            set_disposition(signal, note_request);
        }
    }
    // Asked for by --log, whatever it was before.
    set_disposition(reopen_signal, log_file_to_reopen ? note_request : SIG_IGN);
}

void ignore_reopen_signal() { set_disposition(reopen_signal, SIG_IGN); }

RequestNotices open_request_notices()
{
    RequestNotices notices;
    notices.end = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notices.end == -1) {
        for (const int signal : stop_signals) {
            restore_default(signal);
        }
    }
    notices.reopen = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    end_notice = notices.end;
    reopen_notice = notices.reopen;
    // A request that came before the notices were there is seen by the
    // loop's first look, before it waits.
    return notices;
}

int stop_signal() { return static_cast<int>(pending_requests.load() & stop_signal_mask); }

void end_service()
{
    pending_requests.fetch_or(service_ended);
    ring(end_notice);
}

bool take_reopen_request()
{
    // Cleared before the notice is read: a request that comes in between is
    // seen at the loop's next look, before it waits.
    if ((pending_requests.fetch_and(~reopen_requested) & reopen_requested) == 0) {
        return false;
    }
    std::uint64_t count = 0;
    if (reopen_notice >= 0 && read(reopen_notice, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        // Nothing to read: a request before this one was read with it.
    }
    return true;
}

int end_by_signal(int signal)
{
    set_disposition(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    static_cast<void>(sigprocmask(SIG_UNBLOCK, &only, nullptr));
    static_cast<void>(raise(signal));
    return signalled_status_base + signal;
}
