// What a signal asks of the server. A stop: SIGTERM (systemctl stop, podman
// stop, a pod's deletion), SIGINT (Ctrl-C) and SIGHUP (a closed terminal);
// the request loop ends after the datagram in hand, the entry writes the log
// out and then ends the process as the signal would have, so that a parent
// sees the same status. A reopen of a log file the server opened itself:
// SIGUSR1, as logrotate's postrotate asks it. The handlers only note the
// request; the request loop acts on it between datagrams.
#ifndef UDP_ECHO_SIGNAL_REQUESTS_H
#define UDP_ECHO_SIGNAL_REQUESTS_H

#include <atomic>
#include <cstdint>

// Every request in one word, so that the request loop pays one load per
// pass while none has come: the stop signal's number in the low byte, and a
// bit each for a reopen and for a service that a failure ended.
inline constexpr std::uint32_t stop_signal_mask = 0xff;
inline constexpr std::uint32_t reopen_requested = 1U << 8U;
inline constexpr std::uint32_t service_ended = 1U << 9U;
inline constexpr std::uint32_t service_over = stop_signal_mask | service_ended;

inline std::atomic<std::uint32_t> pending_requests{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Catches the stop signals, but those that the server was started with
// ignored (nohup's SIGHUP), which stay ignored. A signal that cannot be
// caught keeps its default: it still stops the server, only at once.
// SIGUSR1 is caught where the server has a log file to reopen, and ignored
// otherwise, so that a stray one cannot end the service.
void catch_request_signals(bool log_file_to_reopen);

// SIGUSR1 ignored, until catch_request_signals says what it asks.
void ignore_reopen_signal();

// The descriptors that wake the request loop's wait once a request has
// come, so that a signal that comes just before the wait still ends it.
// The end notice, for a stop and for a failure that ends the service, is
// never read: once ready it stays so, and every worker's wait sees it. The
// reopen notice is read by the worker that takes the reopen, whichever is
// free first. Without an
// end notice (-1) a stop could wait for the next datagram, so the stop
// signals are given back their default, which never waits; without a
// reopen notice, a reopen waits for the next datagram.
struct RequestNotices {
    int end = -1;
    int reopen = -1;
};
RequestNotices open_request_notices();

// The signal that asked for the stop, or 0 while none has.
int stop_signal();

// A worker whose wait failed, or that could not start, ends the service:
// every other worker's loop ends too, after the datagram in hand.
void end_service();

// Whether a reopen has been asked since the last call; the reopen notice is
// made unready again.
bool take_reopen_request();

// Ends the process as `signal` does by default. Where the process cannot be
// ended that way (the first process of a PID namespace ignores every signal
// it has no handler for) it comes back, with the status a shell gives a
// process ended by that signal.
int end_by_signal(int signal);

#endif
