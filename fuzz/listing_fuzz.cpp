// Fuzz target for the request report. Input: four bytes of sender address,
// two of sender port, then the payload (its first 1024 bytes are listed).
// Properties: the header is exactly what inet_ntoa and printf would write,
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

constexpr std::size_t address_bytes = 4;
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

std::string printf_header(in_addr address, std::uint16_t port, std::size_t length)
{
    char header[128];
    const int written = std::snprintf(header, sizeof header, "Received from %s:%hu request %zd bytes. Content:",
                                      inet_ntoa(address), port, static_cast<ssize_t>(length));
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

std::string withheld_address_line_by_printf(in_addr address)
{
    char line[128];
    const int written =
        std::snprintf(line, sizeof line, "Response withheld: sender address %s cannot be answered\n", inet_ntoa(address));
    return std::string(line, static_cast<std::size_t>(written));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < address_bytes + port_bytes) {
        return 0;
    }
    in_addr sender{};
    std::memcpy(&sender.s_addr, data, address_bytes);
    std::uint16_t port = 0;
    std::memcpy(&port, data + address_bytes, port_bytes);
    const unsigned char *payload = data + address_bytes + port_bytes;
    const std::size_t length = std::min(size - address_bytes - port_bytes, request_buffer_size);

    const auto report = std::make_unique<char[]>(request_report_size);
    const char *end = put_request_report(report.get(), sender, port, payload, length);
    const auto written = static_cast<std::size_t>(end - report.get());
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
