// Addresses written as text into a caller's buffer, without printf and
// without allocating: IPv4 in dotted decimal, IPv6 as inet_ntop writes it,
// with "%" and the interface where the address has a scope, and an endpoint
// as "a.b.c.d:port" or "[ipv6]:port", so that the port cannot be read as
// part of an IPv6 address. Each function returns the end of what it wrote
// and writes nothing past it, nor a terminating NUL.
#ifndef UDP_ECHO_ADDRESS_TEXT_H
#define UDP_ECHO_ADDRESS_TEXT_H

#include <netinet/in.h>

#include <cstddef>

// The functions take it by reference only.
union SocketAddress;

inline constexpr std::size_t dotted_text_max = 15;      // 255.255.255.255
inline constexpr std::size_t ipv6_address_text_max = 45; // ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255
inline constexpr std::size_t interface_text_max = 15;   // an interface's name, IF_NAMESIZE less its NUL
inline constexpr std::size_t port_text_max = 5;         // 65535
// An IPv6 address, "%" and its interface.
inline constexpr std::size_t host_text_max = ipv6_address_text_max + 1 + interface_text_max;
// "[", the host, "]", ":" and the port.
inline constexpr std::size_t endpoint_text_max = 1 + host_text_max + 1 + 1 + port_text_max;
static_assert(host_text_max >= dotted_text_max);

char *put_address(char *out, in_addr address);
// At most ipv6_address_text_max characters. The server's report_format.h,
// which its fuzz target compares with inet_ntop, declares it as well.
char *put_ipv6_address(char *out, const in6_addr &address); // NOLINT(readability-redundant-declaration)
// The address alone, at most host_text_max characters. An IPv6 address is
// written as IPv6 even where it maps an IPv4 one.
char *put_host(char *out, const SocketAddress &address);
// The address and the port, at most endpoint_text_max characters.
char *put_endpoint(char *out, const SocketAddress &address);

#endif
