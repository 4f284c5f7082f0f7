// The log writer. Standard output may be anything a parent hands over: a
// terminal, a file shared with other writers, a pipe left non-blocking, a
// datagram socket to a collector, a disk that fills. The C library's stream
// throws its buffer away when a write fails, so the log keeps its own.
#include "log_writer.h"

#include "common_constants.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

enum class LogKind {
    block,    // written when the buffer is full and whenever the server is idle
    line,     // a terminal: every line as soon as it is complete
    datagram, // a datagram socket: one line per write, as collectors expect
};

constexpr int log_descriptor = STDOUT_FILENO;
constexpr int failure_descriptor = STDERR_FILENO;

// The line that marks a gap in the log, once the log can be written again.
constexpr char dropped_text[] = "Log lines dropped: ";
constexpr std::size_t notice_size = 64; // a line feed, the text and a 64-bit count

char buffer[log_buffer_size];
std::size_t held = 0;
LogKind kind = LogKind::block;
// A reader may see standard output and standard error side by side, where a
// failure report must not overtake the log lines before it.
bool streams_may_merge = true;
// The last write ended part-way through a line: the next line must not be
// glued to its remains.
bool line_cut = false;
// This outage of the log has been reported; it ends with the first write
// that the system takes at once.
bool failure_reported = false;
// Lines lost since the log last said so.
std::size_t dropped = 0;
// The start of the line now being written was lost: its rest is dropped too.
bool skipping_line = false;
// A datagram log: the lines that the last datagram sent stands for. The
// system tells of a datagram that the collector refused only at the next
// send, and those lines are lost then.
std::size_t in_flight = 0;

enum class Outcome {
    taken,           // all of it
    refused_earlier, // nothing: a datagram sent before was refused
    failed,          // not all of it; errno says why
};

bool is_datagram_socket(int descriptor)
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// Only two different regular files keep the streams apart: a pipe, a socket
// or a terminal may be read together with the other stream by one reader
// (a container runtime's log, a shell's 2>&1, a terminal), and one file may
// be both.
bool in_two_files(int one, int other)
{
    struct stat first{};
    struct stat second{};
    return fstat(one, &first) == 0 && fstat(other, &second) == 0 && S_ISREG(first.st_mode) &&
           S_ISREG(second.st_mode) && (first.st_dev != second.st_dev || first.st_ino != second.st_ino);
}

// A non-blocking description is shared with whoever set it so, and is left
// as it is: the writer waits here instead.
bool wait_until_writable()
{
    pollfd watch{.fd = log_descriptor, .events = POLLOUT, .revents = 0};
    for (;;) {
        const int ready = poll(&watch, 1, no_time_limit);
        if (ready > 0) {
            return true;
        }
        if (ready == -1 && errno != EINTR) {
            return false;
        }
    }
}

// One attempt at all of `text`, waiting where the system asks to; `written`
// says how much it took.
Outcome write_once(const char *text, std::size_t length, std::size_t *written)
{
    *written = 0;
    while (*written < length) {
        const ssize_t count = write(log_descriptor, text + *written, length - *written);
        if (count > 0) {
            *written += static_cast<std::size_t>(count);
        } else if (count == -1 && errno == EINTR) {
            continue;
        } else if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until_writable()) {
                return Outcome::failed;
            }
        } else if (count == -1 && errno == ECONNREFUSED && kind == LogKind::datagram) {
            return Outcome::refused_earlier;
        } else {
            if (count == 0) {
                errno = EIO; // a write that takes nothing and says nothing
            }
            return Outcome::failed;
        }
    }
    return Outcome::taken;
}

// The first failure of an outage is reported, with the system's text; the
// rest of it costs nothing more.
void note_failure(int error)
{
    if (!failure_reported) {
        failure_reported = true;
        errno = error;
        std::perror("Log write error");
    }
}

void note_refusal_of_earlier_datagram()
{
    dropped += in_flight;
    in_flight = 0;
    note_failure(ECONNREFUSED);
}

std::size_t line_ends(const char *text, std::size_t length)
{
    std::size_t count = 0;
    const char *const end = text + length;
    while (const void *line_feed = std::memchr(text, '\n', static_cast<std::size_t>(end - text))) {
        ++count;
        text = static_cast<const char *>(line_feed) + 1;
    }
    return count;
}

// Lost text: its lines are counted, and a line whose end it does not hold
// is dropped to its end, so that no piece of it follows the gap.
void drop(const char *text, std::size_t length)
{
    if (length == 0) {
        return;
    }
    dropped += line_ends(text, length);
    if (text[length - 1] != '\n') {
        ++dropped;
        skipping_line = true;
    }
}

// What is left of a failed write: the part written stays, and a line cut
// there is ended before anything else is written.
void lose_rest(const char *text, std::size_t length, std::size_t written)
{
    if (written > 0) {
        line_cut = text[written - 1] != '\n';
    }
    drop(text + written, length - written);
}

// Before anything else after a gap: the line feed that ends a cut line and
// the line that says how many were lost. False while even that cannot be
// written.
bool write_notice()
{
    for (bool retried = false; dropped > 0 || line_cut; retried = true) {
        char notice[notice_size];
        const int length = dropped == 0 ? std::snprintf(notice, sizeof notice, "\n")
                                        : std::snprintf(notice, sizeof notice, "%s%s%zu\n", line_cut ? "\n" : "",
                                                        dropped_text, dropped);
        const auto size = static_cast<std::size_t>(length);
        std::size_t written = 0;
        const Outcome outcome = write_once(notice, size, &written);
        if (outcome == Outcome::refused_earlier && !retried) {
            note_refusal_of_earlier_datagram();
            continue;
        }
        if (outcome == Outcome::taken) {
            failure_reported = failure_reported && retried;
            line_cut = false;
            in_flight = dropped;
            dropped = 0;
            return true;
        }
        note_failure(outcome == Outcome::refused_earlier ? ECONNREFUSED : errno);
        if (written > 0) {
            line_cut = notice[written - 1] != '\n';
        }
        return false;
    }
    return true;
}

// On a datagram log a refusal belongs to an earlier datagram, so this one is
// tried once more.
void write_text(const char *text, std::size_t length)
{
    std::size_t written = 0;
    Outcome outcome = write_once(text, length, &written);
    const bool at_once = outcome == Outcome::taken;
    if (outcome == Outcome::refused_earlier) {
        note_refusal_of_earlier_datagram();
        outcome = write_once(text, length, &written);
    }
    if (outcome == Outcome::taken) {
        failure_reported = failure_reported && !at_once;
        in_flight = kind == LogKind::datagram ? line_ends(text, length) : 0;
        return;
    }
    note_failure(outcome == Outcome::refused_earlier ? ECONNREFUSED : errno);
    lose_rest(text, length, written);
}

// One write of whole lines (or of everything, at a flush), after whatever a
// gap before it needs.
void write_out(const char *text, std::size_t length)
{
    if (skipping_line) {
        const void *line_feed = std::memchr(text, '\n', length);
        if (line_feed == nullptr) {
            return;
        }
        const auto skipped = static_cast<std::size_t>(static_cast<const char *>(line_feed) + 1 - text);
        text += skipped;
        length -= skipped;
        skipping_line = false;
    }
    if (length == 0) {
        return;
    }
    if (!write_notice()) {
        drop(text, length);
        return;
    }
    write_text(text, length);
}

void write_lines_one_by_one(const char *text, std::size_t length)
{
    const char *const end = text + length;
    while (text != end) {
        const void *line_feed = std::memchr(text, '\n', static_cast<std::size_t>(end - text));
        const char *line_end = line_feed != nullptr ? static_cast<const char *>(line_feed) + 1 : end;
        write_out(text, static_cast<std::size_t>(line_end - text));
        text = line_end;
    }
}

// Writes the held lines up to the last line end, or everything when
// `whole_lines_only` is false, and keeps the rest of a line not yet
// finished.
void drain(bool whole_lines_only)
{
    std::size_t length = held;
    if (whole_lines_only) {
        while (length > 0 && buffer[length - 1] != '\n') {
            --length;
        }
    }
    if (kind == LogKind::datagram) {
        write_lines_one_by_one(buffer, length);
    } else {
        write_out(buffer, length);
    }
    held -= length;
    std::memmove(buffer, buffer + length, held);
}

} // namespace

void open_log()
{
    streams_may_merge = !in_two_files(log_descriptor, failure_descriptor);
    if (isatty(log_descriptor) == 1) {
        kind = LogKind::line;
    } else if (is_datagram_socket(log_descriptor)) {
        kind = LogKind::datagram;
    }
}

char *log_space(std::size_t size)
{
    if (sizeof buffer - held < size) {
        drain(true);
    }
    // Only a line longer than the buffer leaves no room here; it has to be
    // written in pieces.
    if (sizeof buffer - held < size) {
        drain(false);
    }
    return buffer + held;
}

void log_commit(const char *end)
{
    held = static_cast<std::size_t>(end - buffer);
    if (kind != LogKind::block) {
        drain(true);
    }
}

void log_text(const char *text, std::size_t length)
{
    while (length > 0) {
        const std::size_t piece = length < sizeof buffer ? length : sizeof buffer;
        char *space = log_space(piece);
        std::memcpy(space, text, piece);
        log_commit(space + piece);
        text += piece;
        length -= piece;
    }
}

void flush_log() { drain(false); }

void flush_log_before_failure_report()
{
    if (streams_may_merge) {
        flush_log();
    }
}
