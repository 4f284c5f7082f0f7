// The request loop: one wait, one receive and one send per datagram, each
// reported on standard output. A failed receive or send is reported and the
// loop goes on; a failed wait ends it.
#include "echo_server.h"
#include "report.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Services that answer anything: echoing to one of them, or to ourselves,
// would start an exchange that never ends.
constexpr std::array<std::uint16_t, 5> reply_loop_ports = {7, 13, 17, 19, 37};

// First asks without waiting whether a datagram is there. Only when none is
// does the loop block, and then standard output is flushed before it, so the
// log is complete whenever the server is idle while a burst still costs one
// wait per datagram and leaves output in large blocks.
int wait_for_request(int descriptor, fd_set *read_set)
{
    timeval no_wait{};
    FD_ZERO(read_set);
    FD_SET(descriptor, read_set);
    const int ready = select(descriptor + 1, read_set, nullptr, nullptr, &no_wait);
    if (ready != 0) {
        return ready;
    }
    static_cast<void>(std::fflush(stdout)); // see write_log
    FD_ZERO(read_set);
    FD_SET(descriptor, read_set);
    return select(descriptor + 1, read_set, nullptr, nullptr, nullptr);
}

// Writes what has been formatted so far to standard output, which buffers it.
// A log that cannot be written (a full disk, a closed standard output) is not
// a reason to stop echoing, so its errors are ignored.
void write_log(const char *text, const char *end)
{
    static_cast<void>(std::fwrite(text, 1, static_cast<std::size_t>(end - text), stdout));
}

bool could_start_reply_loop(std::uint16_t peer_port, std::uint16_t bound_port)
{
    return peer_port == bound_port ||
           std::find(reply_loop_ports.begin(), reply_loop_ports.end(), peer_port) != reply_loop_ports.end();
}

} // namespace

void serve_requests(int descriptor, std::uint16_t bound_port)
{
    unsigned char request[request_buffer_size];
    char report[report_line_size];
    char result[result_line_size];
    sockaddr_in peer;
    socklen_t peer_length = 0;
    fd_set read_set;

    for (;;) {
        if (wait_for_request(descriptor, &read_set) == -1) {
            report_failure("Select error");
            return;
        }
        if (!FD_ISSET(descriptor, &read_set)) {
            continue;
        }

        peer_length = sizeof peer;
        const ssize_t received =
            recvfrom(descriptor, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (received == -1) {
            report_failure("Request read error");
            continue;
        }
        const std::uint16_t peer_port = ntohs(peer.sin_port);
        write_log(report, put_request_report(report, peer.sin_addr, peer_port, request,
                                             static_cast<std::size_t>(received)));

        if (could_start_reply_loop(peer_port, bound_port)) {
            write_log(result, put_withheld_line(result, peer_port));
            continue;
        }
        const ssize_t sent = sendto(descriptor, request, static_cast<std::size_t>(received), 0,
                                    reinterpret_cast<const sockaddr *>(&peer), peer_length);
        if (sent == -1) {
            report_failure("Can't send response");
            continue;
        }
        write_log(result, put_sent_line(result, static_cast<std::size_t>(sent)));
    }
}
