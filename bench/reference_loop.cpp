// The reference loops the server is measured against. Each one echoes at most
// 1024 bytes of every datagram, as the server does, and does no more than
// its options ask; none of them formats anything per datagram. It writes one
// line with the port it bound (in the words bench/run looks for), then
// nothing but what --log-bytes asks for.
//
//   udp-echo-reference [--shape wait-first|receive-first]
//                      [--server-socket-work] [--log-bytes] [--sockets N] <port>
//
// --shape wait-first (the default): select with no time limit before every
//     receive, then recvfrom and sendto: the bare form of a loop that waits
//     once per datagram.
// --shape receive-first: receive without waiting; only when nothing is
//     there, wait (poll with no time limit) and receive again. In a burst a
//     datagram then costs no wait at all.
// --server-socket-work: the server's own socket work instead of the bare
//     calls: the socket asks for IP_PKTINFO and has the server's send buffer,
//     each datagram is received with recvmsg and its control message, and
//     the reply leaves with sendmsg and MSG_DONTWAIT from the destination the
//     request was sent to (its in_pktinfo, with the interface cleared).
// --log-bytes: for each datagram, as many bytes as the server's two log
//     lines for it ("Received from ..." and "Response sent with ..."), copied
//     from a ready-made block into a buffer of the log's size. The buffer is
//     written to standard output when the next block does not fit and before
//     every wait, as the server's log is. Needs --shape receive-first, the
//     only shape that knows when it is about to wait.
// --sockets N (1 to 256, 1 the default): N sockets on the port, each with
//     SO_REUSEPORT when there are more than one, as udp-echo's --workers
//     opens them, and each served by the loop on a thread of its own (the
//     first on the main thread). With --log-bytes each thread has a buffer
//     of its own and all write to the one standard output, one write at a
//     time under one lock, as udp-echo's workers write their shared log.
//
// <port> 0 lets the system choose. With all three of receive-first,
// --server-socket-work and --log-bytes, this is the limit of the server's
// design: everything it makes the system do, with none of its own work.
#include "udp_echo_config.h"
#include "log_writer.h"
#include "report_format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int decimal_base = 10;
constexpr int no_time_limit = -1;
// The server's send buffer (src/listener.cpp).
constexpr int server_send_buffer_size = 4 * 1024 * 1024;
constexpr unsigned long sockets_max = 256; // udp-echo's bound on --workers

enum class Shape { wait_first, receive_first };

struct Options {
    Shape shape = Shape::wait_first;
    bool server_socket_work = false;
    bool log_bytes = false;
    unsigned sockets = 1;
    std::uint16_t port = 0;
};

bool parse_options(int argc, char *argv[], Options *options)
{
    int index = 1;
    for (; index < argc - 1; ++index) {
        const char *option = argv[index];
        if (std::strcmp(option, "--shape") == 0 && index + 1 < argc - 1) {
            const char *shape = argv[++index];
            if (std::strcmp(shape, "wait-first") == 0) {
                options->shape = Shape::wait_first;
            } else if (std::strcmp(shape, "receive-first") == 0) {
                options->shape = Shape::receive_first;
            } else {
                return false;
            }
        } else if (std::strcmp(option, "--server-socket-work") == 0) {
            options->server_socket_work = true;
        } else if (std::strcmp(option, "--log-bytes") == 0) {
            options->log_bytes = true;
        } else if (std::strcmp(option, "--sockets") == 0 && index + 1 < argc - 1) {
            const char *count = argv[++index];
            char *end = nullptr;
            const unsigned long sockets = std::strtoul(count, &end, decimal_base);
            if (*count < '0' || *count > '9' || *end != '\0' || sockets == 0 || sockets > sockets_max) {
                return false;
            }
            options->sockets = static_cast<unsigned>(sockets);
        } else {
            return false;
        }
    }
    if (index != argc - 1 || (options->log_bytes && options->shape != Shape::receive_first)) {
        return false;
    }
    char *end = nullptr;
    const unsigned long port = std::strtoul(argv[index], &end, decimal_base);
    if (*argv[index] == '\0' || *end != '\0' || port > UINT16_MAX) {
        return false;
    }
    options->port = static_cast<std::uint16_t>(port);
    return true;
}

bool set_option(int descriptor, int level, int option, int value)
{
    return setsockopt(descriptor, level, option, &value, sizeof value) == 0;
}

// What the server asks of its socket (src/listener.cpp): each datagram's
// destination, and a large send buffer.
bool set_server_socket_options(int descriptor)
{
#ifdef HAVE_IP_PKTINFO
    if (!set_option(descriptor, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
#endif
    return set_option(descriptor, SOL_SOCKET, SO_SNDBUF, server_send_buffer_size);
}

// One socket on `port` (0: the system's choice), the port it has in *bound.
int open_socket(const Options &options, std::uint16_t port, std::uint16_t *bound)
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1) {
        std::perror("socket");
        return -1;
    }
    if (options.server_socket_work && !set_server_socket_options(descriptor)) {
        std::perror("setsockopt");
        return -1;
    }
    if (options.sockets > 1 && !set_option(descriptor, SOL_SOCKET, SO_REUSEPORT, 1)) {
        std::perror("setsockopt SO_REUSEPORT");
        return -1;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    socklen_t length = sizeof local;
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(descriptor, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        std::perror("bind");
        return -1;
    }
    *bound = ntohs(local.sin_port);
    return descriptor;
}

#ifdef HAVE_IP_PKTINFO
constexpr std::size_t control_size = CMSG_SPACE(sizeof(in_pktinfo));
#else
constexpr std::size_t control_size = sizeof(cmsghdr);
#endif

// One datagram and what is needed to receive and answer it.
struct Datagram {
    unsigned char payload[request_buffer_size];
    sockaddr_in peer;
    alignas(cmsghdr) unsigned char control[control_size];
    msghdr message;
    iovec data;
};

// The bare calls: recvfrom and sendto, nothing asked of the socket.
struct BareSocket {
    static ssize_t receive(int descriptor, Datagram *datagram, int flags)
    {
        socklen_t peer_length = sizeof datagram->peer;
        return recvfrom(descriptor, datagram->payload, sizeof datagram->payload, flags,
                        reinterpret_cast<sockaddr *>(&datagram->peer), &peer_length);
    }

    static ssize_t reply(int descriptor, Datagram *datagram, std::size_t length)
    {
        return sendto(descriptor, datagram->payload, length, 0, reinterpret_cast<const sockaddr *>(&datagram->peer),
                      sizeof datagram->peer);
    }
};

// The server's socket work, call for call.
struct ServerSocket {
    static ssize_t receive(int descriptor, Datagram *datagram, int flags)
    {
        datagram->data = {datagram->payload, sizeof datagram->payload};
        std::memset(&datagram->message, 0, sizeof datagram->message);
        datagram->message.msg_name = &datagram->peer;
        datagram->message.msg_namelen = sizeof datagram->peer;
        datagram->message.msg_iov = &datagram->data;
        datagram->message.msg_iovlen = 1;
        datagram->message.msg_control = datagram->control;
        datagram->message.msg_controllen = sizeof datagram->control;
        return recvmsg(descriptor, &datagram->message, flags);
    }

    static ssize_t reply(int descriptor, Datagram *datagram, std::size_t length)
    {
#ifdef HAVE_IP_PKTINFO
        msghdr *message = &datagram->message;
        for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr;
             control = CMSG_NXTHDR(message, control)) {
            if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
                in_pktinfo destination;
                std::memcpy(&destination, CMSG_DATA(control), sizeof destination);
                destination.ipi_ifindex = 0;
                std::memcpy(CMSG_DATA(control), &destination, sizeof destination);
            }
        }
#endif
        datagram->data.iov_len = length;
        return sendmsg(descriptor, &datagram->message, MSG_DONTWAIT);
    }
};

std::size_t decimal_width(std::size_t value)
{
    std::size_t width = 1;
    for (; value >= static_cast<std::size_t>(decimal_base); value /= decimal_base) {
        ++width;
    }
    return width;
}

// The length of the server's two lines for a datagram of `length` bytes from
// `peer` whose reply was sent, counted from the server's own texts.
std::size_t log_lines_length(const sockaddr_in &peer, std::size_t length)
{
    unsigned char octets[4];
    std::memcpy(octets, &peer.sin_addr.s_addr, sizeof octets);
    std::size_t address_width = sizeof octets - 1; // the dots
    for (const unsigned char octet : octets) {
        address_width += decimal_width(octet);
    }
    const std::size_t length_width = decimal_width(length);
    return text_length(received_from_text) + address_width + text_length(":") + decimal_width(ntohs(peer.sin_port)) +
           text_length(request_text) + length_width + text_length(content_text) + length * listed_byte_width +
           text_length("\n") + text_length(sent_with_text) + length_width + text_length(sent_bytes_text);
}

// The log's writes, one at a time, whichever thread makes them.
std::mutex log_lock;

// Log bytes, written to standard output in the server's block size.
class LogBytes {
  public:
    LogBytes()
    {
        // The block is the longest report the server can write, so that any
        // datagram's lines are a prefix of it.
        const unsigned char payload[request_buffer_size]{};
        SocketAddress widest{};
        widest.ipv4.sin_family = AF_INET;
        widest.ipv4.sin_addr.s_addr = INADDR_BROADCAST;
        widest.ipv4.sin_port = UINT16_MAX;
        char *end = put_request_report(block_, widest, payload, sizeof payload);
        put_sent_line(end, sizeof payload);
    }

    void append(const sockaddr_in &peer, std::size_t length)
    {
        const std::size_t size = log_lines_length(peer, length);
        if (sizeof buffer_ - held_ < size) {
            flush();
        }
        std::memcpy(buffer_ + held_, block_, size);
        held_ += size;
    }

    void flush()
    {
        if (held_ == 0) {
            return;
        }
        const std::lock_guard<std::mutex> hold(log_lock);
        std::size_t written = 0;
        while (written < held_) {
            const ssize_t count = write(STDOUT_FILENO, buffer_ + written, held_ - written);
            if (count == -1 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break; // dropped, as the server drops what cannot be written
            }
            written += static_cast<std::size_t>(count);
        }
        held_ = 0;
    }

  private:
    char buffer_[log_buffer_size];
    std::size_t held_ = 0;
    char block_[request_report_size + sent_line_size];
};

// The log of a loop that writes none.
struct NoLog {
    void append(const sockaddr_in & /*peer*/, std::size_t /*length*/) {}
    void flush() {}
};

template <typename Socket> [[noreturn]] void serve_wait_first(int descriptor)
{
    Datagram datagram;
    fd_set read_set;
    for (;;) {
        FD_ZERO(&read_set);
        FD_SET(descriptor, &read_set);
        if (select(descriptor + 1, &read_set, nullptr, nullptr, nullptr) == -1) {
            std::perror("select");
            std::exit(EXIT_FAILURE);
        }
        const ssize_t received = Socket::receive(descriptor, &datagram, 0);
        if (received == -1) {
            continue;
        }
        Socket::reply(descriptor, &datagram, static_cast<std::size_t>(received));
    }
}

template <typename Socket, typename Log> [[noreturn]] void serve_receive_first(int descriptor)
{
    Datagram datagram;
    // The size of the server's log buffer, which is one per thread too.
    thread_local Log log;
    pollfd watch{descriptor, POLLIN, 0};
    for (;;) {
        const ssize_t received = Socket::receive(descriptor, &datagram, MSG_DONTWAIT);
        if (received == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                log.flush();
                if (poll(&watch, 1, no_time_limit) == -1 && errno != EINTR) {
                    std::perror("poll");
                    std::exit(EXIT_FAILURE);
                }
            }
            continue;
        }
        const auto length = static_cast<std::size_t>(received);
        log.append(datagram.peer, length);
        Socket::reply(descriptor, &datagram, length);
    }
}

template <typename Socket> [[noreturn]] void serve(int descriptor, const Options &options)
{
    if (options.shape == Shape::wait_first) {
        serve_wait_first<Socket>(descriptor);
    }
    if (options.log_bytes) {
        serve_receive_first<Socket, LogBytes>(descriptor);
    }
    serve_receive_first<Socket, NoLog>(descriptor);
}

[[noreturn]] void serve_socket(int descriptor, const Options &options)
{
    if (options.server_socket_work) {
        serve<ServerSocket>(descriptor, options);
    }
    serve<BareSocket>(descriptor, options);
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s [--shape wait-first|receive-first] [--server-socket-work] [--log-bytes] "
                     "[--sockets 1..%lu] <port>\n"
                     "(--log-bytes needs --shape receive-first)\n",
                     argc > 0 ? argv[0] : "udp-echo-reference", sockets_max);
        return EXIT_FAILURE;
    }
    // The first socket takes the port asked for, the others the one it got.
    std::vector<int> descriptors;
    std::uint16_t port = options.port;
    for (unsigned made = 0; made < options.sockets; ++made) {
        const int descriptor = open_socket(options, port, &port);
        if (descriptor == -1) {
            return EXIT_FAILURE;
        }
        descriptors.push_back(descriptor);
    }
    // Every socket is bound before the port is told, so that no datagram
    // finds fewer sockets than the run measures.
    std::printf("Bare loop on port %hu\n", port);
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (unsigned socket = 1; socket < options.sockets; ++socket) {
        threads.emplace_back([descriptor = descriptors[socket], &options] { serve_socket(descriptor, options); });
    }
    serve_socket(descriptors[0], options);
}
