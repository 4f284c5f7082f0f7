// The request loop: one wait, one receive and one send per datagram, each
// reported on standard output. A failed receive or send is reported and the
// loop goes on; a failed wait ends it.
#include "echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t request_buffer_size = 1024;

// Each byte is listed as a space and two lower-case hex digits; the line feed
// that closes the report goes out with the listing.
constexpr std::size_t listed_byte_width = 3;

// Every byte's listing, padded to four characters so that one four-byte copy
// writes it; the copy for the next byte overwrites the padding.
constexpr std::size_t listing_entry_size = 4;
using ListingEntry = std::array<char, listing_entry_size>;
constexpr std::size_t byte_values = 256;
constexpr std::size_t listing_size = request_buffer_size * listed_byte_width + listing_entry_size;

constexpr std::array<ListingEntry, byte_values> make_listing_table()
{
    constexpr char hex_digits[] = "0123456789abcdef";
    constexpr unsigned nibble_bits = 4;
    constexpr unsigned nibble_mask = 0x0f;
    std::array<ListingEntry, byte_values> table{};
    for (std::size_t value = 0; value < byte_values; ++value) {
        table[value] = {' ', hex_digits[value >> nibble_bits], hex_digits[value & nibble_mask], ' '};
    }
    return table;
}

constexpr std::array<ListingEntry, byte_values> listing_table = make_listing_table();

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
    std::fflush(stdout);
    FD_ZERO(read_set);
    FD_SET(descriptor, read_set);
    return select(descriptor + 1, read_set, nullptr, nullptr, nullptr);
}

// Lists the payload in `listing`, closed by a line feed, and returns the
// listing's length.
std::size_t format_listing(const unsigned char *payload, std::size_t length, char *listing)
{
    char *out = listing;
    for (std::size_t i = 0; i < length; ++i) {
        std::memcpy(out, listing_table[payload[i]].data(), listing_entry_size);
        out += listed_byte_width;
    }
    *out++ = '\n';
    return static_cast<std::size_t>(out - listing);
}

void report_request(const sockaddr_in &peer, std::uint16_t peer_port, const unsigned char *payload,
                    ssize_t received)
{
    char listing[listing_size];
    std::printf("Received from %s:%hu request %zd bytes. Content:", inet_ntoa(peer.sin_addr), peer_port, received);
    const std::size_t listed = format_listing(payload, static_cast<std::size_t>(received), listing);
    std::fwrite(listing, 1, listed, stdout);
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
        report_request(peer, peer_port, request, received);

        if (could_start_reply_loop(peer_port, bound_port)) {
            std::printf("Response withheld: sender port %hu could start a reply loop\n", peer_port);
            continue;
        }
        const ssize_t sent = sendto(descriptor, request, static_cast<std::size_t>(received), 0,
                                    reinterpret_cast<const sockaddr *>(&peer), peer_length);
        if (sent == -1) {
            report_failure("Can't send response");
            continue;
        }
        std::printf("Response sent with %zd bytes\n", sent);
    }
}
