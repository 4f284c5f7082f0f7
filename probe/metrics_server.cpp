// Each connection is read until its request's head has ended, answered with
// one response written as the socket takes it, and closed: no keep-alive,
// so that a connection's life is one request and its deadline bounds it.
// When every connection is taken, the listening socket is not polled, and
// new ones wait in its backlog for a free place. The system's send buffer
// of each connection is kept small, so that a client that does not read
// holds that much of the kernel's memory, not megabytes of it.
#include "metrics_server.h"

#include "clock.h"
#include "http_request.h"
#include "probe_limits.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char program[] = "udp-echo-probe";
constexpr int listen_backlog = 16;
constexpr int connection_send_buffer = 64 * 1024;
// The status line and the headers, written before the body.
constexpr std::size_t header_room = 256;

// A place goes from free to reading when accept_connection fills it, to writing once the request
// is judged, and back to free in close_connection. A client that leaves early, an error or the
// deadline takes it back to free from either of the other two.
enum class Phase { free, reading, writing };

// One client's place, with both its buffers inside it, so that serving allocates nothing. The
// response buffer takes over 6 MiB, so these belong in static storage and not on a stack.
struct Connection {
    int fd = -1;
    Phase phase = Phase::free;
    // Set once, on accepting, and not moved by progress: a client that sends one byte at a time
    // gains no time by it.
    std::int64_t deadline_ns = 0;
    std::size_t request_size = 0;
    std::size_t response_start = 0; // where the response begins in the buffer
    // One past the response's last byte. write_response moves response_start towards it, and the
    // two being equal means that all is sent.
    std::size_t response_end = 0;
    char request[request_size_max];
    char response[header_room + body_size_max];
};

// The listening socket, the connections and the poll set are the file's only state and have no
// lock, so two threads must not be in these functions at once.
int listen_fd = -1;
Connection connections[connections_max];
// The listening socket, the wake-up and each connection.
pollfd polls[connections_max + 2];

// Reads errno, so it has to come straight after the call that failed, before another call can
// change it.
void report(const char *what) { static_cast<void>(std::fprintf(stderr, "%s: metrics: %s: %s\n", program, what, std::strerror(errno))); }

// Gives the place back. The sizes and buffers keep their old contents: accept_connection resets
// request_size, and put_head sets both ends of the response before they are read again.
void close_connection(Connection *connection)
{
    if (close(connection->fd) != 0) {
        report("close");
    }
    connection->fd = -1;
    connection->phase = Phase::free;
}

Connection *free_connection()
{
    for (Connection &connection : connections) {
        if (connection.phase == Phase::free) {
            return &connection;
        }
    }
    return nullptr;
}

struct Status {
    const char *line;
    const char *extra_headers;
    const char *body;
};

// The verdicts are all named, without a default, so that a compiler can point out a new one that
// has no answer here. Of the three that share the 400, only bad_request arrives: prepare_response
// answers metrics itself, and read_request returns on incomplete.
Status status_of(RequestVerdict verdict)
{
    switch (verdict) {
    case RequestVerdict::not_found:
        return {"404 Not Found", "", "Not found: the metrics are at /metrics\n"};
    case RequestVerdict::method_not_allowed:
        return {"405 Method Not Allowed", "Allow: GET\r\n", "Method not allowed: GET /metrics only\n"};
    case RequestVerdict::too_large:
        return {"431 Request Header Fields Too Large", "", "Request too large\n"};
    case RequestVerdict::metrics:
    case RequestVerdict::incomplete:
    case RequestVerdict::bad_request:
        break;
    }
    return {"400 Bad Request", "", "Bad request\n"};
}

// The status line and headers placed just before the body, which starts at
// header_room.
void put_head(Connection *connection, const char *status_line, const char *content_type, const char *extra_headers,
              std::size_t body_size)
{
    char head[header_room];
    const int length = std::snprintf(head, sizeof head,
                                     "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n",
                                     status_line, content_type, body_size, extra_headers);
    // snprintf returns the length it wanted, or a negative number on failure. The clamp keeps the
    // copy within what head holds, 255 characters at most, and so keeps response_start from going
    // below 0.
    const auto size = static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof head - 1)));
    // The head is placed to end where the body begins, so that one run of bytes holds both. For
    // the 404, a head of 106 bytes and a body of 39 give a start of 256 - 106 = 150 and an end of
    // 256 + 39 = 295.
    connection->response_start = header_room - size;
    std::memcpy(connection->response + connection->response_start, head, size);
    connection->response_end = header_room + body_size;
}

// The body is written first, straight into its final place, as its size has to be known for
// Content-Length. This also spares a copy of what may be megabytes.
void prepare_response(Connection *connection, RequestVerdict verdict, MetricsRenderer render, void *context)
{
    if (verdict == RequestVerdict::metrics) {
        // Runs within the poll loop, so the other connections wait while the metrics are rendered.
        // It happens once for a request: the parts sent later all come from this one rendering.
        const std::size_t body = render(connection->response + header_room, body_size_max, context);
        if (body != 0) {
            put_head(connection, "200 OK", "text/plain; version=0.0.4; charset=utf-8", "", body);
            return;
        }
        // A size of 0 may leave part of an exposition in the buffer. This text overwrites its
        // beginning, and Content-Length keeps the rest from being sent.
        const char failed[] = "The metrics did not fit the answer's room\n";
        std::memcpy(connection->response + header_room, failed, sizeof failed - 1);
        put_head(connection, "500 Internal Server Error", "text/plain; charset=utf-8", "", sizeof failed - 1);
        return;
    }
    const Status status = status_of(verdict);
    const std::size_t body = std::strlen(status.body);
    std::memcpy(connection->response + header_room, status.body, body);
    put_head(connection, status.line, "text/plain; charset=utf-8", status.extra_headers, body);
}

// Takes one connection a turn. Others still in the backlog keep the listening socket readable, so
// the next ppoll returns at once for them.
void accept_connection()
{
    Connection *connection = free_connection();
    if (connection == nullptr) {
        return;
    }
    // Linux does not pass the listening socket's non-blocking flag on to the accepted one, so it
    // is asked for here.
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        // These errors are ordinary: the client can be gone between the poll and the accept, or a
        // signal can interrupt. The loop simply polls again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
            report("accept");
        }
        return;
    }
    connection->fd = fd;
    connection->phase = Phase::reading;
    connection->deadline_ns = monotonic_ns() + connection_time_max_ns;
    connection->request_size = 0;
    // Set before anything is sent, so that the limit holds for the whole response. A connection
    // that cannot be limited is dropped without an answer.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &connection_send_buffer, sizeof connection_send_buffer) != 0) {
        report("setting a connection's send buffer");
        close_connection(connection);
    }
}

void read_request(Connection *connection, MetricsRenderer render, void *context)
{
    // Never 0 here: with request_size_max bytes read, judge_request no longer says incomplete, so
    // the connection has left the reading phase. A recv into no room would return 0 and be taken
    // for the client's leaving.
    const std::size_t room = request_size_max - connection->request_size;
    const ssize_t got = recv(connection->fd, connection->request + connection->request_size, room, MSG_DONTWAIT);
    if (got == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_connection(connection);
        }
        return;
    }
    if (got == 0) {
        close_connection(connection); // gone before its request ended
        return;
    }
    connection->request_size += static_cast<std::size_t>(got);
    // Judges all the bytes so far from the start, as the head's end may be split between two
    // reads: "\r\n\r" in one and "\n" in the next.
    const RequestVerdict verdict = judge_request(connection->request, connection->request_size);
    if (verdict == RequestVerdict::incomplete) {
        return;
    }
    prepare_response(connection, verdict, render, context);
    // Nothing is sent yet. The next turn polls this connection for POLLOUT, and write_response
    // takes it from there.
    connection->phase = Phase::writing;
}

void write_response(Connection *connection)
{
    const std::size_t left = connection->response_end - connection->response_start;
    // Sends what the socket takes now and leaves the rest to later turns. Without MSG_NOSIGNAL, a
    // client that has closed its end would raise SIGPIPE, which by default ends the process.
    const ssize_t sent = send(connection->fd, connection->response + connection->response_start, left,
                              MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_connection(connection);
        }
        return;
    }
    connection->response_start += static_cast<std::size_t>(sent);
    if (connection->response_start == connection->response_end) {
        // The answer is whole: the client reads it to its end and sees the
        // connection close.
        if (shutdown(connection->fd, SHUT_WR) != 0 && errno != ENOTCONN) {
            report("shutdown");
        }
        close_connection(connection);
    }
}

// Closes without an answer, in whichever phase the connection is. It runs before arrange_polls, so
// that a place it frees lets the listening socket be polled in the same turn.
void end_overdue(std::int64_t now_ns)
{
    for (Connection &connection : connections) {
        if (connection.phase != Phase::free && now_ns >= connection.deadline_ns) {
            close_connection(&connection);
        }
    }
}

// The poll set for this turn, and the earliest deadline.
std::int64_t arrange_polls(int wake_fd, std::int64_t until_ns)
{
    // poll ignores an entry whose descriptor is negative and sets its revents to 0. Unused entries
    // can so stay in the set, and connection i is always at i + 2.
    polls[0] = pollfd{free_connection() != nullptr ? listen_fd : -1, POLLIN, 0};
    polls[1] = pollfd{wake_fd, POLLIN, 0};
    std::int64_t earliest = until_ns;
    for (std::size_t i = 0; i < connections_max; ++i) {
        const Connection &connection = connections[i];
        const bool used = connection.phase != Phase::free;
        const short events = connection.phase == Phase::writing ? POLLOUT : POLLIN;
        polls[i + 2] = pollfd{used ? connection.fd : -1, events, 0};
        if (used) {
            earliest = std::min(earliest, connection.deadline_ns);
        }
    }
    return earliest;
}

} // namespace

// A failure after the socket is made leaves listen_fd open; close_metrics_server closes it.
bool open_metrics_server(const Endpoint &address, std::uint16_t *bound_port)
{
    listen_fd = socket(address.address.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listen_fd == -1) {
        report("socket");
        return false;
    }
    const int on = 1;
    // Has to come before bind: it lets a restarted probe take its port again while connections of
    // the last run are still in TIME_WAIT.
    if (setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        report("setting SO_REUSEADDR");
        return false;
    }
    if (bind(listen_fd, &address.address.any, address.length) != 0) {
        report("bind");
        return false;
    }
    if (listen(listen_fd, listen_backlog) != 0) {
        report("listen");
        return false;
    }
    SocketAddress bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system chooses the port in bind, so the number has to be asked back from the
    // socket.
    if (getsockname(listen_fd, &bound.any, &length) != 0) {
        report("getsockname");
        return false;
    }
    *bound_port = ntohs(bound.any.sa_family == AF_INET6 ? bound.ipv6.sin6_port : bound.ipv4.sin_port);
    return true;
}

// Can also follow an open that failed, or a second close: places that are free and a listen_fd of
// -1 are passed over.
void close_metrics_server()
{
    for (Connection &connection : connections) {
        if (connection.phase != Phase::free) {
            close_connection(&connection);
        }
    }
    if (listen_fd != -1 && close(listen_fd) != 0) {
        report("close");
    }
    listen_fd = -1;
}

// Returning leaves unfinished connections as they are, in their phase and with their deadline, and
// the next call goes on with them. Time spent between calls counts against those deadlines.
void serve_metrics_until(std::int64_t until_ns, int wake_fd, MetricsRenderer render, void *context)
{
    for (;;) {
        std::int64_t now_ns = monotonic_ns();
        end_overdue(now_ns);
        const std::int64_t earliest = arrange_polls(wake_fd, until_ns);
        if (now_ns >= until_ns) {
            return;
        }
        const std::int64_t wait_ns = std::max<std::int64_t>(earliest - now_ns, 0);
        // Split into whole seconds and the rest: 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
        const timespec timeout{wait_ns / nanoseconds_per_second, wait_ns % nanoseconds_per_second};
        if (ppoll(polls, connections_max + 2, &timeout, nullptr) == -1) {
            if (errno != EINTR) {
                report("ppoll");
            }
            // After a failed ppoll the revents say nothing, so the turn starts again with a new
            // time and a new poll set.
            continue;
        }
        if ((polls[1].revents & POLLIN) != 0) {
            return;
        }
        for (std::size_t i = 0; i < connections_max; ++i) {
            Connection &connection = connections[i];
            const short revents = polls[i + 2].revents;
            if (connection.phase == Phase::free || revents == 0) {
                continue;
            }
            // Any event leads to the read, errors and hang-ups too: recv then returns the error or
            // the 0 that closes the connection.
            if (connection.phase == Phase::reading) {
                read_request(&connection, render, context);
            } else if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                write_response(&connection);
            }
        }
        // Comes after the connections' turn, so a new connection is first read after a ppoll that
        // included it.
        if ((polls[0].revents & POLLIN) != 0) {
            accept_connection();
        }
    }
}
