// The request loop's log lines, formatted into fixed buffers without printf:
// the report of one datagram with every byte in hexadecimal, and the line that
// says what became of its reply. The text is exactly what the printf formats
// "Received from %s:%hu request %zd bytes. Content:", " %02hhx" per byte and
// "Response sent with %zd bytes\n" give, with the address as inet_ntoa writes
// it.
#ifndef UDP_ECHO_REPORT_H
#define UDP_ECHO_REPORT_H

#include <netinet/in.h>

#include <algorithm>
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

// The fixed parts of the lines, written once here: the formatting writes
// them and the buffer sizes below are counted from them.
inline constexpr char configured_text[] = "Configured to ";
inline constexpr char configured_port_text[] = " port\n";
inline constexpr char created_text[] = "Created listen socket ";
inline constexpr char local_address_text[] = "Listener local address is ";
inline constexpr char received_from_text[] = "Received from ";
inline constexpr char request_text[] = " request ";
inline constexpr char content_text[] = " bytes. Content:";
inline constexpr char sent_with_text[] = "Response sent with ";
inline constexpr char sent_bytes_text[] = " bytes\n";
inline constexpr char withheld_port_text[] = "Response withheld: sender port ";
inline constexpr char withheld_reason_text[] = " could start a reply loop\n";

// The length of a text without its terminating NUL.
template <std::size_t size> constexpr std::size_t text_length(const char (&text)[size])
{
    static_cast<void>(text);
    return size - 1;
}

inline constexpr std::size_t report_line_size = text_length(received_from_text) + address_text_max +
                                                text_length(":") + decimal_digits_max + text_length(request_text) +
                                                decimal_digits_max + text_length(content_text) +
                                                request_buffer_size * listed_byte_width + text_length("\n") +
                                                listing_overrun;

inline constexpr std::size_t sent_line_size =
    text_length(sent_with_text) + decimal_digits_max + text_length(sent_bytes_text);
inline constexpr std::size_t withheld_line_size =
    text_length(withheld_port_text) + decimal_digits_max + text_length(withheld_reason_text);
inline constexpr std::size_t result_line_size = std::max(sent_line_size, withheld_line_size);

inline constexpr std::size_t configured_line_size =
    text_length(configured_text) + decimal_digits_max + text_length(configured_port_text);
inline constexpr std::size_t created_line_size = text_length(created_text) + decimal_digits_max + text_length("\n");
inline constexpr std::size_t local_address_line_size = text_length(local_address_text) + address_text_max +
                                                       text_length(":") + decimal_digits_max + text_length("\n");
inline constexpr std::size_t start_line_size =
    std::max({configured_line_size, created_line_size, local_address_line_size});

// Each of these writes its text at `out` and returns the end of what it wrote.

// The start-up lines, "Configured to P port\n", "Created listen socket D\n"
// and "Listener local address is A:P\n"; `out` has room for
// start_line_size.
char *put_configured_line(char *out, std::uint16_t port);
char *put_created_line(char *out, int descriptor);
char *put_local_address_line(char *out, in_addr address, std::uint16_t port);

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
