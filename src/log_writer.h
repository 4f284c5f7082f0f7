// The log on standard output. It holds finished lines until the system has
// taken them, so that what is written is never lost to a write that merely
// had to wait, and every write it makes ends at a line end, so that servers
// appending to one file keep each other's lines whole.
#ifndef UDP_ECHO_LOG_WRITER_H
#define UDP_ECHO_LOG_WRITER_H

#include <cstddef>

// Under a flood the log is most of the work: every 1024-byte datagram adds
// 3,161 characters to it. A buffer this size writes it out in few large
// writes.
inline constexpr std::size_t log_buffer_size = 64 * std::size_t{1024};

// The room for the line that marks a gap in the log, "Log lines dropped: N",
// and for the line feed that may have to end a cut line before it.
inline constexpr std::size_t dropped_line_room = 64;
inline constexpr std::size_t dropped_notice_size = 1 + dropped_line_room;

// Looks at what standard output is: a terminal gets each line as soon as it
// is complete, a datagram socket one line per datagram, and anything else
// the large buffer. Called once, before the first line. Where workers share
// the log, from then on each write holds whole datagrams (lines up to a
// log_unit_end), never a datagram's first line alone, and a terminal or a
// collector gets a datagram's lines once they are all there.
void open_log(bool shared_by_workers);

// A log file that the server opens itself, for appending, made with mode
// 0640 where it does not exist, in place of what standard output was. It is
// opened without waiting: a FIFO without a reader is refused. False, with
// errno set, where it cannot be opened; standard output is left as it was.
// Called before open_log.
bool open_log_file(const char *path);

// Opens the log file again by its name, without waiting, writes out what is
// held to the file it was in, and goes on in the new one, as after a
// rotation by renaming. False, with errno set, where it cannot be opened at
// once: the log goes on in the file it was in.
bool reopen_log_file();
// The log file's name as it was given.
const char *log_file();

// Appends text of any length; whole lines are written as the kind of
// output asks.
void log_text(const char *text, std::size_t length);

// Room for `size` characters (at most log_buffer_size) at the end of the
// log, for a line to be formatted in place; log_commit then takes the
// characters up to `end`.
char *log_space(std::size_t size);
void log_commit(const char *end);

// The lines given since the last unit end form one whole: a datagram's, or
// one line of the start.
void log_unit_end();

// Writes everything held. A write that fails is no reason to stop echoing:
// what could not be written is dropped, and counted. The first failure of an
// outage is reported on standard error as "Log write error: " and the
// system's text; once the log takes a write again, a line
// "Log lines dropped: N" goes first, to mark the gap. A line cut part-way is
// ended before anything follows it.
void flush_log();

// The server ends: writes everything held, then the notice of a gap that
// the log still owes, or, where the log does not take even that, the same
// line on standard error.
void close_log();

// Called before a failure report is written on standard error. It writes
// out what is held, so that a reader who sees both streams reads them in the
// order things happened; only where the two are different regular files,
// which no reader merges, the log keeps its large writes.
void flush_log_before_failure_report();

#endif
