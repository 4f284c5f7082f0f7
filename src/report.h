// The program's report: every line of its log, and its failure reports. Each
// function takes what its line shows and writes the line whole; the entry,
// the listener and the request loop write nothing themselves.
#ifndef UDP_ECHO_REPORT_H
#define UDP_ECHO_REPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The most of one datagram that is received, listed and echoed.
inline constexpr std::size_t request_buffer_size = 1024;

// Before the first line: sets the log up for what standard output is.
void open_report();

// "Usage: PROGRAM <port>" and "Invalid target port: ARGUMENT", each
// argument as it was given, whatever its length.
void report_usage(const char *program);
void report_invalid_port(const char *argument);

// The start-up lines, in the order they are written.
void report_configured_port(std::uint16_t port);
void report_created_socket(int descriptor);
void report_local_address(in_addr address, std::uint16_t port);

// One datagram: its sender, its length and each of its bytes (at most
// request_buffer_size).
void report_request(in_addr sender, std::uint16_t sender_port, const unsigned char *payload, std::size_t length);

// What became of its reply: sent with this many bytes, or withheld for the
// sender's port or address.
void report_sent(std::size_t sent);
void report_withheld_port(std::uint16_t sender_port);
void report_withheld_address(in_addr sender);

// The server is about to wait, or to end: the log is written out, so that it
// is complete whenever nothing is happening.
void report_idle();

// perror with the system's text for the current error, in order with the log
// where the two streams meet.
void report_failure(const char *message);

#endif
