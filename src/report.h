// The program's report: every line of its log, and its failure reports. Each
// function takes what its line shows and writes the line whole; the entry,
// the listener and the request loop write nothing themselves.
#ifndef UDP_ECHO_REPORT_H
#define UDP_ECHO_REPORT_H

#include "command_line.h"
#include "socket_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The most of one datagram that is received, listed and echoed.
inline constexpr std::size_t request_buffer_size = 1024;

// Before the first line: sets the log up for what standard output is, and
// for the workers that share it.
void open_report(bool shared_by_workers);

// The log in a file of the server's own, given by --log, before
// open_report; its reopen, after a rotation. Each failure is reported on
// standard error, with the file's name and the system's text: at the start
// as "Can't open log file PATH: ", later as "Can't reopen log file PATH: ",
// after which the log goes on where it was.
bool report_to_file(const char *path);
void reopen_report_file();

// The line of each refusal of the command line, exactly as it has always
// been written: "Usage: PROGRAM <port>", the usage line with every option
// "Usage: PROGRAM [--log FILE] [--workers N] <port> [address]" and "Invalid
// target port: ARGUMENT" in the log; "Missing log file after --log",
// "Missing worker count after --workers", "Option OPTION given twice",
// "Invalid worker count: ARGUMENT" and "Invalid listen address: ARGUMENT" on
// standard error; each argument as it was given, whatever its length.
void report_refusal(Refusal refusal, const char *argument, const char *program);
// "udp-echo VERSION", in the log.
void report_version();

// The start-up lines, in the order they are written.
void report_configured_port(std::uint16_t port);
void report_created_socket(int descriptor);
void report_local_address(const SocketAddress &address);

// One datagram: its sender, its length and each of its bytes (at most
// request_buffer_size).
void report_request(const SocketAddress &sender, const unsigned char *payload, std::size_t length);
void report_request(const sockaddr_in &sender, const unsigned char *payload, std::size_t length);

// What became of its reply: sent with this many bytes, or withheld for the
// sender's port or address. With workers, the request loop marks the end of
// each datagram's lines in the log.
void report_sent(std::size_t sent);
void report_withheld_port(std::uint16_t sender_port);
void report_withheld_address(const SocketAddress &sender);
void report_withheld_address(const sockaddr_in &sender);

// The server ends: the log is written out, and a gap that it still owes its
// reader is told of, in the log where it takes the line, on standard error
// where it does not.
void report_end();

// A start with workers found the port claimed by another start of the
// same user's, which need not hold the port itself yet: "Port PORT is
// claimed by process PID", on standard error, or "by another process"
// where the holder is out of sight (in another PID namespace).
void report_claimed_port(std::uint16_t port, pid_t holder);

// perror with the system's text for the current error, in order with the log
// where the two streams meet.
void report_failure(const char *message);

#endif
