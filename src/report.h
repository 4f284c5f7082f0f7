// The request loop's log lines, formatted into fixed buffers without printf:
// the report of one datagram with every byte in hexadecimal, and the line that
// says what became of its reply. The text is exactly what the printf formats
// "Received from %s:%hu request %zd bytes. Content:", " %02hhx" per byte and
// "Response sent with %zd bytes\n" give, with the address as inet_ntoa writes
// it.
#ifndef UDP_ECHO_REPORT_H
#define UDP_ECHO_REPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The most of one datagram that is received, listed and echoed.
inline constexpr std::size_t request_buffer_size = 1024;

// Each byte is listed as a space and two lower-case hexadecimal digits.
inline constexpr std::size_t listed_byte_width = 3;

// The listing writes four characters at a time, one past the last byte's.
inline constexpr std::size_t listing_overrun = 1;

inline constexpr std::size_t decimal_digits_max = 20; // of a 64-bit size
inline constexpr std::size_t address_text_max = 15;   // 255.255.255.255

inline constexpr std::size_t report_line_size = sizeof "Received from " - 1 + address_text_max + sizeof ":" - 1 +
                                                decimal_digits_max + sizeof " request " - 1 + decimal_digits_max +
                                                sizeof " bytes. Content:" - 1 +
                                                request_buffer_size * listed_byte_width + sizeof "\n" - 1 +
                                                listing_overrun;

inline constexpr std::size_t result_line_size = sizeof "Response withheld: sender port " - 1 + decimal_digits_max +
                                                sizeof " could start a reply loop\n" - 1;

// Each of these writes its text at `out` and returns the end of what it wrote.

// "Received from A:P request N bytes. Content:", then " xx" for each byte of
// the payload (at most request_buffer_size bytes) and a line feed; `out` has
// room for report_line_size characters, of which the last listing_overrun
// may be written past the returned end.
char *put_request_report(char *out, in_addr sender, std::uint16_t sender_port, const unsigned char *payload,
                         std::size_t length);

// "Response sent with N bytes\n"; `out` has room for result_line_size.
char *put_sent_line(char *out, std::size_t sent);

// The line that takes the sent line's place when the reply is withheld;
// `out` has room for result_line_size.
char *put_withheld_line(char *out, std::uint16_t sender_port);

#endif
