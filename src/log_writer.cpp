// The log writer. Standard output may be anything a parent hands over: a
// terminal, a file shared with other writers, a pipe left non-blocking, a
// datagram socket to a collector, a disk that fills. The C library's stream
// throws its buffer away when a write fails, so the log keeps its own.
#include "log_writer.h"

#include "common_constants.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

enum class LogKind {
    block,    // written when the buffer is full and whenever the server is idle
    line,     // a terminal: every line as soon as it is complete
    datagram, // a datagram socket: one line per write, as collectors expect
};

constexpr int log_descriptor = STDOUT_FILENO;

char buffer[log_buffer_size];
std::size_t held = 0;
LogKind kind = LogKind::block;
// The last write ended part-way through a line: the next line must not be
// glued to its remains.
bool line_cut = false;

bool is_datagram_socket(int descriptor)
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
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

// Writes all of `text` unless an error other than a wait stops it; returns
// how much was written.
std::size_t write_fully(const char *text, std::size_t length)
{
    std::size_t written = 0;
    while (written < length) {
        const ssize_t count = write(log_descriptor, text + written, length - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count == -1 && errno == EINTR) {
            continue;
        } else if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until_writable()) {
                break;
            }
        } else {
            break;
        }
    }
    return written;
}

// One write of whole lines (or of everything, at a flush). After a cut line
// a line feed goes first; while even that cannot be written, the text is
// dropped rather than put after the cut.
void write_out(const char *text, std::size_t length)
{
    if (length == 0) {
        return;
    }
    if (line_cut) {
        if (write_fully("\n", 1) != 1) {
            return;
        }
        line_cut = false;
    }
    const std::size_t written = write_fully(text, length);
    if (written < length && written > 0 && text[written - 1] != '\n') {
        line_cut = true;
    }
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

void flush_log_before_failure_report() { flush_log(); }
