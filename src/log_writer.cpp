// The log writer. Standard output may be anything a parent hands over: a
// terminal, a file shared with other writers, a pipe left non-blocking, a
// datagram socket to a collector, a disk that fills. The C library's stream
// throws its buffer away when a write fails, so the log keeps its own.
#include "log_writer.h"

#include "decimal_format.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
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
// poll's time-out for a wait that lasts until the log takes a write.
constexpr int no_time_limit = -1;

constexpr char dropped_text[] = "Log lines dropped: ";
static_assert(sizeof dropped_text - 1 + decimal_digits_max + 1 <= dropped_line_room);

// The line that marks a gap, at `out`, which has dropped_line_room.
char *put_dropped_line(char *out, std::size_t dropped)
{
    out = std::copy(dropped_text, dropped_text + sizeof dropped_text - 1, out);
    out = put_decimal(out, dropped);
    *out++ = '\n';
    return out;
}
constexpr int failure_descriptor = STDERR_FILENO;

// How the log is written, settled at the start and at each reopen.
struct LogSettings {
    std::atomic<LogKind> kind{LogKind::block};
    // Several workers share the log: each write holds whole datagrams, so
    // that a datagram's lines are never parted by another worker's.
    bool whole_units = false;
    // A reader may see standard output and standard error side by side,
    // where a failure report must not overtake the log lines before it.
    std::atomic<bool> streams_may_merge{true};
    // The log file the server opened itself, if any.
    const char *file_path = nullptr;
};

LogSettings settings;

LogKind log_kind() { return settings.kind.load(std::memory_order_relaxed); }

// Each worker formats into a buffer of its own; `unit_end` is where the lines
// of its last whole datagram end there.
struct WorkerLog {
    char buffer[log_buffer_size];
    std::size_t held = 0;
    std::size_t unit_end = 0;
};

thread_local WorkerLog worker_log;

// One writer at a time: the sink, the ledger and the log's descriptor are
// shared by the workers. One worker alone needs no lock, and pays for none.
// A default mutex fails only where it is misused, which these two never do.
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

void lock_log()
{
    if (settings.whole_units) {
        static_cast<void>(pthread_mutex_lock(&log_lock));
    }
}

void unlock_log()
{
    if (settings.whole_units) {
        static_cast<void>(pthread_mutex_unlock(&log_lock));
    }
}

// A log file holds the traffic's bytes: its owner and group may read it.
constexpr mode_t log_file_mode = 0640;

// What the log owes its reader after writes that failed. Each event below
// changes it in one place.
struct Ledger {
    std::size_t dropped = 0;     // lines lost since the log last said so
    bool line_cut = false;       // the last write ended inside a line, which must be ended first
    bool skipping_line = false;  // the start of the line now being written was lost: its rest goes too
    bool outage_reported = false; // this outage is on standard error already
    // A datagram log: the lines that the last datagram sent stands for. The
    // system tells of a datagram that the collector refused only at the next
    // send, and those lines are lost then.
    std::size_t in_flight = 0;
};

Ledger ledger;

// What became of one write of the sink.
struct Written {
    std::size_t count = 0;      // bytes the system took
    bool whole = false;         // all of them
    bool refused_earlier = false; // nothing, for a datagram before was refused
    int error = 0;              // why not whole, otherwise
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

// The sink: writes all of `text`, waiting where the system asks to and
// going on where a signal cut a write short, and says what happened.
Written write_in_full(const char *text, std::size_t length)
{
    Written result;
    while (result.count < length) {
        const ssize_t count = write(log_descriptor, text + result.count, length - result.count);
        if (count > 0) {
            result.count += static_cast<std::size_t>(count);
            continue;
        }
        if (count == -1 && errno == EINTR) {
            continue;
        }
        if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable()) {
            continue;
        }
        result.refused_earlier = count == -1 && errno == ECONNREFUSED && log_kind() == LogKind::datagram;
        result.error = count == 0 ? EIO : errno; // a write that takes nothing and says nothing
        return result;
    }
    result.whole = true;
    return result;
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

// The events of the ledger.

// The first failure of an outage is reported, with the system's text; the
// rest of it costs nothing more.
void note_failure(int error)
{
    if (!ledger.outage_reported) {
        ledger.outage_reported = true;
        errno = error;
        std::perror("Log write error");
    }
}

void note_refusal_of_earlier_datagram()
{
    ledger.dropped += ledger.in_flight;
    ledger.in_flight = 0;
    note_failure(ECONNREFUSED);
}

// A write taken whole, standing for `lines` lines. An outage ends with the
// first write that the system takes without a refusal before it.
void note_taken(std::size_t lines, bool after_refusal)
{
    if (!after_refusal) {
        ledger.outage_reported = false;
    }
    ledger.in_flight = lines;
}

// Lost text: its lines are counted, and a line whose end it does not hold
// is dropped to its end, so that no piece of it follows the gap.
void note_lost(const char *text, std::size_t length)
{
    if (length == 0) {
        return;
    }
    ledger.dropped += line_ends(text, length);
    if (text[length - 1] != '\n') {
        ++ledger.dropped;
        ledger.skipping_line = true;
    }
}

// What is left of a write that failed part-way: the part written stays, a
// line cut there is ended before anything else is written, and the rest is
// lost.
void note_written_in_part(const char *text, std::size_t length, std::size_t written)
{
    if (written > 0) {
        ledger.line_cut = text[written - 1] != '\n';
    }
    note_lost(text + written, length - written);
}

// The line feed that ends a cut line, then the line that says how many were
// lost, formatted from the ledger as it is now.
std::size_t compose_notice(char *notice)
{
    char *out = notice;
    if (ledger.line_cut) {
        *out++ = '\n';
    }
    if (ledger.dropped > 0) {
        out = put_dropped_line(out, ledger.dropped);
    }
    return static_cast<std::size_t>(out - notice);
}

// One write of the notice (composed afresh for each attempt) or of `text`.
// A datagram log learns of a refusal only at the next send: the refusal
// belongs to the datagram before, whose lines are lost then, and what is
// being written is tried once more.
Written deliver(const char *text, std::size_t length, char *notice)
{
    bool after_refusal = false;
    for (;;) {
        if (notice != nullptr) {
            length = compose_notice(notice);
            text = notice;
        }
        const Written written = write_in_full(text, length);
        if (written.whole) {
            // Only a datagram log needs to know what a write stood for.
            const bool datagrams = log_kind() == LogKind::datagram;
            note_taken(!datagrams ? 0 : notice != nullptr ? ledger.dropped : line_ends(text, length), after_refusal);
            return written;
        }
        if (written.refused_earlier && !after_refusal) {
            note_refusal_of_earlier_datagram();
            after_refusal = true;
            continue;
        }
        note_failure(written.error);
        return written;
    }
}

// Before anything else after a gap, the notice. False while even that
// cannot be written.
bool write_notice()
{
    if (ledger.dropped == 0 && !ledger.line_cut) {
        return true;
    }
    char notice[dropped_notice_size];
    const Written written = deliver(nullptr, 0, notice);
    if (written.whole) {
        ledger.line_cut = false;
        ledger.dropped = 0;
        return true;
    }
    if (written.count > 0) {
        ledger.line_cut = notice[written.count - 1] != '\n';
    }
    return false;
}

bool nothing_owed()
{
    return ledger.dropped == 0 && !ledger.line_cut && !ledger.skipping_line && !ledger.outage_reported;
}

// While nothing is owed, a file, a pipe or a terminal takes the text as it
// is; the ledger is kept only once a write has failed.
bool write_through(const char *text, std::size_t length)
{
    if (!nothing_owed() || log_kind() == LogKind::datagram) {
        return false;
    }
    const Written written = write_in_full(text, length);
    if (!written.whole) {
        note_failure(written.error);
        note_written_in_part(text, length, written.count);
    }
    return true;
}

// One write of whole lines (or of everything, at a flush), after whatever a
// gap before it needs.
void write_out(const char *text, std::size_t length)
{
    if (write_through(text, length)) {
        return;
    }
    if (ledger.skipping_line) {
        const void *line_feed = std::memchr(text, '\n', length);
        if (line_feed == nullptr) {
            return;
        }
        const auto skipped = static_cast<std::size_t>(static_cast<const char *>(line_feed) + 1 - text);
        text += skipped;
        length -= skipped;
        ledger.skipping_line = false;
    }
    if (length == 0) {
        return;
    }
    if (!write_notice()) {
        note_lost(text, length);
        return;
    }
    const Written written = deliver(text, length, nullptr);
    if (!written.whole) {
        note_written_in_part(text, length, written.count);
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

enum class Extent {
    whole_lines, // up to the last line end, or with several workers the last whole datagram's
    everything,
};

// Writes the held lines as far as `extent` reaches, and keeps the rest.
void drain(Extent extent)
{
    WorkerLog &log = worker_log;
    std::size_t length = log.held;
    if (extent == Extent::whole_lines && settings.whole_units) {
        length = log.unit_end;
    } else if (extent == Extent::whole_lines) {
        while (length > 0 && log.buffer[length - 1] != '\n') {
            --length;
        }
    }
    if (length == 0) {
        return;
    }
    lock_log();
    if (log_kind() == LogKind::datagram) {
        write_lines_one_by_one(log.buffer, length);
    } else {
        write_out(log.buffer, length);
    }
    unlock_log();
    log.held -= length;
    log.unit_end = log.unit_end > length ? log.unit_end - length : 0;
    if (log.held > 0) {
        std::memmove(log.buffer, log.buffer + length, log.held);
    }
}

} // namespace

namespace {

// Looks at what the log now is.
void examine_log()
{
    settings.streams_may_merge = !in_two_files(log_descriptor, failure_descriptor);
    LogKind kind = LogKind::block;
    if (isatty(log_descriptor) == 1) {
        kind = LogKind::line;
    } else if (is_datagram_socket(log_descriptor)) {
        kind = LogKind::datagram;
    }
    settings.kind = kind;
}

// The log file opened by its name, without waiting: a FIFO without a reader
// or a device that is busy fails at once, rather than holding the server
// until someone comes. Once open, writes wait as they would for standard
// output; the log writer waits where the system asks it to.
int open_log_file_now()
{
    const int descriptor = open(settings.file_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, log_file_mode);
    if (descriptor == -1) {
        return -1;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int error = errno;
        static_cast<void>(close(descriptor)); // never used; the failure above is the one to tell
        errno = error;
        return -1;
    }
    return descriptor;
}

// `descriptor` in place of the log's; false, with errno set, where it
// cannot be. The copy is closed either way.
bool put_in_place(int descriptor)
{
    const bool placed = dup2(descriptor, log_descriptor) != -1;
    const int error = errno;
    static_cast<void>(close(descriptor)); // a copy, whose closing frees nothing the log needs
    errno = error;
    return placed;
}

// What the old file was owed stays with it: a line cut there cannot be
// ended in the new one. What was lost is told first in the new file, and a
// failure there is a new outage, reported as such.
void settle_ledger_for_new_file()
{
    ledger.line_cut = false;
    ledger.outage_reported = false;
    ledger.in_flight = 0;
}

} // namespace

bool open_log_file(const char *path)
{
    settings.file_path = path;
    const int descriptor = open_log_file_now();
    return descriptor != -1 && put_in_place(descriptor);
}

const char *log_file() { return settings.file_path; }

bool reopen_log_file()
{
    // Opened before the lock is taken, so that no other worker waits on the
    // open; the lines held so far go to the file they were written for.
    const int descriptor = open_log_file_now();
    if (descriptor == -1) {
        return false;
    }
    drain(Extent::everything);
    lock_log();
    settle_ledger_for_new_file();
    const bool placed = put_in_place(descriptor);
    const int error = errno;
    if (placed) {
        examine_log();
    }
    unlock_log();
    errno = error;
    return placed;
}

void log_unit_end()
{
    // One worker writes a terminal's or a collector's lines at each commit
    // already, and a block up to its last line end.
    if (!settings.whole_units) {
        return;
    }
    worker_log.unit_end = worker_log.held;
    if (log_kind() != LogKind::block) {
        drain(Extent::whole_lines);
    }
}

void open_log(bool shared_by_workers)
{
    settings.whole_units = shared_by_workers;
    examine_log();
}

char *log_space(std::size_t size)
{
    if (log_buffer_size - worker_log.held < size) {
        drain(Extent::whole_lines);
    }
    // Only a line longer than the buffer leaves no room here; it has to be
    // written in pieces.
    if (log_buffer_size - worker_log.held < size) {
        drain(Extent::everything);
    }
    return worker_log.buffer + worker_log.held;
}

void log_commit(const char *end)
{
    WorkerLog &log = worker_log;
    log.held = static_cast<std::size_t>(end - log.buffer);
    if (log_kind() != LogKind::block && !settings.whole_units) {
        drain(Extent::whole_lines);
    }
}

void log_text(const char *text, std::size_t length)
{
    while (length > 0) {
        const std::size_t piece = length < log_buffer_size ? length : log_buffer_size;
        char *space = log_space(piece);
        std::memcpy(space, text, piece);
        log_commit(space + piece);
        text += piece;
        length -= piece;
    }
}

void flush_log()
{
    if (worker_log.held == 0) {
        return;
    }
    drain(Extent::everything);
    worker_log.unit_end = 0;
}

void close_log()
{
    flush_log();
    lock_log();
    if (!write_notice() && ledger.dropped > 0) {
        char line[dropped_line_room];
        const char *const end = put_dropped_line(line, ledger.dropped);
        // Standard error takes it or not; there is nowhere else to tell of it.
        static_cast<void>(std::fwrite(line, 1, static_cast<std::size_t>(end - line), stderr));
    }
    unlock_log();
}

void flush_log_before_failure_report()
{
    if (settings.streams_may_merge) {
        flush_log();
    }
}
