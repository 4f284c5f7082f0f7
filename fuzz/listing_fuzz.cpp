// Fuzz target for the request report, for IPv4 and IPv6 senders. Properties:
// an IPv6 address is written exactly as inet_ntop writes it; the header is
// exactly what inet_ntoa or inet_ntop and printf would write,
// the listing parses back to exactly the payload, nothing is written beyond
// the buffer's stated size (the buffer is a heap block of exactly that size,
// so the address sanitizer sees any overrun), and the result lines match
// printf's. The listing of processors without byte shuffles is the same.
#include "report_format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t port_bytes = 2;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1; // upper case is not the listing's form either
}

// The listing " xx" per byte up to a closing line feed, decoded.
std::vector<unsigned char> parse_listing(const char *text, std::size_t length)
{
    std::vector<unsigned char> bytes;
    std::size_t i = 0;
    while (i + 3 <= length && text[i] == ' ') {
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        check(high >= 0 && low >= 0);
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
        i += 3;
    }
    check(i + 1 == length && text[i] == '\n');
    return bytes;
}

// The sender as the log writes it: IPv4 as inet_ntoa does, IPv6 as
// inet_ntop does, in brackets before a port.
std::string host_text(const SocketAddress &address, bool bracketed)
{
    if (address.any.sa_family == AF_INET) {
        return inet_ntoa(address.ipv4.sin_addr);
    }
    const in6_addr &ipv6 = address.ipv6.sin6_addr;
    char text[INET6_ADDRSTRLEN];
    check(inet_ntop(AF_INET6, &ipv6, text, sizeof text) != nullptr);
    return bracketed ? std::string("[") + text + "]" : std::string(text);
}

std::string printf_header(const SocketAddress &address, std::uint16_t port, std::size_t length)
{
    char header[160];
    const int written = std::snprintf(header, sizeof header, "Received from %s:%hu request %zd bytes. Content:",
                                      host_text(address, true).c_str(), port, static_cast<ssize_t>(length));
    return std::string(header, static_cast<std::size_t>(written));
}

std::string sent_line_by_printf(std::size_t sent)
{
    char line[128];
    const int written = std::snprintf(line, sizeof line, "Response sent with %zd bytes\n", static_cast<ssize_t>(sent));
    return std::string(line, static_cast<std::size_t>(written));
}

std::string withheld_port_line_by_printf(std::uint16_t port)
{
    char line[128];
    const int written =
        std::snprintf(line, sizeof line, "Response withheld: sender port %hu could start a reply loop\n", port);
    return std::string(line, static_cast<std::size_t>(written));
}

std::string withheld_address_line_by_printf(const SocketAddress &address)
{
    char line[160];
    const int written = std::snprintf(line, sizeof line, "Response withheld: sender address %s cannot be answered\n",
                                      host_text(address, false).c_str());
    return std::string(line, static_cast<std::size_t>(written));
}

} // namespace

// Input: one byte whose lowest bit picks the family, then the address (four
// bytes, or sixteen), two bytes of port, then the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool ipv6 = (data[0] & 1) != 0;
    const std::size_t address_size = ipv6 ? sizeof(in6_addr) : sizeof(in_addr);
    if (size < 1 + address_size + port_bytes) {
        return 0;
    }
    std::uint16_t port = 0;
    std::memcpy(&port, data + 1 + address_size, port_bytes);
    SocketAddress sender{};
    if (ipv6) {
        sender.ipv6.sin6_family = AF_INET6;
        std::memcpy(&sender.ipv6.sin6_addr, data + 1, address_size);
        sender.ipv6.sin6_port = htons(port);
        // inet_ntop is the reference for every address, mapped ones too.
        char expected[INET6_ADDRSTRLEN];
        check(inet_ntop(AF_INET6, &sender.ipv6.sin6_addr, expected, sizeof expected) != nullptr);
        const auto text = std::make_unique<char[]>(ipv6_address_text_max);
        char *text_end = put_ipv6_address(text.get(), sender.ipv6.sin6_addr);
        check(std::string(text.get(), static_cast<std::size_t>(text_end - text.get())) == expected);
    } else {
        sender.ipv4.sin_family = AF_INET;
        std::memcpy(&sender.ipv4.sin_addr.s_addr, data + 1, address_size);
        sender.ipv4.sin_port = htons(port);
    }
    const unsigned char *payload = data + 1 + address_size + port_bytes;
    const std::size_t length = std::min(size - 1 - address_size - port_bytes, request_buffer_size);

    const auto report = std::make_unique<char[]>(request_report_size);
    const char *end = put_request_report(report.get(), sender, payload, length);    const auto written = static_cast<std::size_t>(end - report.get());
    check(written <= request_report_size);

    const std::string header = printf_header(sender, port, length);
    check(written > header.size() && std::memcmp(report.get(), header.data(), header.size()) == 0);
    const std::vector<unsigned char> listed = parse_listing(report.get() + header.size(), written - header.size());
    check(listed.size() == length && std::equal(listed.begin(), listed.end(), payload));
    // The loop for processors without byte shuffles, which the request
    // report never takes where the processor has them.
    const std::size_t listing_size = length * listed_byte_width + 1;
    const auto scalar = std::make_unique<char[]>(listing_size);
    const char *scalar_end = put_scalar_listing(scalar.get(), payload, length);
    check(static_cast<std::size_t>(scalar_end - scalar.get()) == listing_size);
    check(std::memcmp(scalar.get(), report.get() + header.size(), listing_size) == 0);

    const auto sent = std::make_unique<char[]>(sent_line_size);
    check(std::string(sent.get(), put_sent_line(sent.get(), length)) == sent_line_by_printf(length));
    const auto withheld_port = std::make_unique<char[]>(withheld_port_line_size);
    check(std::string(withheld_port.get(), put_withheld_port_line(withheld_port.get(), port)) ==
          withheld_port_line_by_printf(port));
    const auto withheld_address = std::make_unique<char[]>(withheld_address_line_size);
    check(std::string(withheld_address.get(), put_withheld_address_line(withheld_address.get(), sender)) ==
          withheld_address_line_by_printf(sender));
    return 0;
}
