// What a signal asks of the server. A stop: SIGTERM (systemctl stop, podman
// stop, a pod's deletion), SIGINT (Ctrl-C) and SIGHUP (a closed terminal);
// the request loop ends after the datagram in hand, the entry writes the log
// out and then ends the process as the signal would have, so that a parent
// sees the same status. A reopen of a log file the server opened itself:
// SIGUSR1, as logrotate's postrotate asks it. The handlers only note the
// request; the request loop acts on it between datagrams.
#ifndef UDP_ECHO_SIGNAL_REQUESTS_H
#define UDP_ECHO_SIGNAL_REQUESTS_H

// Catches the stop signals, but those that the server was started with
// ignored (nohup's SIGHUP), which stay ignored. A signal that cannot be
// caught keeps its default: it still stops the server, only at once.
// SIGUSR1 is caught where the server has a log file to reopen, and ignored
// otherwise, so that a stray one cannot end the service.
void catch_request_signals(bool log_file_to_reopen);

// SIGUSR1 ignored, until catch_request_signals says what it asks.
void ignore_reopen_signal();

// A descriptor that becomes readable once a request has come, for the
// request loop's wait: a signal that comes just before the wait then still
// ends it. Without one (-1) a stop could wait for the next datagram, so the
// stop signals are given back their default, which never waits.
int open_request_notice();

// The signal that asked for the stop, or 0 while none has.
int stop_signal();

// A worker whose wait failed ends the service: every other worker's loop
// ends too, after the datagram in hand.
void end_service();
bool service_ended();

// Whether a reopen has been asked since the last call; the request notice
// is made unready again.
bool take_reopen_request();

// Ends the process as `signal` does by default. Where the process cannot be
// ended that way (the first process of a PID namespace ignores every signal
// it has no handler for) it comes back, with the status a shell gives a
// process ended by that signal.
int end_by_signal(int signal);

#endif
