// A stop asked from outside: SIGTERM (systemctl stop, podman stop, a pod's
// deletion), SIGINT (Ctrl-C) and SIGHUP (a closed terminal). The handler
// only notes the signal; the request loop ends after the datagram in hand,
// the entry writes the log out and then ends the process as the signal
// would have, so that a parent sees the same status.
#ifndef UDP_ECHO_STOP_REQUEST_H
#define UDP_ECHO_STOP_REQUEST_H

// Catches the stop signals, but those that the server was started with
// ignored (nohup's SIGHUP), which stay ignored. A signal that cannot be
// caught keeps its default: it still stops the server, only at once.
void catch_stop_signals();

// A descriptor that becomes readable once a stop is asked, for the request
// loop's wait: a signal that comes just before the wait then still ends it.
// Without one (-1) that signal could wait for the next datagram, so the
// stop signals are given back their default, which never waits.
int open_stop_notice();

// The signal that asked for the stop, or 0 while none has.
int stop_signal();

// Ends the process as `signal` does by default. Where the process cannot be
// ended that way (the first process of a PID namespace ignores every signal
// it has no handler for) it comes back, with the status a shell gives a
// process ended by that signal.
int end_by_signal(int signal);

#endif
