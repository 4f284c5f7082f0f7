// The signals' handlers, the notice that wakes the request loop, and the
// process's end by a stop signal.
#include "signal_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int reopen_signal = SIGUSR1;
// A shell's status for a process ended by a signal: this plus its number.
constexpr int signalled_status_base = 128;

// Lock-free atomics, which a handler may touch and every worker reads.
std::atomic<int> requested_signal{0};
std::atomic<int> reopen_requested{0};
std::atomic<int> service_over{0};
std::atomic<int> notice_descriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_request(int signal)
{
    const int saved_errno = errno;
    if (signal == reopen_signal) {
        reopen_requested = 1;
    } else {
        requested_signal = signal;
    }
    if (notice_descriptor >= 0) {
        const std::uint64_t one = 1;
        if (write(notice_descriptor, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // Only a full counter refuses it, and that says the same.
        }
    }
    errno = saved_errno;
}

// `keep_ignored`: a signal the server was started with ignored stays so.
void catch_signal(int signal, bool keep_ignored = true)
{
    struct sigaction current{};
    if (keep_ignored && (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)) {
        return;
    }
    struct sigaction action{};
    action.sa_handler = note_request;
    // Every signal of these waits while the handler runs; a write that
    // blocks goes on where it was rather than failing, and the wait, which
    // never restarts, says it was interrupted.
    sigemptyset(&action.sa_mask);
    for (const int other : stop_signals) {
        sigaddset(&action.sa_mask, other);
    }
    sigaddset(&action.sa_mask, reopen_signal);
    action.sa_flags = SA_RESTART;
    static_cast<void>(sigaction(signal, &action, nullptr)); // the default stays if it fails
}

void restore_default(int signal)
{
    struct sigaction current{};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == note_request) {
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        static_cast<void>(sigaction(signal, &action, nullptr));
    }
}

void ignore_signal(int signal)
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    static_cast<void>(sigaction(signal, &action, nullptr)); // the default stays if it fails
}

} // namespace

void catch_request_signals(bool log_file_to_reopen)
{
    for (const int signal : stop_signals) {
        catch_signal(signal);
    }
    if (log_file_to_reopen) {
        catch_signal(reopen_signal, false); // asked for by --log, whatever it was
    } else {
        ignore_signal(reopen_signal);
    }
}

void ignore_reopen_signal() { ignore_signal(reopen_signal); }

int open_request_notice()
{
    const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor == -1) {
        for (const int signal : stop_signals) {
            restore_default(signal);
        }
        return -1;
    }
    notice_descriptor = descriptor;
    return descriptor;
}

int stop_signal() { return requested_signal; }

void end_service()
{
    service_over = 1;
    if (notice_descriptor >= 0) {
        const std::uint64_t one = 1;
        if (write(notice_descriptor, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // Only a full counter refuses it, and that says the same.
        }
    }
}

bool service_ended() { return service_over != 0; }

bool take_reopen_request()
{
    // Taken by one worker alone, and cleared before the notice is read: a
    // request that comes in between is seen at the loop's next look,
    // before it waits.
    if (reopen_requested.exchange(0) == 0) {
        return false;
    }
    std::uint64_t count = 0;
    if (notice_descriptor >= 0 && read(notice_descriptor, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        // Nothing to read: a stop or this request was read already.
    }
    return true;
}

int end_by_signal(int signal)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        static_cast<void>(sigprocmask(SIG_UNBLOCK, &only, nullptr));
        static_cast<void>(raise(signal));
    }
    return signalled_status_base + signal;
}
