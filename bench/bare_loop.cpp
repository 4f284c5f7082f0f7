// The reference loop the server is measured against: the same blocking wait,
// receive of at most 1024 bytes and send as the server's request loop, with
// no output at all. It writes one line with the port it bound, then nothing.
//
//   udp-echo-bare <port>     (0: the system chooses)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t request_buffer_size = 1024;
constexpr int decimal_base = 10;

int open_socket(unsigned short port)
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor == -1) {
        std::perror("socket");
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
    std::printf("Bare loop on port %hu\n", ntohs(local.sin_port));
    std::fflush(stdout);
    return descriptor;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return EXIT_FAILURE;
    }
    const int descriptor = open_socket(static_cast<unsigned short>(std::strtoul(argv[1], nullptr, decimal_base)));
    if (descriptor == -1) {
        return EXIT_FAILURE;
    }
    unsigned char request[request_buffer_size];
    sockaddr_in peer;
    fd_set read_set;
    for (;;) {
        FD_ZERO(&read_set);
        FD_SET(descriptor, &read_set);
        if (select(descriptor + 1, &read_set, nullptr, nullptr, nullptr) == -1) {
            std::perror("select");
            return EXIT_FAILURE;
        }
        socklen_t peer_length = sizeof peer;
        const ssize_t received =
            recvfrom(descriptor, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (received == -1) {
            continue;
        }
        sendto(descriptor, request, static_cast<std::size_t>(received), 0, reinterpret_cast<const sockaddr *>(&peer),
               peer_length);
    }
}
