// The text of the log's lines, formatted into fixed buffers without printf,
// and the room that each line needs. The text is exactly what the printf
// formats "Configured to %hu port\n", "Created listen socket %d\n",
// "Listener local address is %s:%hu\n",
// "Received from %s:%hu request %zd bytes. Content:" with " %02hhx" per byte
// and a line feed, "Response sent with %zd bytes\n" and the withheld lines
// give, with IPv4 addresses as inet_ntoa writes them, and IPv6 ones as
// inet_ntop does, in brackets before a port, with "%" and the interface's
// name where the address has a scope.
//
// Only the report module writes log lines; this header is its own, and the
// fuzz target's, which checks the formatting against printf.
#ifndef UDP_ECHO_REPORT_FORMAT_H
#define UDP_ECHO_REPORT_FORMAT_H

#include "address_text.h"
#include "log_writer.h"
#include "report.h"
#include "udp_echo_config.h"

#include <netinet/in.h>

#include "decimal_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Each byte is listed as a space and two lower-case hexadecimal digits.
inline constexpr std::size_t listed_byte_width = 3;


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
inline constexpr char withheld_port_reason_text[] = " could start a reply loop\n";
inline constexpr char withheld_address_text[] = "Response withheld: sender address ";
inline constexpr char withheld_address_reason_text[] = " cannot be answered\n";
inline constexpr char version_text[] = "udp-echo " UDP_ECHO_VERSION "\n";
inline constexpr char open_log_failure_text[] = "Can't open log file ";
inline constexpr char reopen_log_failure_text[] = "Can't reopen log file ";

// The length of a text without its terminating NUL.
template <std::size_t size> constexpr std::size_t text_length(const char (&text)[size])
{
    static_cast<void>(text);
    return size - 1;
}

// The most digits of a port, and of a datagram's length.
inline constexpr std::size_t port_digits_max = decimal_digits(std::uint16_t{UINT16_MAX});
inline constexpr std::size_t length_digits_max = decimal_digits(request_buffer_size);

// The room each line needs, counted from its texts, and the proof that each
// fits the log's buffer, where it is formatted in place.
inline constexpr std::size_t configured_line_size =
    text_length(configured_text) + port_digits_max + text_length(configured_port_text);
inline constexpr std::size_t created_line_size = text_length(created_text) + decimal_digits_max + text_length("\n");
inline constexpr std::size_t local_address_line_size =
    text_length(local_address_text) + endpoint_text_max + text_length("\n");
inline constexpr std::size_t request_report_size = text_length(received_from_text) + endpoint_text_max +
                                                   text_length(request_text) +
                                                   length_digits_max + text_length(content_text) +
                                                   request_buffer_size * listed_byte_width + text_length("\n");
inline constexpr std::size_t sent_line_size =
    text_length(sent_with_text) + decimal_digits_max + text_length(sent_bytes_text);
inline constexpr std::size_t withheld_port_line_size =
    text_length(withheld_port_text) + port_digits_max + text_length(withheld_port_reason_text);
inline constexpr std::size_t withheld_address_line_size =
    text_length(withheld_address_text) + host_text_max + text_length(withheld_address_reason_text);


static_assert(std::max({configured_line_size, created_line_size, local_address_line_size, request_report_size,
                        sent_line_size, withheld_port_line_size, withheld_address_line_size}) <= log_buffer_size);

// Each of these writes its line at `out`, which has room for the line's
// size above, and returns the end of what it wrote. Nothing is written past
// that end.
char *put_configured_line(char *out, std::uint16_t port);
char *put_created_line(char *out, int descriptor);
char *put_local_address_line(char *out, const SocketAddress &address);
// At most request_buffer_size bytes of payload.
char *put_request_report(char *out, const SocketAddress &sender, const unsigned char *payload, std::size_t length);
// An IPv4 socket's sender, as it is.
char *put_request_report(char *out, const sockaddr_in &sender, const unsigned char *payload, std::size_t length);
// The listing alone, " xx" per byte and a line feed, as the loop for
// processors without byte shuffles writes it; put_request_report takes the
// shuffles where the processor has them. At most request_buffer_size bytes.
char *put_scalar_listing(char *out, const unsigned char *payload, std::size_t length);
char *put_sent_line(char *out, std::size_t sent);
char *put_withheld_port_line(char *out, std::uint16_t sender_port);
char *put_withheld_address_line(char *out, const SocketAddress &sender);
char *put_withheld_address_line(char *out, const sockaddr_in &sender);

#endif
